/*
 * Checks that run states survive encoding and decoding unchanged, and that short, long, unordered
 * or wrongly typed payloads are refused.
 */
#include "recording/spool_run_state.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

SpoolRunState State(std::string init_key, std::optional<int64_t> ended_ms,
                    std::vector<int64_t> uploaded) {
  return {1'765'880'400'000,   "0a1b2c3d4e5f", 10,
          std::move(init_key), ended_ms,       std::move(uploaded)};
}

// The case ended at 0 shows that the flag, not the time value, marks a run as ended.
TEST(RunStateTest, RoundTrips) {
  std::vector<int64_t> many;
  // 5000 timestamps 2 s apart, an encoded payload of 15 + 1 + 40 000 bytes for the key "k".
  for (int64_t i = 0; i < 5000; ++i) many.push_back(1'765'880'400'000 + i * 2000);
  const SpoolRunState cases[] = {
      State("", std::nullopt, {}),
      State("dev/1765880400000/init.mp4", std::nullopt, {1'765'880'400'000}),
      State("k", 1'765'880'431'234, {1'765'880'400'000, 1'765'880'410'033}),
      State("k", 0, many),
  };
  for (const auto& c : cases) {
    const SpoolFileMeta meta = RunStateMeta(c);
    EXPECT_EQ(meta.kind, SpoolKind::kRunState);
    Result<SpoolRunState> got = DecodeRunState(meta, EncodeRunState(c));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->run_start_ms, c.run_start_ms);
    EXPECT_EQ(got->device_id, c.device_id);
    EXPECT_EQ(got->segment_seconds, c.segment_seconds);
    EXPECT_EQ(got->init_key, c.init_key);
    EXPECT_EQ(got->ended_ms, c.ended_ms);
    EXPECT_EQ(got->uploaded, c.uploaded);
  }
}

// With the key "key" and two timestamps the payload is 15 + 3 + 16 = 34 bytes, and every prefix of
// it must be refused.
TEST(RunStateTest, RefusesWhatItCannotTrust) {
  const SpoolRunState state = State("key", 5, {10, 20});
  const SpoolFileMeta meta = RunStateMeta(state);
  const std::vector<uint8_t> whole = EncodeRunState(state);
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(DecodeRunState(meta, std::span(whole).first(n)).ok()) << n;
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(DecodeRunState(meta, longer).ok());
  // A descending list and a duplicate timestamp each break the strict ascending order the decoder
  // requires.
  EXPECT_FALSE(DecodeRunState(meta, EncodeRunState(State("k", {}, {20, 10}))).ok());
  EXPECT_FALSE(DecodeRunState(meta, EncodeRunState(State("k", {}, {10, 10}))).ok());
  // The same bytes under a media header are refused before the payload is read.
  SpoolFileMeta media = meta;
  media.kind = SpoolKind::kMedia;
  EXPECT_FALSE(DecodeRunState(media, whole).ok());
}

}  // namespace
}  // namespace qb
