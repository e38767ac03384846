#include "api/text_scan.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(TrimUnicodeSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\r\n\v\fa b\t ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},          // line and paragraph separators
      {"\xC2\x85x\xE2\x80\x8A", "x"},              // U+0085, U+200A
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // zero-width space, BOM: not space
      {"\xA0x\xC2", "\xA0x\xC2"},                  // stray bytes are not space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(SplitFieldsTest, SplitsAtRunsOfWhiteSpace) {
  const auto f = SplitFields("  cpu  1\t2 \xE3\x80\x80 3\n");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "cpu");
  EXPECT_EQ(f[3], "3");
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

TEST(FirstQueryValueTest, DecodesLikeAFormAndTakesTheFirstValue) {
  const struct {
    std::string query;
    std::string want;
  } cases[] = {
      {"action=health&action=stats", "health"},
      {"", ""},
      {"other=1", ""},
      {"action", ""},
      {"x=1&&action=logs", "logs"},
      {"%61ction=health", "health"},
      {"action=a+b%20c", "a b c"},
      {"action=%zz&action=stats", "stats"},      // malformed escape: the pair is skipped
      {"action=he%2", ""},
      {"action=x;y&action=stats", "stats"},      // a pair holding ';' is skipped
      {"action=health=1", "health=1"},
      {"Action=health", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstQueryValue(c.query, "action"), c.want) << c.query;
}

TEST(ScanDecimalIntTest, ReadsLikeAPercentDConversion) {
  const struct {
    std::string in;
    std::optional<int> want;
  } cases[] = {
      {"5", 5},       {"0", 0},         {"7x", 7},      {"+3", 3},
      {"-3", -3},     {"  12 ", 12},    {"\t\xC2\xA0" "9", 9},
      {"abc", std::nullopt},  {"", std::nullopt},    {"+", std::nullopt},
      {"- 3", std::nullopt},  {"x7", std::nullopt},  {"\n5", std::nullopt},
      {"\r\n5", std::nullopt},
      {"2147483647", 2147483647},   {"2147483648", std::nullopt},
      {"-2147483648", -2147483647 - 1}, {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0005", 5},    {"1_000", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanDecimalInt(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
