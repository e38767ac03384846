// The recording's upload task as a run drives it: the capture side cuts and
// hands over, the task presigns and uploads on its own thread.
#include "recording/upload_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recording/recording_run.h"
#include "recording/testing/recording_test_support.h"

namespace qb {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace qb::testing;

constexpr int64_t kSec = 1'000'000;
constexpr int64_t kHour = 3600 * kSec;

std::vector<int64_t> Listed(const std::string& manifest) {
  return nlohmann::json::parse(manifest)["segments"].get<std::vector<int64_t>>();
}

size_t Count(const std::vector<std::string>& log, const std::string& part) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(UploadTask, CaptureGoesOnWhileAnUploadIsInProgress) {
  FakeWorld w;
  w.lockstep = false;
  w.frames = KeyFrames(2 * kSec, 8 * kSec);  // segments 0..3, the last at the stop
  bool camera_done_during_first_upload = false;
  std::vector<std::string> order;  // what the task did, in order
  w.presign_answer = [&](const PresignCall& call) -> Result<PresignResponse> {
    order.push_back(call.segment_ts
                        ? "presign " + std::to_string(call.segment_ts->at(0) - call.run_start_ms)
                        : "presign init");
    return DefaultPresignAnswer(call);
  };
  w.put_answer = [&](const std::string& url) -> Status {
    const int64_t start = w.presigns.at(0).run_start_ms;
    if (url == SegmentURL(start)) {
      // The camera runs out of frames (and gives the stop) only if the
      // capture does not wait for this upload.
      camera_done_during_first_upload = w.stop.WaitFor(std::chrono::seconds(20));
    }
    if (url != kManifestURL) order.push_back("put " + std::to_string(w.puts.size() - 1));
    return Ok();
  };
  w.Run(2);
  EXPECT_TRUE(camera_done_during_first_upload);
  // Each segment's URL is asked for when its upload starts, in cut order.
  EXPECT_THAT(order, ElementsAre("presign init", "put 0", "presign 0", "put 1", "presign 2000",
                                 "put 2", "presign 4000", "put 3", "presign 6000", "put 4"));
  const int64_t start = w.presigns.at(0).run_start_ms;
  EXPECT_EQ(Listed(w.manifests.back()),
            (std::vector<int64_t>{start, start + 2000, start + 4000, start + 6000}));
}

TEST(UploadTask, ExpiredURLIsAskedForAgainOnce) {
  const std::string expired =
      "s3 put 403: <?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
      "<Message>Request has expired</Message></Error>";
  struct Case {
    const char* name;
    std::string refusal;  // of the segment's PUT
    int refusals;         // how many PUTs are refused
    int segment_presigns;
    int puts;
    std::vector<int> waits;
    bool stored;
  };
  const Case cases[] = {
      {"expired once: a fresh URL, no pause, stored", expired, 1, 2, 2, {}, true},
      {"expired for good: one fresh URL, then three attempts", expired, 9, 2, 4, {1, 2, 3}, false},
      {"another 403 keeps its URL", "s3 put 403: SignatureDoesNotMatch", 9, 1, 3, {1, 2, 3}, false},
      {"expired text in another status keeps its URL",
       "s3 put 400: Request has expired",
       1,
       1,
       2,
       {1},
       true},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    w.frames = Clip({{kKey, 0}});
    int refused = 0;
    w.put_answer = [&](const std::string& url) -> Status {
      if (url != kInitURL && url != kManifestURL && refused++ < c.refusals) {
        return Error(c.refusal);
      }
      return Ok();
    };
    const auto log = w.Run(2);
    int segment_presigns = 0;
    for (const PresignCall& p : w.presigns) segment_presigns += p.segment_ts ? 1 : 0;
    EXPECT_EQ(segment_presigns, c.segment_presigns) << c.name;
    EXPECT_EQ(SegmentPuts(w).size(), static_cast<size_t>(c.puts)) << c.name;
    EXPECT_EQ(w.waits, c.waits) << c.name;
    EXPECT_EQ(w.manifests.size(), c.stored ? 2u : 0u) << c.name;
    EXPECT_EQ(Count(log, "recording: seg 0 URL expired — asking for a fresh one"),
              c.segment_presigns - 1u)
        << c.name;
  }
}

TEST(UploadTask, FullQueueDropsTheOldestWaitingSegmentWithALogLine) {
  FakeWorld w;
  w.lockstep = false;
  w.frames = KeyFrames(2 * kSec, 8 * kSec);  // segments 0..3, the last at the stop
  // Room for two waiting segments of one key frame each (a few dozen bytes).
  const int64_t one = static_cast<int64_t>(OneKeyFrameSegmentSize());
  w.queue_bytes = 2 * one + one / 2;
  StopSignal first_upload_started;
  StopSignal overflowed;
  // Segment 1 is cut only once segment 0's upload has begun; that upload lasts
  // until the queue overflows: 1 and 2 wait, the stop's cut (3) pushes out 1.
  w.on_fetch = [&](int64_t ts_us) {
    if (ts_us == 4 * kSec) first_upload_started.WaitFor(std::chrono::seconds(20));
  };
  w.put_answer = [&](const std::string& url) -> Status {
    if (url == SegmentURL(w.presigns.at(0).run_start_ms)) {
      first_upload_started.Stop();
      overflowed.WaitFor(std::chrono::seconds(20));
    }
    return Ok();
  };
  w.on_drop = [&](const CutSegment&, SegmentLoss why) {
    EXPECT_EQ(why, SegmentLoss::kQueueFull);
    overflowed.Stop();
  };
  const auto log = w.Run(2);
  const int64_t start = w.presigns.at(0).run_start_ms;
  const std::string line = "recording: upload queue full (" + std::to_string(w.queue_bytes) +
                           " bytes) — dropping seg 1 (ts=" + std::to_string(start + 2000) + ", " +
                           std::to_string(one) + " bytes)";
  EXPECT_THAT(log, Contains(line));
  EXPECT_EQ(Count(log, "upload queue full"), 1u);
  EXPECT_EQ(Listed(w.manifests.back()), (std::vector<int64_t>{start, start + 4000, start + 6000}));
  const RecordingStatus status = w.status.Snapshot();
  EXPECT_EQ(status.segments_dropped, 1);
  EXPECT_EQ(status.segments_uploaded, 3);
  EXPECT_EQ(status.queue_bytes, 0);
  EXPECT_FALSE(status.running);
}

// A keeper that takes every segment, and says which.
struct TakingKeeper final : SegmentKeeper {
  bool Keep(RunLedger& run, const CutSegment& seg) override {
    EXPECT_FALSE(seg.bytes.empty());
    taken.push_back({seg.number, run.info().run_start_ms});
    run.SegmentSpooled(seg.ts_ms, seg.end_ms);
    return true;
  }
  bool KeepInit(RunLedger&) override { return true; }
  std::vector<std::pair<int, int64_t>> taken;
};

TEST(UploadTask, SegmentsThatCannotBeStoredGoToTheKeeper) {
  FakeWorld w;
  TakingKeeper keeper;
  w.keeper = &keeper;
  w.frames = KeyFrames(2 * kSec, 6 * kSec);
  w.put_answer = [&](const std::string& url) -> Status {
    return url == SegmentURL(w.presigns.at(0).run_start_ms + 2000) ? Status(Error("s3 put 500: x"))
                                                                   : Ok();
  };
  const auto log = w.Run(2);
  EXPECT_THAT(keeper.taken, ElementsAre(std::pair{1, w.presigns.at(0).run_start_ms}));
  EXPECT_THAT(log, Contains("recording: seg 1 spooled (upload failed)"));
  // Kept, so neither logged nor counted as dropped.
  EXPECT_EQ(Count(log, "(dropped)"), 0u);
  EXPECT_EQ(w.status.Snapshot().segments_dropped, 0);
}

TEST(UploadTask, FailedManifestPutIsRetriedLikeASegment) {
  struct Case {
    int refusals;  // of manifest PUTs, from the first on
    std::vector<int> waits;
    size_t manifest_puts;
    size_t failure_lines;
  };
  const Case cases[] = {
      {0, {}, 2, 0},
      {1, {1}, 3, 0},
      {2, {1, 2}, 4, 0},
      {3, {1, 2}, 4, 1},  // the first write gives up; the final one succeeds
  };
  for (const Case& c : cases) {
    FakeWorld w;
    w.frames = Clip({{kKey, 0}});
    int refused = 0;
    w.put_answer = [&](const std::string& url) -> Status {
      if (url == kManifestURL && refused++ < c.refusals) return Error("s3 put 503: slow down");
      return Ok();
    };
    const auto log = w.Run(2);
    EXPECT_EQ(w.waits, c.waits) << c.refusals;
    EXPECT_EQ(w.manifests.size(), c.manifest_puts) << c.refusals;
    EXPECT_EQ(Count(log, "recording: manifest PUT: s3 put 503: slow down"), c.failure_lines)
        << c.refusals;
    EXPECT_TRUE(nlohmann::json::parse(w.manifests.back())["ended_ms"].is_number()) << c.refusals;
  }
}

TEST(UploadTask, StopDrainsForTheDrainLimitThenDropsWhatWaits) {
  FakeWorld w;
  w.lockstep = false;
  w.real_waits = true;
  // The drain time: this, or two segment periods (4 s) when longer.
  w.drain_limit = std::chrono::seconds(1);
  w.frames = KeyFrames(2 * kSec, 8 * kSec);  // segments 0..3
  w.put_answer = [&](const std::string& url) -> Status {
    const int64_t start = w.presigns.at(0).run_start_ms;
    // Segment 1 keeps failing: its pauses (1 + 2 + 3 s) outlast the drain.
    return url == SegmentURL(start + 2000) ? Status(Error("s3 put 500: busy")) : Ok();
  };
  const auto log = w.Run(2);
  const int64_t start = w.presigns.at(0).run_start_ms;
  EXPECT_THAT(log, Contains("recording: seg 1 upload failed (dropped): s3 put 500: busy"));
  EXPECT_THAT(log, Contains("recording: stop — seg 2 not uploaded within 4 s, dropping"));
  EXPECT_THAT(log, Contains("recording: stop — seg 3 not uploaded within 4 s, dropping"));
  // The final manifest still follows, listing what was stored.
  const auto last = nlohmann::json::parse(w.manifests.back());
  EXPECT_EQ(last["segments"], nlohmann::json::array({start}));
  EXPECT_TRUE(last["ended_ms"].is_number());
  EXPECT_EQ(w.status.Snapshot().segments_dropped, 3);
  EXPECT_EQ(log.back(), "recording: run stopped");
}

TEST(UploadTask, RunRollsOverAtTheFirstKeyFrameAfter24Hours) {
  FakeWorld w;
  // 12 h segments; a key frame 1 us short of 24 h does not roll over.
  w.frames = Clip({{kKey, 0},
                   {kKey, 12 * kHour},
                   {kKey, 24 * kHour - 1},
                   {kDelta, 24 * kHour - kSec / 2},
                   {kKey, 24 * kHour},
                   {kDelta, 24 * kHour + kSec}});
  // The first run's ledger is let go as soon as the rollover has finished it:
  // a run's task may live for months.
  std::vector<std::shared_ptr<RunLedger>> ledgers;
  w.open_ledger = [&](const RunInfo& info, bool) {
    ledgers.push_back(std::make_shared<RunLedger>(info, std::string()));
    return ledgers.back();
  };
  bool first_released_after_rollover = false;
  w.on_fetch = [&](int64_t ts_us) {
    if (ts_us == 24 * kHour + kSec) first_released_after_rollover = ledgers.at(0)->released();
  };
  const auto log = w.Run(12 * 3600);
  EXPECT_TRUE(first_released_after_rollover);
  std::vector<PresignCall> init_requests;
  for (const PresignCall& p : w.presigns) {
    if (!p.segment_ts) init_requests.push_back(p);
  }
  ASSERT_EQ(init_requests.size(), 2u);
  const int64_t a = init_requests[0].run_start_ms;
  const int64_t b = init_requests[1].run_start_ms;
  EXPECT_GT(b, a);
  EXPECT_EQ(init_requests[1].init_ts, b);
  EXPECT_EQ(Count(log,
                  "recording: run reached 24 h of camera time — ending it and starting a "
                  "new run"),
            1u);
  // Run A: after its first segment, then its final manifest at the rollover;
  // run B (from the rolling key frame on): after its first, then at the stop.
  ASSERT_EQ(w.manifests.size(), 4u);
  std::vector<std::tuple<int64_t, std::vector<int64_t>, bool>> seen;
  for (const std::string& m : w.manifests) {
    const auto j = nlohmann::json::parse(m);
    seen.emplace_back(j["run_start_ms"].get<int64_t>(), j["segments"].get<std::vector<int64_t>>(),
                      j["ended_ms"].is_number());
  }
  const int64_t half_day_ms = 12 * 3600 * 1000;
  EXPECT_THAT(seen, ElementsAre(std::tuple{a, std::vector<int64_t>{a}, false},
                                std::tuple{a, std::vector<int64_t>{a, a + half_day_ms}, true},
                                std::tuple{b, std::vector<int64_t>{b}, false},
                                std::tuple{b, std::vector<int64_t>{b}, true}));
  // Run A's last segment ends where run B begins; B starts with the key frame.
  const auto puts = SegmentPuts(w);
  ASSERT_EQ(puts.size(), 3u);
  const auto a_last = TrunSamples(puts[1].body);
  ASSERT_EQ(a_last.size(), 3u);
  EXPECT_EQ(a_last[2].duration, 45000u);  // 0.5 s at 90 kHz
  const auto b_first = TrunSamples(puts[2].body);
  ASSERT_EQ(b_first.size(), 2u);
  EXPECT_EQ(b_first[0].flags, 0x02000000u);
  EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "close"), 1);
  EXPECT_FALSE(w.status.Snapshot().running);
}

TEST(UploadTask, EverySegmentIsTriedWhateverItsSizeAgainstTheBudget) {
  // The budget of waiting segments against the size of one segment; the
  // recording may use no more memory than that budget either, so it cannot
  // grow with the bit rate.
  struct Case {
    const char* name;
    int64_t budget_in_quarters;  // of one segment
    bool warns;                  // the segment length does not fit in memory
  };
  const Case cases[] = {
      {"budget above two segments", 9, false},
      {"budget of exactly one segment", 4, true},
      {"segments larger than the budget", 2, true},
  };
  for (const Case& c : cases) {
    for (const bool spool_on : {false, true}) {
      const std::string name = std::string(c.name) + (spool_on ? ", spool on" : ", spool off");
      FakeWorld w;
      TakingKeeper keeper;
      if (spool_on) w.keeper = &keeper;
      w.frames = KeyFrames(2 * kSec, 12 * kSec);  // segments 0..5
      const int64_t one = static_cast<int64_t>(OneKeyFrameSegmentSize());
      w.queue_bytes = one * c.budget_in_quarters / 4;
      w.memory_room = w.queue_bytes;
      const auto log = w.Run(2);
      EXPECT_EQ(SegmentPuts(w).size(), 6u) << name;
      EXPECT_THAT(keeper.taken, IsEmpty()) << name;
      EXPECT_EQ(Count(log, "dropping"), 0u) << name;
      EXPECT_EQ(w.status.Snapshot().segments_dropped, 0) << name;
      EXPECT_EQ(Listed(w.manifests.back()).size(), 6u) << name;
      EXPECT_EQ(Count(log, "recording: 2 s segments at"), c.warns ? 1u : 0u) << name;
      EXPECT_EQ(w.status.Snapshot().memory_warning.empty(), !c.warns) << name;
    }
  }
}

TEST(UploadTask, InitIsRetriedOnItsOwnTimerWhateverTheSegmentLength) {
  // 30 s segments, a frame a second; the store refuses the init three times.
  FakeWorld w;
  for (int i = 0; i < 40; ++i)
    w.frames.push_back({i == 0 ? KeyFrameWithParams() : KeyFrame(), i * kSec});
  int init_puts = 0;
  std::vector<int64_t> tried_at;  // camera time, ms
  w.put_answer = [&](const std::string& url) -> Status {
    if (url != kInitURL) return Ok();
    tried_at.push_back(w.camera_ms);
    return ++init_puts <= 3 ? Status(Error("s3 put 503: slow down")) : Ok();
  };
  w.Run(30);
  EXPECT_EQ(tried_at, (std::vector<int64_t>{0, 1000, 3000, 7000}));
  ASSERT_FALSE(w.manifests.empty());
  EXPECT_EQ(nlohmann::json::parse(w.manifests.front())["init"], kInitKey)
      << "stored before the first segment was cut";
}

TEST(UploadTask, NoKeyFrameForTwiceThePeriodCutsAndSaysSo) {
  FakeWorld w;
  std::vector<ClipFrame> frames = Clip({{kKey, 0}});
  for (int i = 1; i <= 90; ++i) frames.push_back({DeltaFrame(), i * kSec / 10});  // 9 s
  w.frames = std::move(frames);
  const auto log = w.Run(2);
  // Cut before the frames at 4 s and 8 s; the rest at the stop.
  std::vector<size_t> counts;
  for (const Put& p : SegmentPuts(w)) counts.push_back(TrunSamples(p.body).size());
  EXPECT_EQ(counts, (std::vector<size_t>{40, 40, 11}));
  EXPECT_THAT(log,
              Contains("recording: no key frame for 4 s — cutting seg 0 before a delta frame"));
  EXPECT_THAT(log,
              Contains("recording: no key frame for 4 s — cutting seg 1 before a delta frame"));
  EXPECT_THAT(log, Not(Contains(::testing::HasSubstr("seg 2 before"))));
}

}  // namespace
}  // namespace qb
