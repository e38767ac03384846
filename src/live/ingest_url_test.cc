/*
 * Drives ParseIngestUrl through tables. One table gives accepted inputs with the tcUrl, dial
 * address and application name each yields. Others cover the default target's TLS settings,
 * refused inputs with their exact error texts, and an error that must not repeat the URL. The
 * accepted rows also pin down behaviour that a change could easily alter: ports taken as written,
 * host names not normalised, empty hosts let through, user information dropped, and query and
 * fragment ending the authority and the path.
 */
#include "live/ingest_url.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(IngestURL, AddressApplicationAndTcUrl) {
  // tc_url equals the input except for blank input, so each row also shows that the text is never
  // trimmed or normalised.
  struct Case {
    std::string_view in;
    std::string_view tc_url, address, app;
  };
  const Case cases[] = {
      // Blank: YouTube's RTMPS ingest (TLS to a.rtmps.youtube.com, port 443).
      {"", "rtmps://a.rtmps.youtube.com/live2", "a.rtmps.youtube.com:443", "live2"},
      {" \t\u00A0", "rtmps://a.rtmps.youtube.com/live2", "a.rtmps.youtube.com:443", "live2"},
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
      // User info: anything up to the last "@" of the authority is dropped.
      {"rtmp://@h/a", "rtmp://@h/a", "h:1935", "a"},
      {"rtmp://u%40x:p%3Aw@h/a", "rtmp://u%40x:p%3Aw@h/a", "h:1935", "a"},
      {"rtmp://u@@h/a", "rtmp://u@@h/a", "h:1935", "a"},
      {"rtmp://u/p@h/a", "rtmp://u/p@h/a", "u:1935", "p@h/a"},  // "/" ends the authority
      // IPv6 literals keep their brackets, a zone its decoded "%".
      {"rtmp://[::1]:1936", "rtmp://[::1]:1936", "[::1]:1936", ""},
      {"rtmp://[::ffff:1.2.3.4]/a", "rtmp://[::ffff:1.2.3.4]/a", "[::ffff:1.2.3.4]:1935", "a"},
      {"rtmp://[fe80::1%25eth0]/a", "rtmp://[fe80::1%25eth0]/a", "[fe80::1%eth0]:1935", "a"},
      {"rtmp://[zz]/a", "rtmp://[zz]/a", "zz:1935", "a"},
      {"rtmp://::1/a", "rtmp://::1/a", "::1", "a"},
      // Ports: digits as written, not checked against 16 bits.
      {"rtmp://h:0/a", "rtmp://h:0/a", "h:0", "a"},
      {"rtmp://h:01935/a", "rtmp://h:01935/a", "h:01935", "a"},
      {"rtmp://h:65536/a", "rtmp://h:65536/a", "h:65536", "a"},
      // Host names as written: no case change, no IPv4 shorthand rewriting.
      {"rtmp://H.EXAMPLE/a", "rtmp://H.EXAMPLE/a", "H.EXAMPLE:1935", "a"},
      {"rtmp://1.2.3/a", "rtmp://1.2.3/a", "1.2.3:1935", "a"},
      {"rtmp://0x7f.1/a", "rtmp://0x7f.1/a", "0x7f.1:1935", "a"},
      // Empty hosts are left for dialling to refuse.
      {"rtmp:///a", "rtmp:///a", ":1935", "a"},
      {"rtmp://:1935/a", "rtmp://:1935/a", ":1935", "a"},
      {"rtmp://[]/a", "rtmp://[]/a", ":1935", "a"},
      {"rtmp:/h/a", "rtmp:/h/a", ":1935", "h/a"},
      {"rtmp:x", "rtmp:x", ":1935", ""},
      // Percent-encoding: decoded in host and path; dot segments stay.
      {"rtmp://h%C3%A9/a", "rtmp://h%C3%A9/a", "h\u00e9:1935", "a"},
      {"rtmp://h/%41%42%2Fc", "rtmp://h/%41%42%2Fc", "h:1935", "AB/c"},
      {"rtmp://h/a/../b", "rtmp://h/a/../b", "h:1935", "a/../b"},
      // Query and fragment end the authority and the path.
      {"rtmp://h?x/a", "rtmp://h?x/a", "h:1935", ""},
      {"rtmp://h#x/a", "rtmp://h#x/a", "h:1935", ""},
      // White space other than control characters stays in the path.
      {"rtmp://h/a\u00A0", "rtmp://h/a\u00A0", "h:1935", "a\u00A0"},
  };
  for (const Case& c : cases) {
    auto got = ParseIngestUrl(c.in);
    // ASSERT stops at the first refused row, whose fields would be meaningless, and prints its
    // error text.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->tc_url, c.tc_url) << c.in;
    EXPECT_EQ(got->address, c.address) << c.in;
    EXPECT_EQ(got->app, c.app) << c.in;
  }
}

// The blank input must select TLS and set the host, which the header names as the TLS server name
// checked against the certificate.
TEST(IngestURL, BlankIsYouTubesIngestWithItsCertificateChecked) {
  auto got = ParseIngestUrl("");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->tls);
  EXPECT_EQ(got->host, "a.rtmps.youtube.com");
}

TEST(IngestURL, Refusals) {
  struct Case {
    std::string_view in, error;
  };
  // The rows with a leading space or no-break space fail on the colon rule, not on the scheme
  // rule. SplitScheme stops at the first non-letter, so the text has no scheme and its first
  // segment holds a colon. A tab in the host is reported as a control character, while a plain
  // space reaches the host check.
  const Case cases[] = {
      {"http://h/live2", R"(youtube: only rtmp:// and rtmps:// ingest is supported (got "http"))"},
      {"h/live2", R"(youtube: only rtmp:// and rtmps:// ingest is supported (got ""))"},
      {"rtmp://h:abc/live2", R"(youtube: bad ingest url: invalid port ":abc" after host)"},
      {"rtmp://[::1/live2", "youtube: bad ingest url: missing ']' in host"},
      {"rtmp://h h/live2", R"(youtube: bad ingest url: invalid character " " in host name)"},
      {"rtmp://h/%zz", R"(youtube: bad ingest url: invalid URL escape "%zz")"},
      {"://h/live2", "youtube: bad ingest url: missing protocol scheme"},
      {"rtmp://h/live2\n", "youtube: bad ingest url: invalid control character in URL"},
      {"1a:b", "youtube: bad ingest url: first path segment in URL cannot contain colon"},
      {" rtmp://h/app", "youtube: bad ingest url: first path segment in URL cannot contain colon"},
      {"\u00A0rtmp://h/a",
       "youtube: bad ingest url: first path segment in URL cannot contain colon"},
      {"rtmp://h\t/a", "youtube: bad ingest url: invalid control character in URL"},
      {"rtmp://h /a", R"(youtube: bad ingest url: invalid character " " in host name)"},
      {"rtmp://h\\a/b", R"(youtube: bad ingest url: invalid character "\\" in host name)"},
      {"rtmp://u p@h/a", "youtube: bad ingest url: invalid userinfo"},
      {"rtmp://h:-1/a", R"(youtube: bad ingest url: invalid port ":-1" after host)"},
      {"rtmp://[::1]x/a", R"(youtube: bad ingest url: invalid port "x" after host)"},
      {"rtmp://h%41/a", R"(youtube: bad ingest url: invalid URL escape "%41")"},
      {"rtmp://h/a%2", R"(youtube: bad ingest url: invalid URL escape "%2")"},
      {"rtmp+x://h/a", R"(youtube: only rtmp:// and rtmps:// ingest is supported (got "rtmp+x"))"},
  };
  // Each refusal must match its text exactly, prefix included, so changing any error wording means
  // changing these rows.
  for (const Case& c : cases) {
    auto got = ParseIngestUrl(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

// The bad port makes parsing fail in ParseHost while the path still holds the key text; the
// message may quote only the port.
TEST(IngestURL, ErrorsNeverRepeatTheURL) {
  // An operator may paste the full stream URL, key included.
  auto got = ParseIngestUrl("rtmp://h:x/live2/abcd-SECRET-efgh");
  ASSERT_FALSE(got);
  // Searching the message for the marker checks that no part of the path leaks into it.
  EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace qb
