/*
 * Tests the recording manifest: the exact JSON that EncodeManifest writes for an unfinished and a
 * finished run, and when WriteManifest PUTs. Each test builds a RecordingManifest by hand and
 * gives WriteManifest a clock lambda and a PUT lambda instead of the network.
 */
#include "recording/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/log_buffer.h"

namespace qb {
namespace {

TEST(Manifest, IntermediateManifestHasNullEndAndAscendingKeys) {
  const std::vector<int64_t> segs = {1700000000123, 1700000030456};
  RecordingManifest m;
  m.mac = "aabbccddeeff";
  m.run_start_ms = 1700000000123;
  m.init = "";
  m.segment_seconds = 30;
  m.segments = segs;
  m.updated_ms = 1700000031000;
  // Members come out in key order with no spaces. An unset ended_ms is written as null, and codec
  // and v appear even though the test never sets them.
  EXPECT_EQ(EncodeManifest(m),
            R"({"codec":"h264","ended_ms":null,"init":"","mac":"aabbccddeeff",)"
            R"("run_start_ms":1700000000123,"segment_seconds":30,)"
            R"("segments":[1700000000123,1700000030456],"updated_ms":1700000031000,"v":1})");
}

TEST(Manifest, FinalManifestCarriesEndTimeAndEscapedTexts) {
  const std::vector<int64_t> segs = {5};
  RecordingManifest m;
  m.mac = "a<b>&\"c";
  m.run_start_ms = 5;
  m.init = "dev/5/init.mp4\u2028";
  m.segment_seconds = 2;
  m.segments = segs;
  m.ended_ms = 9;
  m.updated_ms = 10;
  EXPECT_EQ(EncodeManifest(m),
            R"({"codec":"h264","ended_ms":9,"init":"dev/5/init.mp4\u2028",)"
            R"("mac":"a\u003cb\u003e\u0026\"c","run_start_ms":5,"segment_seconds":2,)"
            R"("segments":[5],"updated_ms":10,"v":1})");
}

struct Put {
  std::string url;
  std::string body;
};

TEST(Manifest, WritesOnlyWithURLAndAnUploadedSegment) {
  const std::vector<int64_t> one = {5};
  struct Case {
    std::string url;
    std::span<const int64_t> segments;
    bool written;
  };
  // Only the third case, with both a URL and an uploaded segment, may PUT; an empty URL or an
  // empty segment list gives no call at all.
  const Case cases[] = {
      {"", one, false},
      {"https://s3/m?sig=1", {}, false},
      {"https://s3/m?sig=1", one, true},
  };
  for (const Case& c : cases) {
    std::vector<Put> puts;
    RecordingManifest m;
    m.segments = c.segments;
    WriteManifest(
        c.url, m, [] { return int64_t{77}; },
        [&](const std::string& url, std::string_view body) {
          puts.push_back({url, std::string(body)});
          return Ok();
        });
    ASSERT_EQ(puts.size(), c.written ? 1u : 0u) << c.url;
    if (c.written) {
      EXPECT_EQ(puts[0].url, c.url);
      // updated_ms comes from the clock lambda (77), not from the manifest passed in.
      EXPECT_THAT(puts[0].body, ::testing::HasSubstr(R"("updated_ms":77,)"));
    }
  }
}

TEST(Manifest, FailedPutIsLoggedOnce) {
  const std::vector<int64_t> one = {5};
  RecordingManifest m;
  m.segments = one;
  int calls = 0;
  WriteManifest(
      "https://s3/m", m, [] { return int64_t{1}; },
      [&](const std::string&, std::string_view) -> Status {
        ++calls;
        return Error("s3 put 500: oops");
      });
  EXPECT_EQ(calls, 1);
  const auto lines = ProcessLog().GetLog(1);
  ASSERT_EQ(lines.size(), 1u);
  // A failing PUT is tried once and leaves one log line: the prefix, the step, then the PUT's own
  // error text.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" recording: manifest PUT: s3 put 500: oops"));
}

}  // namespace
}  // namespace qb
