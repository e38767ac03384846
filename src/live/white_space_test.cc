#include "live/white_space.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(WhiteSpace, TrimsUnicodeBlanksAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  abc  ", "abc"},
      {"a b", "a b"},
      {"\u00A0key\u3000", "key"},          // no-break space, ideographic space
      {"\u2003\u2028key\u0085", "key"},   // em space, line separator, NEL
      {"\u200Bkey", "\u200Bkey"},          // zero-width space is not white space
      {"key\xC2", "key\xC2"},             // truncated UTF-8 stays
      {"\xC0\xA0key", "\xC0\xA0key"},     // overlong form of a space stays
      {"\xA0key", "\xA0key"},             // lone continuation byte stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
}

}  // namespace
}  // namespace qb
