/*
 * Tests the text that wrapping produces, kind lookup through nested causes, and Result holding
 * either a value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ErrorTest, WrapReadsAsFormatAndKeepsTheCauseReachable) {
  const Error inner("open /x/config.json.tmp: no such file or directory", ErrorKind::kTimeout);
  const Error outer = Error::Wrap("write: ", inner);
  EXPECT_EQ(outer.message(), "write: open /x/config.json.tmp: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  // The wrapper's own kind is kGeneric; Is finds kTimeout only by walking down to the cause.
  EXPECT_EQ(outer.kind(), ErrorKind::kGeneric);
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));

  // Wrapping an error that already wraps one gives a chain two levels deep.
  const Error around = Error::Wrap("s3 put (", outer, ")");
  EXPECT_EQ(around.message(), "s3 put (write: open /x/config.json.tmp: no such file or directory)");
  EXPECT_TRUE(around.Is(ErrorKind::kTimeout)) << "kind found through two levels";
  EXPECT_FALSE(around.Is(ErrorKind::kClosed));
}

TEST(ErrorTest, ContextReadsAsContextColonCause) {
  const Error e = Error::WithContext("rtmp connect", Error("EOF", ErrorKind::kEndOfData));
  EXPECT_EQ(e.message(), "rtmp connect: EOF");
  EXPECT_TRUE(e.Is(ErrorKind::kEndOfData));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // Status carries nothing on success; an Error converts to a failed Status implicitly.
  Status fine = Ok();
  EXPECT_TRUE(fine.ok());
  Status failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace qb
