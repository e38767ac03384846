// The run's ledger, the spool and its drain together, against a fake store
// that keeps what it was given: whatever happens on the way (manifest PUTs
// failing, outages, spooling, kills and restarts, the spool switched off),
// the bucket's manifest of every run lists exactly the media objects stored
// for it, in order, each once, and ends once the run has ended.
#include "recording/spool_drain.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "core/log_buffer.h"
#include "recording/spool_keeper.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// The run start that every case uses; Ts(n) below is this plus n periods, so Ts(2) is kRun +
// 20'000.
constexpr int64_t kRun = 1'765'880'400'000;
constexpr int64_t kPeriodMs = 10'000;
constexpr char kDevice[] = "0a1b2c3d4e5f";

int64_t Ts(int n, int64_t run = kRun) { return run + n * kPeriodMs; }

// Byte i is the low 8 bits of ts + i, so segments with different timestamps get different bytes
// and Holds can tell a right object from a wrong one.
std::vector<uint8_t> SegmentBytes(int64_t ts) {
  std::vector<uint8_t> v(300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(ts + static_cast<int64_t>(i));
  return v;
}
const std::vector<uint8_t> kInitBytes(40, 0x11);

// A store behind a presign service that hands out one URL per object; keeps
// the last body PUT to each.
struct FakeCloud {
  // While false, presign, media PUTs and manifest PUTs all fail.
  bool up = true;
  int manifest_refusals = 0;                            // the next this many manifest PUTs fail
  std::map<std::string, std::vector<uint8_t>> objects;  // by key
  std::map<std::string, std::string> manifests;         // by key
  int media_puts = 0;
  int manifest_puts = 0;

  static std::string URL(const std::string& key) { return "https://s3.test/" + key + "?sig=x"; }
  static std::string Key(const std::string& url) { return url.substr(16, url.find('?') - 16); }

  UploadEnv Env() {
    UploadEnv env;
    // A call without timestamps asks for the init object and one with timestamps gets one target
    // per timestamp; every call gets the run's manifest target, all under "dev/<run>/".
    env.presign = [this](const std::string&, int64_t run, int64_t init_ts,
                         std::optional<std::span<const int64_t>> ts) -> Result<PresignResponse> {
      if (!up) return Error("connection refused");
      PresignResponse r;
      const std::string dir = "dev/" + std::to_string(run) + "/";
      if (!ts) r.init = PresignSegment{init_ts, dir + "init.mp4", URL(dir + "init.mp4")};
      if (ts) {
        for (const int64_t t : *ts) {
          r.segments.push_back({t, dir + std::to_string(t), URL(dir + std::to_string(t))});
        }
      }
      r.manifest = ManifestTarget{dir + "manifest.json", URL(dir + "manifest.json")};
      return r;
    };
    env.put = [this](const std::string& url, std::span<const uint8_t> body, std::string_view,
                     const StopSignal&) {
      // Counted before the outage check, so media_puts counts attempts as well as stores.
      ++media_puts;
      if (!up) return Status(Error("s3 put: connection refused"));
      objects[Key(url)] = {body.begin(), body.end()};
      return Ok();
    };
    env.put_manifest = [this](const std::string& url, std::string_view body) {
      ++manifest_puts;
      if (!up || manifest_refusals > 0) {
        --manifest_refusals;
        return Status(Error("s3 put 500: internal error"));
      }
      // Only the last accepted body is kept, so Manifest shows the final write.
      manifests[Key(url)] = std::string(body);
      return Ok();
    };
    // The wall clock stays fixed one hour after kRun.
    env.now_ms = [] { return kRun + 3'600'000; };
    env.steady_ms = [this] { return steady_ms; };
    // Waits take no real time: the fake steady clock moves on by the wait and the call returns
    // false, so retries run at once while pauses based on steady_ms still see the time pass.
    env.retry_wait = [this](std::chrono::seconds s, const StopSignal&) {
      steady_ms += s.count() * 1000;
      return false;
    };
    return env;
  }

  bool Holds(int64_t run, const std::string& name, const std::vector<uint8_t>& bytes) const {
    auto it = objects.find("dev/" + std::to_string(run) + "/" + name);
    return it != objects.end() && it->second == bytes;
  }
  // The media segments stored for a run, by timestamp.
  std::vector<int64_t> Stored(int64_t run) const {
    // Built from the object keys, leaving out init.mp4, and sorted by number so it can be compared
    // with the manifest's "segments" list.
    std::vector<int64_t> out;
    const std::string dir = "dev/" + std::to_string(run) + "/";
    for (const auto& [key, bytes] : objects) {
      if (key.rfind(dir, 0) == 0 && key.find("init.mp4") == std::string::npos) {
        out.push_back(std::stoll(key.substr(dir.size())));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<nlohmann::json> Manifest(int64_t run) const {
    auto it = manifests.find("dev/" + std::to_string(run) + "/manifest.json");
    if (it == manifests.end()) return std::nullopt;
    return nlohmann::json::parse(it->second);
  }

  int64_t steady_ms = 0;
};

// One process: the spool over the directory (or none), its ledgers, keeper
// and drain, and the uploader a live run's upload task would use.
struct Process {
  Process(const std::string& dir_path, FakeCloud& cloud, bool spool_on = true)
      : dir(dir_path), env(cloud.Env()), uploader(env, nullptr) {
    // The spool is opened over the directory even with spooling off, so the drain still finds the
    // files an earlier process left there.
    spool = Spool::Open({dir, int64_t{64} << 20, nullptr, nullptr});
    ledgers.UseJournalDir(dir);
    // Only the keeper depends on spool_on; without it, Live records a failed segment as lost.
    if (spool_on) keeper = std::make_unique<SpoolKeeper>(*spool, nullptr);
    drain =
        std::make_unique<SpoolDrain>([this] { return spool.get(); }, ledgers, env,
                                     [] { return std::string("https://presign.test/p"); }, nullptr);
  }

  // A live run of this process.
  std::shared_ptr<RunLedger> Start(int64_t run = kRun) {
    return ledgers.Open(RunInfo{"https://presign.test/p", run, kDevice, 10}, keeper != nullptr);
  }
  CutSegment Cut(RunLedger& run, int n) {
    const int64_t ts = Ts(n, run.info().run_start_ms);
    // The ledger is told of the cut before the segment is stored or kept.
    run.SegmentCut();
    return CutSegment{n, ts, ts + kPeriodMs, 0, SegmentBytes(ts)};
  }
  // As the upload task does with a segment: store it, else keep it.
  void Live(RunLedger& run, int n) {
    CutSegment seg = Cut(run, n);
    const auto stored =
        uploader.StoreSegment(run, run.info().presign_url,
                              SegmentUpload{"seg", seg.ts_ms, seg.end_ms, seg.bytes, false}, never);
    if (stored.outcome == Uploader::Outcome::kStored) return;
    // A segment that neither the store nor the keeper took is recorded as lost, so the manifest
    // must not list it.
    if (keeper == nullptr || !keeper->Keep(run, seg)) run.SegmentLost(false);
  }
  void Spool(RunLedger& run, int n, bool with_init = false) {
    // The init is held on the ledger before the first Keep so that it is spooled with that
    // segment.
    if (with_init) run.HoldInit(kInitBytes);
    ASSERT_TRUE(keeper->Keep(run, Cut(run, n)));
  }
  void End(RunLedger& run, int last) {
    // The run ends at the end of its last segment, Ts(last + 1), which is what the check "ends
    // after its last segment" relies on.
    run.Ended(Ts(last + 1, run.info().run_start_ms));
    (void)uploader.WriteManifestIfDue(run, run.info().presign_url, never);
    run.Release();
  }
  // Drains until idle or a step fails; returns the last step.
  SpoolDrain::Step DrainAll() {
    // The cap keeps a drain that keeps reporting progress from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      const SpoolDrain::Step step = drain->DrainOnce();
      if (step != SpoolDrain::Step::kProgress) return step;
    }
    return SpoolDrain::Step::kProgress;
  }

  const std::string dir;
  UploadEnv env;
  Uploader uploader;
  StopSignal never;
  std::unique_ptr<qb::Spool> spool;
  Ledgers ledgers;
  std::unique_ptr<SpoolKeeper> keeper;
  std::unique_ptr<SpoolDrain> drain;
};

class SpoolDrainTest : public ::testing::Test {
 protected:
  bool DirHolds(const std::string& suffix) const {
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().string().ends_with(suffix)) return true;
    }
    return false;
  }
  // The drain's later passes, the store healthy: what the bucket ends with.
  void Settle() {
    cloud_.up = true;
    cloud_.manifest_refusals = 0;
    Process later(dir_.path(), cloud_);
    for (int i = 0; i < 5 && later.DrainAll() != SpoolDrain::Step::kIdle; ++i) {
    }
  }

  testing::TempDir dir_;
  FakeCloud cloud_;
};

TEST_F(SpoolDrainTest, TheBucketsManifestListsExactlyWhatIsStored) {
  // Each case is a little script over one run (kRun) of a process; the
  // process then ends as if killed, and a later one drains to the end with
  // the store healthy.
  using Script = std::function<void(Process & p, RunLedger & run, FakeCloud & cloud)>;
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"uploads only",
       [](Process& p, RunLedger& run, FakeCloud&) {
         for (int n = 0; n < 6; ++n) p.Live(run, n);
         p.End(run, 5);
       }},
      {"the final manifest PUT failing once",
       [](Process& p, RunLedger& run, FakeCloud& cloud) {
         for (int n = 0; n < 3; ++n) p.Live(run, n);
         cloud.manifest_refusals = 1;
         p.End(run, 2);
       }},
      {"manifest PUTs failing three times (a whole write) mid-run and at the end",
       [](Process& p, RunLedger& run, FakeCloud& cloud) {
         // The refusals are set again before End, so both the mid-run writes and the final write
         // meet three failed PUTs.
         cloud.manifest_refusals = 3;
         for (int n = 0; n < 3; ++n) p.Live(run, n);
         cloud.manifest_refusals = 3;
         p.End(run, 2);
         p.DrainAll();
       }},
      {"spooled in an outage, drained, the drain's manifest PUT failing three times",
       [](Process& p, RunLedger& run, FakeCloud& cloud) {
         p.Live(run, 0);
         cloud.up = false;
         p.Live(run, 1);
         p.Live(run, 2);
         cloud.up = true;
         p.End(run, 2);
         cloud.manifest_refusals = 3;
         p.DrainAll();
       }},
      {"the init spooled with the first segment, drained while the run goes on",
       [](Process& p, RunLedger& run, FakeCloud&) {
         p.Spool(run, 0, /*with_init=*/true);
         p.Spool(run, 1);
         p.DrainAll();
         p.Live(run, 2);
         p.End(run, 2);
       }},
      {"SIGKILL while recording",
       [](Process& p, RunLedger& run, FakeCloud&) {
         for (int n = 0; n < 3; ++n) p.Live(run, n);
         p.Spool(run, 3);
       }},
      {"SIGKILL after a drained upload, before its file went",
       [](Process& p, RunLedger& run, FakeCloud&) {
         p.Spool(run, 0);
         p.Spool(run, 1);
         // Segment 0 is stored while its spool file stays behind, as when a process dies after the
         // upload but before the file is removed; the later drain must not list it twice.
         const auto seg = SegmentBytes(Ts(0));
         (void)p.uploader.StoreSegment(run, "p", SegmentUpload{"s", Ts(0), Ts(1), seg, true},
                                       p.never);
       }},
      {"SIGKILL in an outage, restarted with the spool switched off",
       [](Process& p, RunLedger& run, FakeCloud& cloud) {
         p.Live(run, 0);
         cloud.up = false;
         p.Live(run, 1);
         p.Live(run, 2);
         cloud.up = true;
         // A second process over the same directory, with its spool off, drains what the first one
         // spooled while that one is still alive.
         Process off(p.dir, cloud, /*spool_on=*/false);
         off.DrainAll();
       }},
      {"a second run after a restart, the first still spooled",
       [](Process& p, RunLedger& run, FakeCloud& cloud) {
         p.Live(run, 0);
         p.Spool(run, 1);
         Process next(p.dir, cloud);
         // A run one hour later, while the first run's spooled segment, left by the earlier
         // process, is still waiting.
         auto second = next.Start(kRun + 3'600'000);
         next.Live(*second, 0);
         next.DrainAll();
         next.Live(*second, 1);
         next.End(*second, 1);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty directory and an empty store.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    cloud_ = FakeCloud{};
    {
      Process p(dir_.path(), cloud_);
      c.script(p, *p.Start(), cloud_);
    }
    Settle();
    std::set<int64_t> runs;
    // The run is read from key characters 4 to 16: after "dev/" come the 13 digits of the run
    // start.
    for (const auto& [key, bytes] : cloud_.objects) runs.insert(std::stoll(key.substr(4, 13)));
    ASSERT_FALSE(runs.empty()) << c.name;
    for (const int64_t run : runs) {
      const auto m = cloud_.Manifest(run);
      ASSERT_TRUE(m) << c.name << ": run " << run;
      const std::vector<int64_t> stored = cloud_.Stored(run);
      EXPECT_EQ((*m)["segments"].get<std::vector<int64_t>>(), stored) << c.name << ": run " << run;
      ASSERT_TRUE((*m)["ended_ms"].is_number()) << c.name << ": run " << run;
      // Every run must end no earlier than the end of its last stored segment.
      EXPECT_GE((*m)["ended_ms"].get<int64_t>(), stored.back() + kPeriodMs)
          << c.name << ": ends after its last segment";
    }
    // After settling, no journal and no spooled segment may remain in the directory.
    EXPECT_FALSE(DirHolds(".journal")) << c.name << ": a settled run leaves nothing";
    EXPECT_FALSE(DirHolds(".seg")) << c.name;
  }
}

TEST_F(SpoolDrainTest, ARunsJournalStaysUntilItsFinalManifestIsStored) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  p.Live(*run, 0);
  p.Spool(*run, 1);
  p.End(*run, 1);
  // Every final manifest PUT fails, so the drain stores the spooled segment but must keep the
  // journal and report kFailed.
  cloud_.manifest_refusals = 100;
  EXPECT_EQ(p.DrainAll(), SpoolDrain::Step::kFailed);
  EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(1)), SegmentBytes(Ts(1))));
  EXPECT_TRUE(DirHolds(".journal")) << "the final manifest is not stored yet";
  cloud_.manifest_refusals = 0;
  EXPECT_EQ(p.DrainAll(), SpoolDrain::Step::kIdle);
  EXPECT_FALSE(DirHolds(".journal"));
  EXPECT_EQ((*cloud_.Manifest(kRun))["segments"], nlohmann::json({Ts(0), Ts(1)}));
}

TEST_F(SpoolDrainTest, RewritesTheManifestAfterTheFirstEveryFourthAndTheLast) {
  {
    Process earlier(dir_.path(), cloud_);
    auto run = earlier.Start();
    // Ten segments are spooled and the run never ends, so the later process finishes them from
    // what the earlier one left.
    for (int n = 0; n < 10; ++n) earlier.Spool(*run, n);
  }
  std::vector<size_t> listed;
  UploadEnv env = cloud_.Env();
  Process later(dir_.path(), cloud_);
  later.env.put_manifest = [&](const std::string& url, std::string_view body) {
    listed.push_back(nlohmann::json::parse(body)["segments"].size());
    return env.put_manifest(url, body);
  };
  EXPECT_EQ(later.DrainAll(), SpoolDrain::Step::kIdle);
  // Manifest sizes written: after the 1st, 5th and 9th drained segment, then the 10th as the last.
  EXPECT_EQ(listed, (std::vector<size_t>{1, 5, 9, 10}));
}

TEST_F(SpoolDrainTest, ARunWhoseJournalWasLostIsUploadedButItsManifestLeftAlone) {
  {
    Process earlier(dir_.path(), cloud_);
    auto run = earlier.Start();
    earlier.Spool(*run, 1);
  }
  // Without its journal the run's segment is still uploaded, but no manifest is written and the
  // directory ends up empty.
  fs::remove(dir_.path() + "/" + JournalFileName(kRun));
  Process later(dir_.path(), cloud_);
  EXPECT_EQ(later.DrainAll(), SpoolDrain::Step::kIdle);
  EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(1)), SegmentBytes(Ts(1))));
  EXPECT_TRUE(cloud_.manifests.empty()) << "a list of one would hide what was listed before";
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SpoolDrainTest, ADamagedSegmentIsDroppedATransientReadErrorKeepsIt) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  p.Spool(*run, 0);
  p.Spool(*run, 1);
  p.Spool(*run, 2);
  const auto path = [&](int n) {
    return dir_.path() + "/" + SpoolFileName({Ts(n), kRun, SpoolKind::kMedia});
  };
  // Cutting 7 bytes makes the file size disagree with its header, which marks the file as damaged.
  fs::resize_file(path(0), fs::file_size(path(0)) - 7);
  // Unreadable for now (a directory cannot be read as a file: EISDIR).
  const std::string moved = path(1) + ".away";
  fs::rename(path(1), moved);
  fs::create_directory(path(1));
  p.End(*run, 2);
  // A few passes let the drain deal with every file once while segment 1 cannot be read.
  for (int i = 0; i < 5; ++i) (void)p.drain->DrainOnce();
  EXPECT_FALSE(fs::exists(path(0))) << "damaged: removed";
  EXPECT_TRUE(fs::exists(path(1))) << "a read error is no damage";
  EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(2)), SegmentBytes(Ts(2))))
      << "the others go ahead";
  fs::remove(path(1));
  fs::rename(moved, path(1));
  // Moving the clock a minute on ends the pause that segment 1's failure started.
  cloud_.steady_ms += 60'000;
  EXPECT_EQ(p.DrainAll(), SpoolDrain::Step::kIdle);
  // Segment 0 was dropped, so the manifest lists only the two segments that were stored.
  EXPECT_EQ((*cloud_.Manifest(kRun))["segments"], nlohmann::json({Ts(1), Ts(2)}));
}

TEST_F(SpoolDrainTest, ASegmentThatKeepsFailingAloneIsSetAside) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  for (int n = 0; n < 8; ++n) p.Spool(*run, n);
  p.End(*run, 7);
  UploadEnv env = cloud_.Env();
  // Only Ts(0)'s upload is refused with a 400, so it fails while the other seven are stored.
  p.env.put = [&](const std::string& url, std::span<const uint8_t> body, std::string_view type,
                  const StopSignal& cancel) {
    if (url.find("/" + std::to_string(Ts(0)) + "?") != std::string::npos) {
      return Status(Error("s3 put 400: bad"));
    }
    return env.put(url, body, type, cancel);
  };
  // The background task's pace: a second or two between passes.
  for (int i = 0; i < 200 && p.spool->Summary().segments > 0; ++i) {
    (void)p.drain->DrainOnce();
    cloud_.steady_ms += 2000;
  }
  EXPECT_EQ(p.spool->Summary().segments, 0);
  EXPECT_TRUE(
      fs::exists(dir_.path() + "/aside/" + SpoolFileName({Ts(0), kRun, SpoolKind::kMedia})));
  EXPECT_EQ(p.DrainAll(), SpoolDrain::Step::kIdle);
  const auto listed = (*cloud_.Manifest(kRun))["segments"].get<std::vector<int64_t>>();
  // Seven of eight are listed, starting at Ts(1), because the set-aside segment was never stored.
  EXPECT_EQ(listed.size(), 7u);
  EXPECT_EQ(listed.front(), Ts(1));
  EXPECT_FALSE(DirHolds(".journal"));
}

TEST_F(SpoolDrainTest, AnOutageSetsNothingAside) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  for (int n = 0; n < 3; ++n) p.Spool(*run, n);
  cloud_.up = false;
  // Thirty passes, thirty seconds apart, all of them failing: no segment is stored, so no failure
  // counts as failing alone.
  for (int i = 0; i < 30; ++i) {
    (void)p.drain->DrainOnce();
    cloud_.steady_ms += 30'000;
  }
  EXPECT_EQ(p.spool->Summary().segments, 3);
  EXPECT_FALSE(fs::exists(dir_.path() + "/aside"));
}

TEST_F(SpoolDrainTest, TheJournalGrowsByAFewBytesPerUpload) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  ASSERT_TRUE(run->has_journal());
  constexpr int kUploads = 1000;
  for (int n = 0; n < kUploads; ++n) p.Live(*run, n);
  // Nothing was spooled: all the card saw is the journal, appended to.
  uint64_t on_card = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.is_regular_file()) on_card += e.file_size();
  }
  const uint64_t written = run->journal_bytes();
  // With nothing spooled, the only bytes on disk are the journal's.
  EXPECT_EQ(on_card, written);
  const double per_upload = static_cast<double>(written) / kUploads;
  RecordProperty("journal_bytes_per_upload", std::to_string(per_upload));
  // A thousand uploads may grow the journal by at most 32 bytes each on average.
  EXPECT_LE(per_upload, 32.0);
  p.End(*run, kUploads - 1);
  (void)p.DrainAll();
  EXPECT_FALSE(DirHolds(".journal"));
}

TEST_F(SpoolDrainTest, NothingIsDrainedWithoutAPresignURL) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  p.Spool(*run, 0);
  // A drain whose presign URL is empty reports kFailed and makes no PUT attempt.
  SpoolDrain drain([&p] { return p.spool.get(); }, p.ledgers, p.env, [] { return std::string(); },
                   nullptr);
  EXPECT_EQ(drain.DrainOnce(), SpoolDrain::Step::kFailed);
  EXPECT_EQ(cloud_.media_puts, 0);
}

TEST_F(SpoolDrainTest, TheTaskWaitsForTheLiveUploadsThenDrainsUntilStopped) {
  Process p(dir_.path(), cloud_);
  auto run = p.Start();
  for (int n = 0; n < 3; ++n) p.Spool(*run, n);
  StopSignal stop;
  std::atomic<int> asked{0};
  std::atomic<bool> live_busy{true};
  SpoolDrainPacing pacing;
  // Counts the questions and reports the live uploads busy until the flag is cleared; the test
  // waits for three questions before checking that nothing was drained.
  pacing.live_idle = [&] {
    ++asked;
    return !live_busy.load();
  };
  // Short pacing so the task loops quickly in the test.
  pacing.poll = std::chrono::milliseconds(1);
  pacing.first_backoff = std::chrono::milliseconds(1);
  std::thread task([&] { RunSpoolDrain(stop, *p.drain, pacing); });
  while (asked.load() < 3) std::this_thread::yield();
  EXPECT_EQ(p.spool->Summary().segments, 3) << "live segments go first";
  live_busy = false;
  while (p.spool->Summary().segments > 0) std::this_thread::yield();
  // Stop is given only after the spool is empty; join returns because RunSpoolDrain returns on
  // stop.
  stop.Stop();
  task.join();
  EXPECT_EQ(cloud_.objects.size(), 3u);
}

}  // namespace
}  // namespace qb
