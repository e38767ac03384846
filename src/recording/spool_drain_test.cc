#include "recording/spool_drain.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRun = 1'765'880'400'000;
constexpr int64_t kPeriodMs = 10'000;
constexpr char kDevice[] = "0a1b2c3d4e5f";

int64_t Ts(int n) { return kRun + n * kPeriodMs; }

std::vector<uint8_t> SegmentBytes(int64_t ts) {
  std::vector<uint8_t> v(300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(ts + static_cast<int64_t>(i));
  return v;
}
const std::vector<uint8_t> kInitBytes(40, 0x11);

// A store behind a presign service that hands out one URL per object.
struct FakeCloud {
  bool up = true;
  std::map<std::string, std::vector<uint8_t>> objects;  // by URL path
  std::vector<std::string> manifests;
  int puts = 0;

  static std::string URL(const std::string& key) { return "https://s3.test/" + key + "?sig=x"; }

  SpoolDrainEnv Env() {
    SpoolDrainEnv env;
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
    env.put = [this](const std::string& url, std::span<const uint8_t> body, std::string_view) {
      ++puts;
      if (!up) return Status(Error("s3 put: connection refused"));
      objects[url] = {body.begin(), body.end()};
      return Ok();
    };
    env.put_manifest = [this](const std::string&, std::string_view body) {
      if (!up) return Status(Error("s3 put: connection refused"));
      manifests.emplace_back(body);
      return Ok();
    };
    env.presign_url = [] { return std::string("https://presign.test/p?token=T"); };
    return env;
  }

  bool Holds(int64_t run, const std::string& name, const std::vector<uint8_t>& bytes) const {
    auto it = objects.find(URL("dev/" + std::to_string(run) + "/" + name));
    return it != objects.end() && it->second == bytes;
  }
};

// The manifest's "segments" and "ended_ms" members, as text.
std::string Listed(const std::string& manifest) {
  const size_t at = manifest.find("\"segments\":");
  return manifest.substr(at + 11, manifest.find(']', at) - at - 10);
}
std::string Ended(const std::string& manifest) {
  const size_t at = manifest.find("\"ended_ms\":") + 11;
  return manifest.substr(at, manifest.find(',', at) - at);
}

class SpoolDrainTest : public ::testing::Test {
 protected:
  // One process: a spool over the directory, its book and drain.
  struct Process {
    std::unique_ptr<Spool> spool;
    std::unique_ptr<SpoolRunBook> book;
    std::unique_ptr<SpoolDrain> drain;
  };
  Process Start() {
    Process p;
    p.spool = Spool::Open({dir_.path(), int64_t{64} << 20, [this] { return now_ms_; }, nullptr});
    p.book = std::make_unique<SpoolRunBook>(*p.spool, [this] { return now_ms_; });
    p.drain = std::make_unique<SpoolDrain>(*p.spool, *p.book, cloud_.Env());
    return p;
  }
  // Drains until the spool is idle or a step fails; returns the last step.
  static SpoolDrain::Step DrainAll(Process& p) {
    for (;;) {
      const SpoolDrain::Step step = p.drain->DrainOldest();
      if (step != SpoolDrain::Step::kProgress) return step;
    }
  }

  testing::TempDir dir_;
  int64_t now_ms_ = kRun;
  FakeCloud cloud_;
};

TEST_F(SpoolDrainTest, AnOutageIsUploadedOnceTheStoreIsBackAndListedInOrder) {
  Process p = Start();
  p.book->StartRun(kRun, kDevice, 10);
  p.book->SegmentUploaded(kRun, Ts(0));  // live, before the outage
  cloud_.up = false;
  // The init segment had never been uploaded: it is spooled with the first.
  ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(1), SegmentBytes(Ts(1)), kInitBytes).ok());
  ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(2), SegmentBytes(Ts(2)), std::nullopt).ok());
  EXPECT_EQ(DrainAll(p), SpoolDrain::Step::kFailed);
  EXPECT_EQ(p.spool->Summary().segments, 3) << "a failed drain keeps everything";
  cloud_.up = true;
  p.book->SegmentUploaded(kRun, Ts(3));  // live again, while the drain catches up
  EXPECT_EQ(DrainAll(p), SpoolDrain::Step::kIdle);
  EXPECT_TRUE(cloud_.Holds(kRun, "init.mp4", kInitBytes));
  for (const int n : {1, 2})
    EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(n)), SegmentBytes(Ts(n)))) << n;
  EXPECT_EQ(p.spool->Summary().segments, 0);
  ASSERT_FALSE(cloud_.manifests.empty());
  const std::string last = cloud_.manifests.back();
  EXPECT_EQ(Listed(last), "[1765880400000,1765880410000,1765880420000,1765880430000]");
  EXPECT_NE(last.find("\"init\":\"dev/1765880400000/init.mp4\""), std::string::npos);
  EXPECT_EQ(Ended(last), "null") << "the run is still recording";
  EXPECT_EQ(p.spool->RunStates(), std::vector<int64_t>{kRun}) << "kept while the run records";
  p.book->EndRun(kRun, kRun + 45'000);
  EXPECT_TRUE(p.spool->RunStates().empty());
}

TEST_F(SpoolDrainTest, ALaterProcessFinishesTheRunsOfAnEarlierOne) {
  const struct {
    const char* name;
    std::optional<int64_t> ended_ms;  // a stop by signal ends the run; a kill does not
    std::string want_ended;
  } cases[] = {
      {"killed", std::nullopt, "null"},
      {"stopped by a signal", kRun + 25'000, "1765880425000"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    cloud_ = FakeCloud{};
    {
      Process earlier = Start();
      earlier.book->StartRun(kRun, kDevice, 10);
      earlier.book->InitUploaded(kRun, "dev/1765880400000/init.mp4");
      earlier.book->SegmentUploaded(kRun, Ts(0));
      ASSERT_TRUE(earlier.book->SpoolSegment(kRun, Ts(1), SegmentBytes(Ts(1)), std::nullopt).ok());
      ASSERT_TRUE(earlier.book->SpoolSegment(kRun, Ts(2), SegmentBytes(Ts(2)), std::nullopt).ok());
      if (c.ended_ms) earlier.book->EndRun(kRun, *c.ended_ms);
    }
    Process later = Start();
    EXPECT_EQ(DrainAll(later), SpoolDrain::Step::kIdle) << c.name;
    EXPECT_EQ(cloud_.puts, 2) << c.name << ": the init segment was uploaded before";
    ASSERT_FALSE(cloud_.manifests.empty()) << c.name;
    EXPECT_EQ(Listed(cloud_.manifests.back()), "[1765880400000,1765880410000,1765880420000]")
        << c.name;
    EXPECT_EQ(Ended(cloud_.manifests.back()), c.want_ended) << c.name;
    EXPECT_TRUE(later.spool->RunStates().empty()) << c.name;
    EXPECT_TRUE(fs::is_empty(dir_.path())) << c.name;
  }
}

TEST_F(SpoolDrainTest, ASegmentUploadedBeforeAKillIsNotUploadedOrListedTwice) {
  {
    Process earlier = Start();
    earlier.book->StartRun(kRun, kDevice, 10);
    ASSERT_TRUE(earlier.book->SpoolSegment(kRun, Ts(0), SegmentBytes(Ts(0)), std::nullopt).ok());
    // The drain uploaded and listed it; the process died before the deletion.
    earlier.book->SegmentUploaded(kRun, Ts(0));
  }
  Process later = Start();
  EXPECT_EQ(DrainAll(later), SpoolDrain::Step::kIdle);
  EXPECT_EQ(cloud_.puts, 0);
  ASSERT_EQ(cloud_.manifests.size(), 1u) << "the earlier run's final manifest";
  EXPECT_EQ(Listed(cloud_.manifests.back()), "[1765880400000]");
}

TEST_F(SpoolDrainTest, RewritesTheManifestAfterTheFirstEveryFourthAndTheLast) {
  {
    Process earlier = Start();
    earlier.book->StartRun(kRun, kDevice, 10);
    for (int n = 0; n < 10; ++n) {
      ASSERT_TRUE(earlier.book->SpoolSegment(kRun, Ts(n), SegmentBytes(Ts(n)), std::nullopt).ok());
    }
  }
  Process later = Start();
  EXPECT_EQ(DrainAll(later), SpoolDrain::Step::kIdle);
  std::vector<size_t> listed;
  for (const auto& m : cloud_.manifests) {
    const std::string l = Listed(m);
    listed.push_back(static_cast<size_t>(std::count(l.begin(), l.end(), ',')) + 1);
  }
  EXPECT_EQ(listed, (std::vector<size_t>{1, 5, 9, 10}));
}

TEST_F(SpoolDrainTest, ARunWhoseStateWasLostIsUploadedButItsManifestLeftAlone) {
  {
    Process earlier = Start();
    earlier.book->StartRun(kRun, kDevice, 10);
    ASSERT_TRUE(earlier.book->SpoolSegment(kRun, Ts(1), SegmentBytes(Ts(1)), std::nullopt).ok());
  }
  fs::remove(dir_.path() + "/run-0001765880400000.state");
  Process later = Start();
  EXPECT_EQ(DrainAll(later), SpoolDrain::Step::kIdle);
  EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(1)), SegmentBytes(Ts(1))));
  EXPECT_TRUE(cloud_.manifests.empty()) << "a list of one would hide what was listed before";
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SpoolDrainTest, ADamagedSegmentIsDroppedNeverUploaded) {
  Process p = Start();
  p.book->StartRun(kRun, kDevice, 10);
  ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(0), SegmentBytes(Ts(0)), std::nullopt).ok());
  ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(1), SegmentBytes(Ts(1)), std::nullopt).ok());
  const std::string path = dir_.path() + "/" + SpoolFileName({Ts(0), kRun, SpoolKind::kMedia});
  fs::resize_file(path, fs::file_size(path) - 7);
  EXPECT_EQ(DrainAll(p), SpoolDrain::Step::kIdle);
  EXPECT_EQ(cloud_.puts, 1);
  EXPECT_TRUE(cloud_.Holds(kRun, std::to_string(Ts(1)), SegmentBytes(Ts(1))));
  EXPECT_EQ(Listed(cloud_.manifests.back()), "[1765880410000]");
}

TEST_F(SpoolDrainTest, NothingIsDrainedWithoutAPresignURL) {
  Process p = Start();
  p.book->StartRun(kRun, kDevice, 10);
  ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(0), SegmentBytes(Ts(0)), std::nullopt).ok());
  SpoolDrainEnv env = cloud_.Env();
  env.presign_url = [] { return std::string(); };
  SpoolDrain drain(*p.spool, *p.book, env);
  EXPECT_EQ(drain.DrainOldest(), SpoolDrain::Step::kFailed);
  EXPECT_EQ(cloud_.puts, 0);
}

TEST_F(SpoolDrainTest, TheTaskWaitsForTheLiveUploadsThenDrainsUntilStopped) {
  Process p = Start();
  p.book->StartRun(kRun, kDevice, 10);
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(p.book->SpoolSegment(kRun, Ts(n), SegmentBytes(Ts(n)), std::nullopt).ok());
  }
  StopSignal stop;
  std::atomic<int> asked{0};
  std::atomic<bool> live_busy{true};
  SpoolDrainPacing pacing;
  pacing.live_idle = [&] {
    ++asked;
    return !live_busy.load();
  };
  pacing.poll = std::chrono::milliseconds(1);
  pacing.first_backoff = std::chrono::milliseconds(1);
  std::thread task([&] { RunSpoolDrain(stop, *p.drain, pacing); });
  while (asked.load() < 3) std::this_thread::yield();
  EXPECT_EQ(p.spool->Summary().segments, 3) << "live segments go first";
  live_busy = false;
  while (p.spool->Summary().segments > 0) std::this_thread::yield();
  stop.Stop();
  task.join();
  EXPECT_EQ(cloud_.objects.size(), 3u);
}

}  // namespace
}  // namespace qb
