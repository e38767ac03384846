#include "recording/spool_run_state.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(AddUploadedTest, ListsEverySegmentOnceInTimestampOrder) {
  const struct {
    const char* name;
    std::vector<int64_t> before;
    int64_t ts;
    bool added;
    std::vector<int64_t> after;
  } cases[] = {
      {"first", {}, 100, true, {100}},
      {"live, after the last", {100, 110}, 120, true, {100, 110, 120}},
      {"drained, before the first", {110, 120}, 100, true, {100, 110, 120}},
      {"drained, into a gap", {100, 130}, 110, true, {100, 110, 130}},
      {"uploaded twice, first", {100, 110}, 100, false, {100, 110}},
      {"uploaded twice, middle", {100, 110, 120}, 110, false, {100, 110, 120}},
      {"uploaded twice, last", {100, 110}, 110, false, {100, 110}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> list = c.before;
    EXPECT_EQ(AddUploaded(list, c.ts), c.added) << c.name;
    EXPECT_EQ(list, c.after) << c.name;
  }
}

TEST(AddUploadedTest, AnOutageDrainedAfterTheLiveSegmentsMergesInOrder) {
  // Segments 0-1 uploaded live, 2-5 spooled, 6-7 live again while the drain
  // catches up oldest first, and the drain's last upload repeated by a
  // restart that came before the spool file was deleted.
  std::vector<int64_t> list;
  for (const int64_t ts : {0, 10, 60, 70, 20, 30, 40, 50, 50}) AddUploaded(list, ts);
  EXPECT_EQ(list, (std::vector<int64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
}

SpoolRunState State(std::string init_key, std::optional<int64_t> ended_ms,
                    std::vector<int64_t> uploaded) {
  return {1'765'880'400'000,   "0a1b2c3d4e5f", 10,
          std::move(init_key), ended_ms,       std::move(uploaded)};
}

TEST(RunStateTest, RoundTrips) {
  std::vector<int64_t> many;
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
  EXPECT_FALSE(DecodeRunState(meta, EncodeRunState(State("k", {}, {20, 10}))).ok());
  EXPECT_FALSE(DecodeRunState(meta, EncodeRunState(State("k", {}, {10, 10}))).ok());
  SpoolFileMeta media = meta;
  media.kind = SpoolKind::kMedia;
  EXPECT_FALSE(DecodeRunState(media, whole).ok());
}

}  // namespace
}  // namespace qb
