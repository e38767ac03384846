#include "api/text_scan.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(SplitFieldsTest, SplitsAtRunsOfWhiteSpace) {
  const auto f = SplitFields("  cpu  1\t2 \xE3\x80\x80 3\n");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "cpu");
  EXPECT_EQ(f[3], "3");
  EXPECT_TRUE(SplitFields(" \t ").empty());
  // Other characters of two and four bytes stay whole around U+00A0.
  EXPECT_EQ(SplitFields("\xC3\xA9\xC2\xA0\xF0\x9F\x8E\xA5x"),
            (std::vector<std::string_view>{"\xC3\xA9", "\xF0\x9F\x8E\xA5x"}));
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
      {"action=%zz&action=stats", "stats"},  // malformed escape: the pair is skipped
      {"action=he%2", ""},
      {"action=x;y&action=stats", "stats"},  // a pair holding ';' is skipped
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
      {"5", 5},
      {"0", 0},
      {"7x", 7},
      {"+3", 3},
      {"-3", -3},
      {"  12 ", 12},
      {"\t\xC2\xA0"
       "9",
       9},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"- 3", std::nullopt},
      {"x7", std::nullopt},
      {"\n5", std::nullopt},
      {"\r\n5", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0005", 5},
      {"1_000", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanDecimalInt(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
