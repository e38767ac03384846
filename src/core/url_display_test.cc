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
      // Pre-signed store URLs: the signature is in the query.
      {"https://s3/b/k.m4s?X-Amz-Signature=abc&x=?", "https://s3/b/k.m4s"},
      {"https://s3.example/b/k.m4s#frag", "https://s3.example/b/k.m4s"},
      {"?only", ""},
      // A presign URL with a password: neither user nor password is shown.
      {"https://user:pw@host:8443/p?q", "https://host:8443/p"},
      {"https://user@host/p", "https://host/p"},
      {"http://host:80/p@x:y", "http://host:80/p@x:y"},
      {"http://user:p?ss#x@host/x?q", "http://host/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlWithoutSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qb
