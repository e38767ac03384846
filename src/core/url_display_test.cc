#include "core/url_display.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(UrlWithoutSecrets, DropsUserInformationQueryAndFragmentOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"rtmp://a.rtmp.youtube.com/live2", "rtmp://a.rtmp.youtube.com/live2"},
      {"rtmps://user:tok3n@live.example:443/app", "rtmps://live.example:443/app"},
      {"rtmps://live.example/app?auth=s3cret&x=1", "rtmps://live.example/app"},
      {"rtmp://u@h/app#frag", "rtmp://h/app"},
      {"rtmp://u:p@[::1]:1935/a/b", "rtmp://[::1]:1935/a/b"},
      // An "@" in the path is not user information.
      {"rtmp://h/app/name@x", "rtmp://h/app/name@x"},
      // The last "@" of the authority ends the user information.
      {"rtmp://a@b@h/app", "rtmp://h/app"},
      {"rtmp://tok@h", "rtmp://h"},
      {"rtmp://h?x", "rtmp://h"},
      {"", ""},
      {"not a url?secret", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlWithoutSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qb
