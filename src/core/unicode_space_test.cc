#include "core/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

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
      {"\u00A0key\u3000", "key"},        // no-break space, ideographic space
      {"\u2003\u2028key\u0085", "key"},  // em space, line separator, NEL
      {"\u200Bkey", "\u200Bkey"},        // zero-width space is not white space
      {"key\xC2", "key\xC2"},            // truncated UTF-8 stays
      {"\xC0\xA0key", "\xC0\xA0key"},    // overlong form of a space stays
      {"\xA0key", "\xA0key"},            // lone continuation byte stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << c.in;
  }
}

TEST(TrimUnicodeSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\r\n\v\fa b\t ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
      {"\xC2\x85x\xE2\x80\x8A", "x"},      // U+0085, U+200A
      {"\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // zero-width space, BOM: not space
      {"\xA0x\xC2", "\xA0x\xC2"},     // stray bytes are not space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
