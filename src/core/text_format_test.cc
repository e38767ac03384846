#include "core/text_format.h"

#include <cerrno>
#include <limits>
#include <utility>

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

TEST(PeerTextTest, EscapesWhatCouldBreakALineAndCutsToItsLimit) {
  const std::string em_dash = "\xE2\x80\x94";
  const std::string cut = "\xE2\x80\xA6";
  const QuoteCase cases[] = {
      {"", ""},
      {"Invalid stream key " + em_dash + " try again",
       "Invalid stream key " + em_dash + " try again"},
      // A line break would start a line of the server's making.
      {"no\n2024/03/05 14:07:09.042 youtube: connected to x",
       R"(no\n2024/03/05 14:07:09.042 youtube: connected to x)"},
      {"\r\t\x1b[2J\x7f", R"(\r\t\x1b[2J\x7f)"},
      {"\xE2\x80\xA8\xE2\x80\xAE"
       "evil",
       R"(\u2028\u202eevil)"},  // separator, bidi override
      {"\xff\xfe", R"(\xff\xfe)"},
      // A store's XML reads as sent.
      {R"(<?xml version="1.0"?><Error>C:\x</Error>)",
       R"(<?xml version="1.0"?><Error>C:\x</Error>)"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(509, 'a') + cut},
      {std::string(1 << 20, 'a'), std::string(509, 'a') + cut},
      // Never half an escape or half a character.
      {std::string(600, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 254; ++i) s += "\\n";
         return s;
       }() +
           cut},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 254; ++i) s += "\xC3\xA9";
         return s;
       }() +
           cut},
  };
  for (const auto& c : cases) {
    const std::string got = PeerText(c.in);
    EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    EXPECT_LE(got.size(), kPeerTextMaxBytes);
  }
  EXPECT_EQ(PeerText("abcdef", 5), "ab" + cut);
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

TEST(OneDecimalTest, RoundsToTenthsAndDropsAWholeNumbersDecimal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},        {8000, "8"},
      {8249, "8.2"},   {8250, "8.3"},
      {250, "0.3"},    {49, "0"},
      {-1500, "-1.5"}, {-40, "0"},
      {1950, "2"},     {std::numeric_limits<int64_t>::min(), "-9223372036854775.8"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(OneDecimal(value), want) << value;
}

}  // namespace
}  // namespace qb
