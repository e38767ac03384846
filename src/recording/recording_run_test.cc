#include "recording/recording_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "child_process.h"
#include "recording/spool_drain.h"
#include "recording/spool_keeper.h"
#include "recording/testing/recording_test_support.h"

namespace qb {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace qb::testing;

constexpr int64_t kSec = 1'000'000;

std::vector<size_t> SampleCounts(const FakeWorld& w) {
  std::vector<size_t> counts;
  for (const Put& p : SegmentPuts(w)) counts.push_back(TrunSamples(p.body).size());
  return counts;
}

TEST(RecordingRun, CutsOnlyAtKeyFramesOnceThePeriodHasPassed) {
  struct Case {
    const char* name;
    int period;
    std::vector<ClipFrame> clip;
    std::vector<size_t> samples_per_segment;
  };
  const Case cases[] = {
      {"key frame exactly one period later cuts",
       2,
       Clip({{kKey, 0}, {kDelta, kSec}, {kKey, 2 * kSec}, {kDelta, 2 * kSec + 500}}),
       {2, 2}},
      {"key frame one microsecond earlier does not",
       2,
       Clip({{kKey, 0}, {kDelta, kSec}, {kKey, 2 * kSec - 1}, {kDelta, 2 * kSec + 500}}),
       {4}},
      {"delta frames do not cut within twice the period",
       2,
       Clip({{kKey, 0},
             {kDelta, 2 * kSec},
             {kDelta, 4 * kSec - 1},
             {kKey, 6 * kSec},
             {kDelta, 6 * kSec + 1}}),
       {3, 2}},
      {"a delta frame twice the period after the segment start cuts before it",
       2,
       Clip({{kKey, 0},
             {kDelta, 2 * kSec},
             {kDelta, 4 * kSec},
             {kDelta, 5 * kSec},
             {kKey, 6 * kSec},
             {kDelta, 6 * kSec + 1}}),
       {2, 2, 2}},
      {"the next segment's period counts from the cutting key frame",
       2,
       Clip({{kKey, 0}, {kKey, 3 * kSec}, {kKey, 4 * kSec}, {kKey, 5 * kSec}}),
       {1, 2, 1}},
      {"a period below 2 means 30",
       1,
       Clip({{kKey, 0}, {kKey, 2 * kSec}, {kKey, 30 * kSec}}),
       {2, 1}},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    w.frames = c.clip;
    w.Run(c.period);
    EXPECT_EQ(SampleCounts(w), c.samples_per_segment) << c.name;
  }
}

TEST(RecordingRun, SegmentTimestampsCountFromTheRunStart) {
  FakeWorld w;
  // The camera's clock starts anywhere; only differences count.
  w.frames =
      Clip({{kKey, 5 * kSec}, {kDelta, 6 * kSec}, {kKey, 7 * kSec + 999}, {kDelta, 8 * kSec}});
  w.Run(2, "https://presign.test/p?token=T");
  const int64_t start = w.presigns.at(0).run_start_ms;

  // The init request: init_ts and run_start_ms both the run start, no list.
  EXPECT_EQ(w.presigns[0].url, "https://presign.test/p?token=T");
  EXPECT_EQ(w.presigns[0].init_ts, start);
  EXPECT_FALSE(w.presigns[0].segment_ts);
  // One request per segment: init_ts 0 and exactly that segment's timestamp;
  // 2,000,999 us after the first frame is 2000 ms after the run start.
  ASSERT_EQ(w.presigns.size(), 3u);
  EXPECT_EQ(w.presigns[1].init_ts, 0);
  EXPECT_EQ(w.presigns[1].run_start_ms, start);
  EXPECT_THAT(*w.presigns[1].segment_ts, ElementsAre(start));
  EXPECT_THAT(*w.presigns[2].segment_ts, ElementsAre(start + 2000));

  ASSERT_EQ(w.puts.size(), 3u);
  EXPECT_EQ(w.puts[0].url, kInitURL);
  EXPECT_EQ(w.puts[1].url, SegmentURL(start));
  EXPECT_EQ(w.puts[2].url, SegmentURL(start + 2000));
  for (const Put& p : w.puts) EXPECT_EQ(p.content_type, "video/mp4");
}

TEST(RecordingRun, FramesWithoutPictureAreObservedButNeverKept) {
  FakeWorld w;
  w.frames = {{ParamsOnly(), 0},
              {SeiOnly(), 1000},
              {KeyFrame(), 2000},  // no parameter sets of its own
              {SeiOnly(), 3000},
              {DeltaFrame(), 4000}};
  w.Run(2);
  // The parameter sets of the dropped first frame made the init segment.
  ASSERT_FALSE(w.puts.empty());
  EXPECT_EQ(w.puts[0].url, kInitURL);
  // The first picture frame starts the run's timeline: its segment has the
  // run start as its timestamp and holds only the two pictures.
  const int64_t start = w.presigns.at(0).run_start_ms;
  ASSERT_EQ(SegmentPuts(w).size(), 1u);
  EXPECT_EQ(SegmentPuts(w)[0].url, SegmentURL(start));
  const auto samples = TrunSamples(SegmentPuts(w)[0].body);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].flags, 0x02000000u);  // the IDR picture
  EXPECT_EQ(samples[0].duration, 180u);      // 2000 us to the next picture
}

TEST(RecordingRun, InitWaitsForParameterSetsWhileSegmentsGoAhead) {
  FakeWorld w;
  w.frames = {{KeyFrame(), 0},
              {DeltaFrame(), kSec},
              {KeyFrame(), 2 * kSec},  // cuts segment 0 before any SPS or PPS was seen
              {ParamsOnly(), 2 * kSec + 10},
              {DeltaFrame(), 3 * kSec}};
  w.Run(2);
  ASSERT_EQ(w.puts.size(), 3u);
  EXPECT_EQ(w.puts[0].url.find("init"), std::string::npos);  // segment 0 first
  EXPECT_EQ(w.puts[1].url, kInitURL);                        // then, at the next picture, init
  // Segment 0's manifest was written before the init segment existed.
  ASSERT_EQ(w.manifests.size(), 2u);
  EXPECT_THAT(w.manifests[0], HasSubstr(R"("init":"")"));
  EXPECT_THAT(w.manifests[1], HasSubstr(R"("init":"dev/init.mp4")"));
}

TEST(RecordingRun, StopBeforeAnyPictureWritesNothing) {
  FakeWorld w;
  w.frames = {{ParamsOnly(), 0}, {SeiOnly(), 1000}};
  const auto log = w.Run(2);
  EXPECT_THAT(w.presigns, IsEmpty());
  EXPECT_THAT(w.puts, IsEmpty());
  EXPECT_THAT(w.manifests, IsEmpty());
  EXPECT_EQ(w.closes, 1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "recording: run stopped");
}

TEST(RecordingRun, StopCutsThePendingFramesWithOneFrameTimeForTheLast) {
  FakeWorld w;
  w.config->device_mac = "ACDE48001122";
  w.frames = Clip({{kKey, 0}, {kDelta, 40'000}, {kDelta, 80'000}});
  const auto log = w.Run(30);
  ASSERT_EQ(SegmentPuts(w).size(), 1u);
  const auto samples = TrunSamples(SegmentPuts(w)[0].body);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].duration, 3600u);
  EXPECT_EQ(samples[1].duration, 3600u);
  EXPECT_EQ(samples[2].duration, 2999u);  // 33,333 us

  // The segment's manifest, then the final one, then the stream is released.
  EXPECT_THAT(w.events,
              ElementsAre("presign", "put", "presign", "put", "manifest", "manifest", "close"));
  const auto first = nlohmann::json::parse(w.manifests[0]);
  const auto last = nlohmann::json::parse(w.manifests[1]);
  EXPECT_TRUE(first["ended_ms"].is_null());
  EXPECT_EQ(first["segments"], nlohmann::json::array({first["run_start_ms"]}));
  EXPECT_EQ(last["mac"], "acde48001122");
  EXPECT_EQ(last["segment_seconds"], 30);
  ASSERT_TRUE(last["ended_ms"].is_number_integer());
  EXPECT_LE(last["ended_ms"].get<int64_t>(), last["updated_ms"].get<int64_t>());
  EXPECT_EQ(w.manifest_urls.back(), kManifestURL);
  EXPECT_EQ(log.back(), "recording: run stopped");
}

TEST(RecordingRun, UnreachablePresignServiceDropsEverySegment) {
  FakeWorld w;
  w.presign_answer = [](const PresignCall&) -> Result<PresignResponse> {
    return Error("Couldn't connect to server");
  };
  w.frames = Clip({{kKey, 0}, {kKey, 2 * kSec}, {kKey, 4 * kSec}, {kDelta, 5 * kSec}});
  const auto log = w.Run(2);
  std::vector<std::string> segment_lines;
  for (const std::string& line : log) {
    if (line.find("init presign failed") == std::string::npos &&
        line.find("run stopped") == std::string::npos) {
      segment_lines.push_back(line);
    }
  }
  EXPECT_THAT(segment_lines, ElementsAre("recording: presign batch: Couldn't connect to server",
                                         "recording: no presigned url for seg 0 — dropping",
                                         "recording: presign batch: Couldn't connect to server",
                                         "recording: no presigned url for seg 1 — dropping",
                                         "recording: presign batch: Couldn't connect to server",
                                         "recording: no presigned url for seg 2 — dropping"));
  // The init segment was tried at once, then 1, 2, 4, 8 and 16 s after each
  // failure (with the next segment when one came first), for as long as the
  // stop's drain time (30 s) lasted: at 0, 2, 4, 8, 16 and 32 s of camera time.
  EXPECT_EQ(std::count(log.begin(), log.end(), "recording: init presign failed"), 6);
  EXPECT_THAT(w.puts, IsEmpty());
  EXPECT_THAT(w.manifests, IsEmpty());
}

TEST(RecordingRun, AnswerWithoutTheRequestedTimestampDropsTheSegment) {
  FakeWorld w;
  w.presign_answer = [](const PresignCall& call) -> Result<PresignResponse> {
    PresignResponse resp = DefaultPresignAnswer(call);
    for (auto& seg : resp.segments) seg.ts += 1;
    return resp;
  };
  w.frames = Clip({{kKey, 0}});
  const auto log = w.Run(2);
  EXPECT_THAT(log, Contains("recording: fresh URLs — 1 segment presigns + manifest "
                            "(bucket=rec-bucket)"));
  EXPECT_THAT(log, Contains("recording: no presigned url for seg 0 — dropping"));
  EXPECT_THAT(SegmentPuts(w), IsEmpty());
}

// Ten segments, each exactly one period long; `failing` segments are refused
// `failures` times per attempt series (3 = always).
TEST(RecordingRun, ManifestFollowsTheUploadedSegments) {
  struct Case {
    const char* name;
    std::set<int> failing;
    int failures;
    std::vector<size_t> listed;  // number of segments in each manifest written
    std::vector<int> waits;
  };
  const Case cases[] = {
      {"every upload succeeds: after 0, 4, 8 and at the stop", {}, 0, {1, 5, 9, 10}, {}},
      {"0 and 1 dropped: first after 2, next after 6", {0, 1}, 3, {1, 5, 8}, {1, 2, 3, 1, 2, 3}},
      {"every upload fails: no manifest at all",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       3,
       {},
       {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
      {"a second attempt saves the segment", {3}, 1, {1, 5, 9, 10}, {1}},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    for (int i = 0; i < 10; ++i)
      w.frames.push_back({i == 0 ? KeyFrameWithParams() : KeyFrame(), i * 2 * kSec});
    std::map<std::string, int> refused;
    w.put_answer = [&](const std::string& url) -> Status {
      const int64_t start_ms = w.presigns.at(0).run_start_ms;
      for (const int n : c.failing) {
        if (url == SegmentURL(start_ms + n * 2000) && refused[url]++ < c.failures) {
          return Error("s3 put 500: busy");
        }
      }
      return Ok();
    };
    const auto log = w.Run(2);
    std::vector<size_t> listed;
    for (const std::string& m : w.manifests)
      listed.push_back(nlohmann::json::parse(m)["segments"].size());
    EXPECT_EQ(listed, c.listed) << c.name;
    if (c.name == cases[0].name || c.name == cases[3].name) {
      EXPECT_TRUE(nlohmann::json::parse(w.manifests.back())["ended_ms"].is_number()) << c.name;
    }
    EXPECT_EQ(w.waits, c.waits) << c.name;
    if (c.failures == 3) {
      for (const int n : c.failing) {
        EXPECT_THAT(log, Contains("recording: seg " + std::to_string(n) +
                                  " upload failed (dropped): s3 put 500: busy"))
            << c.name;
      }
    }
  }
  // Dropped segments leave gaps: the list holds only what was uploaded.
  FakeWorld w;
  w.frames = Clip({{kKey, 0}, {kKey, 2 * kSec}, {kKey, 4 * kSec}});
  w.put_answer = [&](const std::string& url) -> Status {
    const int64_t start = w.presigns.at(0).run_start_ms;
    return url == SegmentURL(start + 2000) ? Status(Error("s3 put 403: denied")) : Ok();
  };
  w.Run(2);
  const int64_t start = w.presigns.at(0).run_start_ms;
  EXPECT_EQ(nlohmann::json::parse(w.manifests.back())["segments"],
            nlohmann::json::array({start, start + 4000}));
}

// Key frames every second, 2 s segments: the init is tried when handed over,
// then 1, 2, 4 ... s after each failure, on its own timer.
TEST(RecordingRun, InitIsTriedAgainAfterAGrowingPauseUntilUploaded) {
  FakeWorld w;
  int init_requests = 0;
  std::vector<int64_t> tried_at;  // steady clock, ms
  w.presign_answer = [&](const PresignCall& call) -> Result<PresignResponse> {
    if (call.segment_ts) return DefaultPresignAnswer(call);
    tried_at.push_back(w.camera_ms + w.waited_ms);
    switch (++init_requests) {
      case 1:
        return Error("createSignedUrl 503: later");
      case 2: {
        PresignResponse no_init = DefaultPresignAnswer(call);
        no_init.init.reset();
        return no_init;
      }
      default:
        return DefaultPresignAnswer(call);
    }
  };
  int init_puts = 0;
  w.put_answer = [&](const std::string& url) -> Status {
    if (url == kInitURL && ++init_puts == 1) return Error("s3 put 403: denied");
    return Ok();
  };
  for (int i = 0; i < 12; ++i)
    w.frames.push_back({i == 0 ? KeyFrameWithParams() : KeyFrame(), i * kSec});
  const auto log = w.Run(2);
  EXPECT_EQ(init_requests, 4);
  // Failed at 0 (next after 1 s), 1 (after 2 s), 3 (after 4 s); stored at 7.
  EXPECT_EQ(tried_at, (std::vector<int64_t>{0, 1000, 3000, 7000}));
  std::vector<std::string> init_lines;
  for (const std::string& line : log) {
    if (line.find("init") != std::string::npos) init_lines.push_back(line);
  }
  EXPECT_THAT(init_lines,
              ElementsAre("recording: init presign failed", "recording: init presign failed",
                          "recording: fresh URLs — init + manifest (bucket=rec-bucket)",
                          "recording: init upload: s3 put 403: denied",
                          "recording: fresh URLs — init + manifest (bucket=rec-bucket)"));
  // Segments went ahead meanwhile; the final manifest names the init.
  EXPECT_EQ(SegmentPuts(w).size(), 6u);
  EXPECT_THAT(w.manifests.front(), HasSubstr(R"("init":"")"));
  EXPECT_THAT(w.manifests.back(), HasSubstr(R"("init":"dev/init.mp4")"));
}

TEST(RecordingRun, SegmentURLsAreTakenFromEarlierAnswersAndTheNewestManifestURL) {
  FakeWorld w;
  int answers = 0;
  w.presign_answer = [&](const PresignCall& call) -> Result<PresignResponse> {
    PresignResponse resp = DefaultPresignAnswer(call);
    if (call.segment_ts) {
      // Also the next segment's URL, and an old one that is never needed.
      const int64_t ts = call.segment_ts->at(0);
      resp.segments.push_back({ts + 2000, "k", SegmentURL(ts + 2000)});
      resp.segments.push_back({ts - 1, "k", SegmentURL(ts - 1)});
      resp.manifest->url = "https://s3.test/dev/manifest.json?answer=" + std::to_string(++answers);
    }
    return resp;
  };
  std::vector<ClipFrame> clip;
  for (int i = 0; i < 9; ++i)
    clip.push_back({i == 0 ? KeyFrameWithParams() : KeyFrame(), i * 2 * kSec});
  w.frames = clip;
  const RecordingEnv env = w.Env();
  RecordingRun run(2, "https://presign.test/p", env);
  for (ClipFrame& f : w.frames) run.OnFrame(std::move(f.bytes), f.ts_us);
  run.WaitForUploads();
  // Segments 0..7 cut: requests for 0, 2, 4, 6 only.
  EXPECT_EQ(w.presigns.size(), 1u + 4u);
  EXPECT_EQ(SegmentPuts(w).size(), 8u);
  run.Finish();
  EXPECT_EQ(w.manifest_urls.back(), "https://s3.test/dev/manifest.json?answer=5");
}

TEST(RecordingRun, KeepsMuxedFramesBuffersForTheNextFramesUpToALimit) {
  FakeWorld w;
  const RecordingEnv env = w.Env();
  RecordingRun run(2, "https://presign.test/p", env);
  EXPECT_EQ(run.TakeSpareBuffer().capacity(), 0u);
  // Three frames of 200 KiB capacity each, cut by the fourth: two of their
  // buffers fit in the limit, the third does not.
  constexpr size_t kCapacity = 200 * 1024;
  static_assert(2 * kCapacity <= kSpareFrameBytes && 3 * kCapacity > kSpareFrameBytes);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = i == 0 ? KeyFrameWithParams() : KeyFrame();
    bytes.reserve(kCapacity);
    run.OnFrame(std::move(bytes), i * 2 * kSec / 3);
  }
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> spare = run.TakeSpareBuffer();
    EXPECT_TRUE(spare.empty());
    EXPECT_GE(spare.capacity(), kCapacity);
  }
  EXPECT_EQ(run.TakeSpareBuffer().capacity(), 0u);
  run.WaitForUploads();
  EXPECT_EQ(SegmentPuts(w).size(), 1u);
  run.Finish();
}

TEST(RecordingRun, NamesRunsOnlyByAWallClockItCanTrust) {
  constexpr int64_t kBuilt = 1'760'000'000'000;
  constexpr int64_t kNow = 1'765'880'400'000;
  constexpr int64_t kHourMs = 3'600'000;
  constexpr int64_t kDayMs = 24 * kHourMs;
  struct Case {
    const char* name;
    std::function<int64_t(int reads)> first_run_clock;  // by the number of reads before
    int64_t second_run_clock;                           // a minute later, for the next run
    bool waits;
    bool second_renamed;  // the next run is named after the first one's end
  };
  const Case cases[] = {
      {"1970 at start, then set", [](int n) { return n < 4 ? 5'000 + n : kNow; }, kNow + 60'000,
       true, false},
      {"stepped back an hour mid-run", [](int n) { return n < 3 ? kNow : kNow - kHourMs; },
       kNow - kHourMs + 60'000, false, true},
      {"stepped forward a day mid-run", [](int n) { return n < 3 ? kNow : kNow + kDayMs; },
       kNow + kDayMs + 60'000, false, false},
  };
  for (const Case& c : cases) {
    RememberedRun remembered;
    struct Seen {
      int64_t start;
      std::vector<int64_t> segments;  // presign names, in order
      nlohmann::json last_manifest;
      std::vector<std::string> log;
    };
    std::vector<Seen> runs;
    for (int r = 0; r < 2; ++r) {
      FakeWorld w;
      w.build_time_ms = kBuilt;
      w.remembered = remembered;
      int reads = 0;
      w.wall_clock = [&] { return r == 0 ? c.first_run_clock(reads++) : c.second_run_clock; };
      w.frames = KeyFrames(2 * kSec, 10 * kSec);
      Seen seen;
      seen.log = w.Run(2);
      remembered = w.remembered;
      ASSERT_FALSE(w.presigns.empty()) << c.name;
      seen.start = w.presigns.front().run_start_ms;
      for (const PresignCall& p : w.presigns) {
        if (p.segment_ts) seen.segments.push_back(p.segment_ts->at(0));
      }
      ASSERT_FALSE(w.manifests.empty()) << c.name;
      seen.last_manifest = nlohmann::json::parse(w.manifests.back());
      for (const std::string& m : w.manifests) {
        const auto listed = nlohmann::json::parse(m)["segments"].get<std::vector<int64_t>>();
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << c.name;
        EXPECT_EQ(std::set<int64_t>(listed.begin(), listed.end()).size(), listed.size()) << c.name;
      }
      EXPECT_FALSE(w.status.Snapshot().waiting_for_clock) << c.name;
      runs.push_back(std::move(seen));
    }
    const Seen& a = runs[0];
    const Seen& b = runs[1];
    EXPECT_EQ(
        std::count_if(a.log.begin(), a.log.end(),
                      [](const std::string& l) {
                        return l.starts_with("recording: waiting for the wall clock — it reads ") &&
                               l.find(", before this program was built (") != std::string::npos;
                      }),
        c.waits ? 1 : 0)
        << c.name;
    EXPECT_GE(a.start, kBuilt) << c.name;
    // Within a run the camera's clock names the segments, a step or not.
    EXPECT_EQ(a.segments, (std::vector<int64_t>{a.start, a.start + 2000, a.start + 4000,
                                                a.start + 6000, a.start + 8000}))
        << c.name;
    const int64_t a_end = a.last_manifest["ended_ms"].get<int64_t>();
    EXPECT_EQ(a_end, a.start + 8033) << c.name << ": the end of the last segment";
    EXPECT_GE(a.last_manifest["updated_ms"].get<int64_t>(), a_end) << c.name;
    // The next run uses no name of the first.
    EXPECT_GT(b.start, a_end) << c.name;
    EXPECT_GT(b.segments.front(), a.segments.back()) << c.name;
    EXPECT_EQ(b.start == a_end + 1, c.second_renamed) << c.name;
    EXPECT_EQ(std::count_if(b.log.begin(), b.log.end(),
                            [](const std::string& l) {
                              return l.find("so that no name is used twice") != std::string::npos;
                            }),
              c.second_renamed ? 1 : 0)
        << c.name;
  }
}

TEST(RecordingRun, CameraThatCannotBeOpenedEndsTheRunSilently) {
  FakeWorld w;
  w.camera_opens = false;
  w.frames = Clip({{kKey, 0}});
  const auto log = w.Run(2);
  EXPECT_THAT(log, IsEmpty());
  EXPECT_THAT(w.events, IsEmpty());
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// A spool in a temporary directory with the process's ledgers, drained
// through the same fake cloud.
struct SpoolFixture {
  explicit SpoolFixture(FakeWorld& w, Spool::WriteFileFn write_file = nullptr)
      : spool(Spool::Open({dir.path(), int64_t{64} << 20, nullptr, std::move(write_file)})),
        keeper(*spool, &w.status) {
    ledgers.UseJournalDir(dir.path());
    w.keeper = &keeper;
    w.open_ledger = [this](const RunInfo& info, bool journal) {
      return ledgers.Open(info, journal);
    };
  }
  void Drain(FakeWorld& w) {
    const RecordingEnv env = w.Env();
    SpoolDrain drain([this] { return spool.get(); }, ledgers, env, [] { return std::string("p"); },
                     nullptr);
    while (drain.DrainOnce() == SpoolDrain::Step::kProgress) {
    }
  }
  bool JournalsLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() == ".journal") return true;
    }
    return false;
  }
  testing::TempDir dir;
  std::unique_ptr<Spool> spool;
  SpoolKeeper keeper;
  Ledgers ledgers;
};

TEST(RecordingRunWithSpool, SpoolsWhatFailsWithTheInitAndListsItOnceDrained) {
  FakeWorld w;
  SpoolFixture f(w);
  bool store_down = true;
  w.put_answer = [&](const std::string&) {
    return store_down ? Status(Error("s3 put 503: slow down")) : Ok();
  };
  w.frames = Clip({{kKey, 0}, {kKey, 2 * kSec}, {kKey, 4 * kSec}, {kDelta, 5 * kSec}});
  const auto log = w.Run(2);
  EXPECT_THAT(log, Contains("recording: seg 0 spooled (upload failed)"));
  EXPECT_THAT(log, Contains("recording: seg 2 spooled (upload failed)"));
  EXPECT_THAT(log, Not(Contains(HasSubstr("dropped"))));
  ASSERT_EQ(f.spool->Summary().segments, 4) << "three segments and the init segment";
  EXPECT_EQ(f.spool->Oldest()->key.kind, SpoolKind::kInit);

  store_down = false;
  w.manifests.clear();
  f.Drain(w);
  EXPECT_EQ(f.spool->Summary().segments, 0);
  ASSERT_FALSE(w.manifests.empty());
  const auto m = nlohmann::json::parse(w.manifests.back());
  const int64_t start = m["run_start_ms"];
  EXPECT_EQ(m["segments"], nlohmann::json({start, start + 2000, start + 4000}));
  EXPECT_EQ(m["init"], kInitKey);
  EXPECT_TRUE(m["ended_ms"].is_number()) << "the run had stopped";
  EXPECT_FALSE(f.JournalsLeft());
}

TEST(RecordingRunWithSpool, EndingOnASignalSpoolsThePendingFramesInsteadOfUploading) {
  FakeWorld w;
  SpoolFixture f(w);
  w.shutting_down = [] { return true; };
  w.frames = Clip({{kKey, 0}, {kKey, 2 * kSec}, {kDelta, 3 * kSec}});
  const auto log = w.Run(2);
  EXPECT_THAT(log, Contains("recording: seg 1 spooled (not uploaded by the stop)"));
  EXPECT_EQ(SegmentPuts(w).size(), 1u) << "only the segment cut before the signal";
  const size_t manifests_before = w.manifests.size();
  ASSERT_EQ(f.spool->Summary().segments, 1);

  // The next start drains it and finishes the run's manifest.
  f.Drain(w);
  ASSERT_GT(w.manifests.size(), manifests_before);
  const auto m = nlohmann::json::parse(w.manifests.back());
  const int64_t start = m["run_start_ms"];
  EXPECT_EQ(m["segments"], nlohmann::json({start, start + 2000}));
  EXPECT_TRUE(m["ended_ms"].is_number());
  EXPECT_EQ(TrunSamples(w.puts.back().body).size(), 2u) << "the pending frames, whole";
}

// An SD card that takes its time: the first segment write from any thread
// but the capture's waits at a gate until the test opens it. A segment write
// on the capture thread never waits (the test would hang instead of
// failing); it is noted.
struct SlowCard {
  Status Write(const std::string& dir, const std::string& name, const SpoolFileMeta& meta,
               std::span<const uint8_t> payload) {
    if (std::this_thread::get_id() == capture) {
      if (meta.kind == SpoolKind::kMedia) {
        capture_writes.push_back(meta.segment_ts);
        if (capture_writes.size() == capture_writes_awaited) capture_wrote.Stop();
      }
    } else if (!open.stopped()) {
      at_gate.Stop();
      (void)open.WaitFor(std::chrono::seconds(60));
    }
    return WriteSpoolFile(dir, name, meta, payload);
  }
  const std::thread::id capture = std::this_thread::get_id();
  std::vector<int64_t> capture_writes;  // segment timestamps, in order
  size_t capture_writes_awaited = 0;
  StopSignal capture_wrote;  // the capture wrote capture_writes_awaited segments
  StopSignal at_gate;
  StopSignal open;
};

TEST(RecordingRunWithSpool, ASlowCardNeverHoldsUpTheCapture) {
  // The upload of segment 0 hangs and the card's first write too, while the
  // capture cuts eleven more segments. Of those pushed out of the full queue,
  // the first is at the card, the newest one waits for it and the others are
  // dropped, oldest first. Then both go on: at a plain stop the last cut
  // (11) pushes out one more and the queue is uploaded; at a signal the
  // capture, done capturing, writes the last cut and then what waits for the
  // upload to the card itself, newest first, and the hand-off is written too.
  struct Case {
    const char* name;
    bool signal;
    std::vector<int> dropped;
    std::vector<int> spooled;
    std::vector<int> uploaded;
    std::vector<int> written_by_the_capture;
  };
  const Case cases[] = {
      {"stop", false, {2, 3, 4, 5, 6, 7}, {1, 8}, {0, 9, 10, 11}, {}},
      {"signal", true, {2, 3, 4, 5, 6}, {1, 7, 8, 9, 10, 11}, {0}, {11, 10, 9, 8}},
  };
  for (const Case& c : cases) {
    FakeWorld w;
    SlowCard card;
    SpoolFixture f(w, [&card](const std::string& dir, const std::string& name,
                              const SpoolFileMeta& meta, std::span<const uint8_t> payload) {
      return card.Write(dir, name, meta, payload);
    });
    w.lockstep = false;
    bool card_still_at_gate = false;
    const auto open_card = [&] {
      if (card.open.stopped()) return;
      card_still_at_gate = card.at_gate.stopped();
      card.open.Stop();
    };
    if (c.signal) {
      w.shutting_down = [&] {
        open_card();
        return true;
      };
    }
    w.frames = KeyFrames(2 * kSec, 24 * kSec);  // segments 0..10, and 11 at the stop
    // Three segments wait for the upload, one for the card.
    const int64_t one = static_cast<int64_t>(OneKeyFrameSegmentSize());
    w.queue_bytes = 4 * one + 2;
    StopSignal uploading;
    card.capture_writes_awaited = c.written_by_the_capture.size();
    w.put_answer = [&](const std::string& url) -> Status {
      if (url == SegmentURL(w.presigns.at(0).run_start_ms)) {
        uploading.Stop();
        (void)card.open.WaitFor(std::chrono::seconds(60));
        // At a signal, segment 0's upload ends only once the capture has
        // taken the waiting segments: an upload task that finished first
        // would start on segment 8 and spool it itself at the stop, which
        // is as good, but not the order this case pins down.
        if (c.signal) (void)card.capture_wrote.WaitFor(std::chrono::seconds(60));
      }
      return Ok();
    };
    // Segment 1 is cut once segment 0 is at the store; segment 5 once
    // segment 1 is at the card.
    w.on_fetch = [&](int64_t ts_us) {
      if (ts_us == 4 * kSec) (void)uploading.WaitFor(std::chrono::seconds(60));
      if (ts_us == 12 * kSec) (void)card.at_gate.WaitFor(std::chrono::seconds(60));
    };
    std::vector<int> dropped;
    w.on_drop = [&](const CutSegment& seg, SegmentLoss why) {
      EXPECT_EQ(why, SegmentLoss::kQueueFull) << c.name;
      EXPECT_EQ(std::this_thread::get_id(), card.capture) << c.name;
      dropped.push_back(seg.number);
      // The stop's cut pushes out the last one: all twelve were handed over
      // while the card held its first write.
      if (seg.number == 7) open_card();
    };
    const auto log = w.Run(2);
    const int64_t start = w.presigns.at(0).run_start_ms;
    const auto times = [start](const std::vector<int>& numbers) {
      std::vector<int64_t> out;
      for (const int n : numbers) out.push_back(start + 2000 * n);
      return out;
    };
    EXPECT_EQ(card.capture_writes, times(c.written_by_the_capture)) << c.name;
    EXPECT_TRUE(card_still_at_gate) << c.name;
    EXPECT_THAT(dropped, ElementsAreArray(c.dropped)) << c.name;
    EXPECT_THAT(log, Contains("recording: upload queue full (" + std::to_string(w.queue_bytes) +
                              " bytes) — dropping seg 2 (ts=" + std::to_string(start + 4000) +
                              ", " + std::to_string(one) + " bytes)"))
        << c.name;
    EXPECT_EQ(w.status.Snapshot().segments_dropped, static_cast<int64_t>(c.dropped.size()))
        << c.name;
    EXPECT_THAT(log, Contains("recording: seg 1 spooled (upload queue full)")) << c.name;
    const std::vector<int64_t> uploaded = times(c.uploaded);
    const std::vector<int64_t> spooled = times(c.spooled);
    std::vector<std::string> urls;
    for (const Put& p : SegmentPuts(w)) urls.push_back(p.url);
    std::vector<std::string> want_urls;
    for (const int64_t ts : uploaded) want_urls.push_back(SegmentURL(ts));
    EXPECT_THAT(urls, ElementsAreArray(want_urls)) << c.name;
    std::vector<int64_t> in_spool;
    for (const SpoolEntry& e : f.spool->Entries()) in_spool.push_back(e.key.segment_ts);
    EXPECT_THAT(in_spool, ElementsAreArray(spooled)) << c.name << ": the init was uploaded";

    // Drained, the run's manifest lists all that was kept, in order.
    f.Drain(w);
    std::vector<int64_t> all = uploaded;
    all.insert(all.end(), spooled.begin(), spooled.end());
    std::sort(all.begin(), all.end());
    ASSERT_FALSE(w.manifests.empty()) << c.name;
    const auto m = nlohmann::json::parse(w.manifests.back());
    EXPECT_EQ(m["segments"].get<std::vector<int64_t>>(), all) << c.name;
    EXPECT_TRUE(m["ended_ms"].is_number()) << c.name;
  }
}

TEST(RecordingRunWithSpool, WithTheSpoolOffNothingChanges) {
  FakeWorld w;
  w.put_answer = [](const std::string& url) {
    return url == kInitURL ? Ok() : Status(Error("s3 put 503: slow down"));
  };
  w.frames = Clip({{kKey, 0}, {kDelta, kSec}});
  EXPECT_THAT(w.Run(2),
              Contains("recording: seg 0 upload failed (dropped): s3 put 503: slow down"));
}

}  // namespace
}  // namespace qb
