#include "live/ingest_url.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(IngestURL, AddressApplicationAndTcUrl) {
  struct Case {
    std::string_view in;
    std::string_view tc_url, address, app;
  };
  const Case cases[] = {
      {"", "rtmp://a.rtmp.youtube.com/live2", "a.rtmp.youtube.com:1935", "live2"},
      {" \t\u00A0", "rtmp://a.rtmp.youtube.com/live2", "a.rtmp.youtube.com:1935", "live2"},
      {"rtmp://127.0.0.1:19350/live2", "rtmp://127.0.0.1:19350/live2", "127.0.0.1:19350", "live2"},
      {"RTMP://Host.Example/live2/", "RTMP://Host.Example/live2/", "Host.Example:1935", "live2"},
      {"rtmp://h//a/b//", "rtmp://h//a/b//", "h:1935", "a/b"},
      {"rtmp://h", "rtmp://h", "h:1935", ""},
      {"rtmp://h:/app", "rtmp://h:/app", "h:1935", "app"},  // empty port
      {"rtmp://[::1]/app", "rtmp://[::1]/app", "[::1]:1935", "app"},
      {"rtmp://[fe80::1]:1936/app", "rtmp://[fe80::1]:1936/app", "[fe80::1]:1936", "app"},
      {"rtmp://user:pw@h/app?x=1#frag", "rtmp://user:pw@h/app?x=1#frag", "h:1935", "app"},
      {"rtmp://h/my%20app", "rtmp://h/my%20app", "h:1935", "my app"},
      {"rtmp://h/app ", "rtmp://h/app ", "h:1935", "app "},  // not trimmed
  };
  for (const Case& c : cases) {
    auto got = parseIngestURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->tc_url, c.tc_url) << c.in;
    EXPECT_EQ(got->address, c.address) << c.in;
    EXPECT_EQ(got->app, c.app) << c.in;
  }
}

TEST(IngestURL, Refusals) {
  struct Case {
    std::string_view in, error;
  };
  const Case cases[] = {
      {"rtmps://a.rtmp.youtube.com/live2", R"(youtube: only rtmp:// ingest is supported (got "rtmps"))"},
      {"http://h/live2", R"(youtube: only rtmp:// ingest is supported (got "http"))"},
      {"h/live2", R"(youtube: only rtmp:// ingest is supported (got ""))"},
      {"rtmp://h:abc/live2", R"(youtube: bad ingest url: invalid port ":abc" after host)"},
      {"rtmp://[::1/live2", "youtube: bad ingest url: missing ']' in host"},
      {"rtmp://h h/live2", R"(youtube: bad ingest url: invalid character " " in host name)"},
      {"rtmp://h/%zz", R"(youtube: bad ingest url: invalid URL escape "%zz")"},
      {"://h/live2", "youtube: bad ingest url: missing protocol scheme"},
      {"rtmp://h/live2\n", "youtube: bad ingest url: invalid control character in URL"},
      {"1a:b", "youtube: bad ingest url: first path segment in URL cannot contain colon"},
      {" rtmp://h/app", "youtube: bad ingest url: first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    auto got = parseIngestURL(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

TEST(IngestURL, ErrorsNeverRepeatTheURL) {
  // An operator may paste the full stream URL, key included.
  auto got = parseIngestURL("rtmp://h:x/live2/abcd-SECRET-efgh");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace qb
