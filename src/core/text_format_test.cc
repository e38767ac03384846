#include "core/text_format.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qb {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, QuotesLikeGoPercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff", R"("\xff")"},                    // invalid byte
      {"a\xE2\x80", R"("a\xe2\x80")"},          // truncated sequence, byte by byte
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(WithoutQueryTest, CutsBeforeTheFirstQuestionMark) {
  EXPECT_EQ(WithoutQuery("https://s3/b/k.m4s?X-Amz-Signature=abc&x=?"), "https://s3/b/k.m4s");
  EXPECT_EQ(WithoutQuery("https://s3/b/k.m4s"), "https://s3/b/k.m4s");
  EXPECT_EQ(WithoutQuery("?only"), "");
}

TEST(ErrnoTextTest, SystemTextKeepsTheLibrarysCapital) {
  EXPECT_EQ(SystemErrorText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
}

TEST(ErrnoTextTest, ReadsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EROFS), "read-only file system");
}

}  // namespace
}  // namespace qb
