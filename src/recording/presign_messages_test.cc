#include "recording/presign_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PresignRequest, FirstRequestSendsNullSegmentListAfterTheTwoTimes) {
  EXPECT_EQ(encodePresignRequest(1700000000123, 1700000000123, std::nullopt),
            R"({"init_ts":1700000000123,"run_start_ms":1700000000123,"segment_ts":null})");
}

TEST(PresignRequest, SegmentRequestListsTheTimestamps) {
  const int64_t ts[] = {1700000030123};
  EXPECT_EQ(encodePresignRequest(0, 1700000000123, std::span<const int64_t>(ts)),
            R"({"init_ts":0,"run_start_ms":1700000000123,"segment_ts":[1700000030123]})");
  EXPECT_EQ(encodePresignRequest(0, -5, std::span<const int64_t>()),
            R"({"init_ts":0,"run_start_ms":-5,"segment_ts":[]})");
}

TEST(PresignResponse, DecodesEveryMember) {
  auto r = decodePresignResponse(R"({
    "bucket": "b1",
    "init": {"ts": 17, "key": "dev/17/init.mp4", "url": "https://s3/i?sig=1"},
    "segments": [{"ts": 18, "key": "dev/17/18.m4s", "url": "https://s3/s?sig=2"},
                 {"ts": 9223372036854775807, "key": "k", "url": "u"}],
    "manifest": {"key": "dev/17/manifest.json", "url": "https://s3/m?sig=3"},
    "extra": [1, {"x": null}]
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Bucket, "b1");
  ASSERT_TRUE(r->Init);
  EXPECT_EQ(r->Init->TS, 17);
  EXPECT_EQ(r->Init->Key, "dev/17/init.mp4");
  EXPECT_EQ(r->Init->URL, "https://s3/i?sig=1");
  ASSERT_EQ(r->Segments.size(), 2u);
  EXPECT_EQ(r->Segments[0].TS, 18);
  EXPECT_EQ(r->Segments[0].URL, "https://s3/s?sig=2");
  EXPECT_EQ(r->Segments[1].TS, INT64_MAX);
  ASSERT_TRUE(r->Manifest);
  EXPECT_EQ(r->Manifest->Key, "dev/17/manifest.json");
  EXPECT_EQ(r->Manifest->URL, "https://s3/m?sig=3");
}

TEST(PresignResponse, NullAndMissingMembersLeaveFieldsEmpty) {
  for (const char* body : {R"({"init":null,"bucket":null,"manifest":null})", "{}", "null"}) {
    auto r = decodePresignResponse(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message();
    EXPECT_FALSE(r->Init) << body;
    EXPECT_FALSE(r->Manifest) << body;
    EXPECT_TRUE(r->Segments.empty()) << body;
    EXPECT_EQ(r->Bucket, "") << body;
  }
}

TEST(PresignResponse, ReadsOnlyTheFirstValue) {
  auto r = decodePresignResponse(R"({"bucket":"b"} {"bucket": 5} garbage)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Bucket, "b");
}

TEST(PresignResponse, EmptyBodyIsEndOfData) {
  for (const char* body : {"", " \r\n\t"}) {
    auto r = decodePresignResponse(body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "EOF");
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfData));
  }
}

TEST(PresignResponse, WrongTypedMemberFailsTheWholeAnswer) {
  struct Case {
    const char* body;
    const char* names;
  };
  const Case cases[] = {
      {R"({"segments":[{"ts":"18","url":"u"}]})", "segments[].ts"},
      {R"({"segments":[{"ts":18.5}]})", "segments[].ts"},
      {R"({"segments":[{"ts":1e3}]})", "segments[].ts"},
      {R"({"segments":[{"ts":9223372036854775808}]})", "segments[].ts"},
      {R"({"init":{"ts":1,"url":7}})", "init.url"},
      {R"({"init":[]})", "init"},
      {R"({"segments":{"ts":1}})", "segments"},
      {R"({"segments":[1]})", "segments[]"},
      {R"({"manifest":{"key":true}})", "manifest.key"},
      {R"({"manifest":"m"})", "manifest"},
      {R"({"bucket":5})", "bucket"},
      {R"([1,2])", "the presign answer"},
  };
  for (const Case& c : cases) {
    auto r = decodePresignResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(c.names)) << c.body;
  }
}

TEST(PresignResponse, SyntaxErrorsNeverQuoteTheSignedURL) {
  // A raw line feed inside the string is invalid JSON; the parser's own text
  // would quote the token it was reading.
  auto r = decodePresignResponse(
      "{\"init\":{\"url\":\"https://s3/i?X-Amz-Signature=SECRETSIG\n\"}}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("json: "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("SECRETSIG")));

  auto truncated = decodePresignResponse(R"({"init":{"url":"https://s3/i?sig=SECRETSIG)");
  ASSERT_FALSE(truncated.ok());
  EXPECT_THAT(truncated.error().message(), Not(HasSubstr("SECRETSIG")));
}

}  // namespace
}  // namespace qb
