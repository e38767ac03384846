/*
 * Tests the presign request encoder and the answer decoder. The request tests pin the exact bytes,
 * including null versus an empty segment list. The answer tests cover null and missing members,
 * the bucket's log-ready form, trailing bytes, empty bodies, wrong types named by member path, and
 * syntax errors that must hide signed URLs. The last test decodes each body both ways, through the
 * quick reader with its fallback and through the full parser alone, and requires the same record
 * or the same error text.
 */
#include "recording/presign_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text_format.h"

namespace qb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PresignRequest, FirstRequestSendsNullSegmentListAfterTheTwoTimes) {
  // std::nullopt becomes "segment_ts":null, written after the two times in fixed order.
  EXPECT_EQ(EncodePresignRequest(1700000000123, 1700000000123, std::nullopt),
            R"({"init_ts":1700000000123,"run_start_ms":1700000000123,"segment_ts":null})");
}

TEST(PresignRequest, SegmentRequestListsTheTimestamps) {
  const int64_t ts[] = {1700000030123};
  EXPECT_EQ(EncodePresignRequest(0, 1700000000123, std::span<const int64_t>(ts)),
            R"({"init_ts":0,"run_start_ms":1700000000123,"segment_ts":[1700000030123]})");
  // An empty but present span is written as [], not null; a negative time passes through
  // unchanged.
  EXPECT_EQ(EncodePresignRequest(0, -5, std::span<const int64_t>()),
            R"({"init_ts":0,"run_start_ms":-5,"segment_ts":[]})");
}

TEST(PresignResponse, DecodesEveryMember) {
  // The "extra" member holds an array and an object, which the quick reader's SkipScalar refuses.
  // So this answer is decoded by the full parser, which ignores unknown members.
  auto r = DecodePresignResponse(R"({
    "bucket": "b1",
    "init": {"ts": 17, "key": "dev/17/init.mp4", "url": "https://s3/i?sig=1"},
    "segments": [{"ts": 18, "key": "dev/17/18.m4s", "url": "https://s3/s?sig=2"},
                 {"ts": 9223372036854775807, "key": "k", "url": "u"}],
    "manifest": {"key": "dev/17/manifest.json", "url": "https://s3/m?sig=3"},
    "extra": [1, {"x": null}]
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bucket, "b1");
  ASSERT_TRUE(r->init);
  EXPECT_EQ(r->init->ts, 17);
  EXPECT_EQ(r->init->key, "dev/17/init.mp4");
  EXPECT_EQ(r->init->url, "https://s3/i?sig=1");
  ASSERT_EQ(r->segments.size(), 2u);
  EXPECT_EQ(r->segments[0].ts, 18);
  EXPECT_EQ(r->segments[0].url, "https://s3/s?sig=2");
  // INT64_MAX is the largest ts accepted; one more fails, as shown in the wrong-type cases.
  EXPECT_EQ(r->segments[1].ts, INT64_MAX);
  ASSERT_TRUE(r->manifest);
  EXPECT_EQ(r->manifest->key, "dev/17/manifest.json");
  EXPECT_EQ(r->manifest->url, "https://s3/m?sig=3");
}

TEST(PresignResponse, NullAndMissingMembersLeaveFieldsEmpty) {
  // A bare null body fails the quick reader's opening brace. The full parser then returns an empty
  // answer for a null document.
  for (const char* body : {R"({"init":null,"bucket":null,"manifest":null})", "{}", "null"}) {
    auto r = DecodePresignResponse(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().message();
    EXPECT_FALSE(r->init) << body;
    EXPECT_FALSE(r->manifest) << body;
    EXPECT_TRUE(r->segments.empty()) << body;
    EXPECT_EQ(r->bucket, "") << body;
  }
}

TEST(PresignResponse, TheBucketIsReadyForALogLine) {
  const std::string long_name(2000, 'b');
  auto r = DecodePresignResponse(R"({"bucket":"b\nrecording: forged\u001b[2J"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The quick reader refuses backslashes, so the full parser decodes the escapes to a real line
  // feed and ESC. PeerText then writes them back as visible \n and \x1b.
  EXPECT_EQ(r->bucket, R"(b\nrecording: forged\x1b[2J)");
  auto long_one = DecodePresignResponse(R"({"bucket":")" + long_name + R"("})");
  ASSERT_TRUE(long_one.ok());
  // The 2000-byte name is cut to at most kPeerTextMaxBytes.
  EXPECT_LE(long_one->bucket.size(), kPeerTextMaxBytes);
}

TEST(PresignResponse, ReadsOnlyTheFirstValue) {
  // Decoding stops after the first object, so the wrongly typed second value and the garbage are
  // never looked at.
  auto r = DecodePresignResponse(R"({"bucket":"b"} {"bucket": 5} garbage)");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->bucket, "b");
}

TEST(PresignResponse, EmptyBodyIsEndOfData) {
  // A whitespace-only body is caught before either reader, so both give EOF rather than a parse
  // error.
  for (const char* body : {"", " \r\n\t"}) {
    auto r = DecodePresignResponse(body);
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
  // Each expected name is the path handed to WrongType; a top-level non-object has an empty path
  // and is called "the presign answer". 9223372036854775808 has 19 digits, beyond the quick
  // reader's 18, so the full parser sees an unsigned value above INT64_MAX and refuses it.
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
    auto r = DecodePresignResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(c.names)) << c.body;
  }
}

TEST(PresignResponse, SyntaxErrorsNeverQuoteTheSignedURL) {
  // A raw line feed inside the string is invalid JSON; the parser's own text
  // would quote the token it was reading.
  auto r =
      DecodePresignResponse("{\"init\":{\"url\":\"https://s3/i?X-Amz-Signature=SECRETSIG\n\"}}");
  // The quick reader refuses the raw line feed. The full parser's error keeps the "json: " prefix
  // but drops its "; last read:" quote, which would hold the signature.
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("json: "));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("SECRETSIG")));

  auto truncated = DecodePresignResponse(R"({"init":{"url":"https://s3/i?sig=SECRETSIG)");
  ASSERT_FALSE(truncated.ok());
  EXPECT_THAT(truncated.error().message(), Not(HasSubstr("SECRETSIG")));
}

// The answer's own reader takes the usual answers and leaves everything else
// to the full JSON parser; either way the result must be the full parser's.
TEST(PresignResponse, TheQuickReaderAgreesWithTheFullParser) {
  const std::string url = "http://127.0.0.1:9000/b/dev/1/2.m4s?X-Amz-Signature=abc&X-Amz-Date=x";
  // In the second group, these all leave the quick reader: duplicate keys, escapes, non-ASCII or
  // DEL bytes, 19 digits, leading zeros, fractions and nested unknown values. 123456789012345678
  // has exactly 18 digits and stays with the quick reader. In the "z" body, the text "5,\n" is
  // refused for its line feed, and SkipScalar does not retry it as a number.
  const std::string bodies[] = {
      // What the presign service sends, compact and spaced out.
      R"({"bucket":"quillbox","segments":[{"ts":1797513205523,"key":"dev/1/2.m4s","url":")" + url +
          R"("}],"manifest":{"key":"dev/1/manifest.json","url":")" + url + R"("}})",
      R"( { "bucket" : "b" , "init" : { "ts" : 5 , "key" : "k" , "url" : "u" } ,
          "segments" : [ null , { "ts" : -0 } , { } ] , "manifest" : null } trailing)",
      R"({"init":null,"segments":null,"bucket":null,"extra":true,"more":false,"n":12,"t":"x"})",
      R"({})",
      R"(null)",
      R"({"segments":[]})",
      R"({"init":{"ts":null,"key":null,"url":null,"other":"o"}})",
      // Left to the full parser: each is either an error or something the
      // quick reader does not take.
      R"({"bucket":"a","bucket":"b"})",
      R"({"bucket":"a","bucket":null})",
      R"({"init":{"ts":1,"ts":2}})",
      R"({"bucket":"caf\u00e9"})",
      "{\"bucket\":\"caf\xc3\xa9\"}",
      "{\"bucket\":\"a\x7f\"}",
      R"({"bucket":"a\"b"})",
      R"({"segments":[{"ts":1234567890123456789}]})",
      R"({"segments":[{"ts":123456789012345678}]})",
      R"({"segments":[{"ts":01}]})",
      R"({"segments":[{"ts":1.0}]})",
      R"({"segments":[{"ts":-}]})",
      R"({"extra":{"nested":1},"bucket":"b"})",
      R"({"extra":[1],"bucket":"b"})",
      R"({"extra":nul,"bucket":"b"})",
      R"({"extra":nullx})",
      R"({"bucket":"b",})",
      R"({"bucket":"b")",
      R"([{"bucket":"b"}])",
      // A bad text read again as a number would make this look well formed.
      "{\"z\":\"5,\n\"bucket\":\"b\"}",
      "\xef\xbb\xbf{\"bucket\":\"b\"}",
  };
  // Both ways must first agree on success; only then are values or error messages compared.
  for (const std::string& body : bodies) {
    auto quick = DecodePresignResponse(body);
    auto full = DecodePresignResponseWithParserForTesting(body);
    ASSERT_EQ(quick.ok(), full.ok()) << body;
    if (quick.ok()) {
      EXPECT_TRUE(*quick == *full) << body;
    } else {
      EXPECT_EQ(quick.error().message(), full.error().message()) << body;
    }
  }
}

}  // namespace
}  // namespace qb
