// The supervisor, real runs, the simulated camera and the local cloud in this
// process: recording is switched off and on again through the settings file
// and a configuration reload, as the API's settings update does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/wiring.h"
#include "local_cloud.h"
#include "recording/recording_run.h"
#include "recording/recording_supervisor.h"
#include "scoped_env.h"
#include "vdo/vdo_sim_config.h"

namespace qb::testing {
namespace {

using nlohmann::json;
constexpr auto kWait = std::chrono::seconds(30);

// What the runs started by the supervisor did, for the test thread to await.
class RunLog {
 public:
  int Started() {
    std::lock_guard lock(mu_);
    manifests_.emplace_back();
    ended_.push_back(false);
    return static_cast<int>(manifests_.size()) - 1;
  }
  void Manifest(int run, std::string body) {
    std::lock_guard lock(mu_);
    manifests_[run].push_back(std::move(body));
    cv_.notify_all();
  }
  void Ended(int run) {
    std::lock_guard lock(mu_);
    ended_[run] = true;
    cv_.notify_all();
  }
  bool WaitForManifest(int run) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<int>(manifests_.size()) > run && !manifests_[run].empty();
    });
  }
  bool WaitForEnd(int run) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait,
                        [&] { return static_cast<int>(ended_.size()) > run && ended_[run]; });
  }
  json LastManifest(int run) {
    std::lock_guard lock(mu_);
    return json::parse(manifests_.at(run).back());
  }
  size_t runs() {
    std::lock_guard lock(mu_);
    return manifests_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> manifests_;
  std::vector<bool> ended_;
};

TEST(RecordingReload, DisablingAndEnablingThroughTheSettingsFileStopsAndStartsRuns) {
  LocalCloud cloud;
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  // Set before the supervisor's thread starts reading the environment.
  ScopedEnv data_dir("QUILLBOX_DATA_DIR", data.path());
  ScopedEnv mac("DEVICE_MAC", "ACCC8E0A1B2C");
  ScopedEnv no_env_url("PRESIGN_URL", std::nullopt);
  vdosim::Config camera = vdosim::ConfigFromEnvironment();
  camera.realtime = false;
  vdosim::SetConfig(camera);

  WriteSettings(data.path(), true, 2, cloud.presign_url());
  PublishedConfig published;
  published.Reload();

  RunLog runs;
  RecordingSupervisorDeps deps = ProductionRecordingSupervisorDeps(published);
  deps.interval = std::chrono::milliseconds(20);
  deps.start_run = [&runs, &published](std::shared_ptr<StopSignal> stop,
                                       std::shared_ptr<StopSignal> done, int seconds,
                                       const std::string& url) {
    const int index = runs.Started();
    std::thread([&runs, &published, index, stop, done, seconds, url] {
      RecordingEnv env = ProductionRecordingEnv(published);
      env.put_manifest = [&runs, index, put = env.put_manifest](const std::string& u,
                                                                std::string_view body) {
        Status st = put(u, body);
        if (st) runs.Manifest(index, std::string(body));
        return st;
      };
      RecordRun(*stop, seconds, url, env);
      runs.Ended(index);
      done->Stop();
    }).detach();
  };
  RecordingSupervisor supervisor(deps);
  StopSignal loop_stop;
  std::thread loop([&] { supervisor.Run(loop_stop); });

  ASSERT_TRUE(runs.WaitForManifest(0));
  EXPECT_TRUE(supervisor.Running());

  WriteSettings(data.path(), false, 2, cloud.presign_url());
  published.Reload();
  ASSERT_TRUE(runs.WaitForEnd(0));
  EXPECT_FALSE(supervisor.Running());
  // The final manifest has its end time and lists every stored segment.
  const json first = runs.LastManifest(0);
  EXPECT_TRUE(first["ended_ms"].is_number_integer());
  auto stored = StoredRuns(cloud, "dev-camera");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(first["segments"].get<std::vector<int64_t>>(), stored[0].segments);
  EXPECT_EQ(first["segment_seconds"], 2);

  // Switched on again with another segment length: a new run in a new folder.
  WriteSettings(data.path(), true, 3, cloud.presign_url());
  published.Reload();
  ASSERT_TRUE(runs.WaitForManifest(1));
  const json second = runs.LastManifest(1);
  EXPECT_EQ(second["segment_seconds"], 3);
  EXPECT_GT(second["run_start_ms"].get<int64_t>(), first["run_start_ms"].get<int64_t>());

  // Clearing the URL stops it too; then the loop ends and no run is left.
  WriteSettings(data.path(), true, 3, "");
  published.Reload();
  ASSERT_TRUE(runs.WaitForEnd(1));
  EXPECT_FALSE(supervisor.Running());
  loop_stop.Stop();
  loop.join();
  EXPECT_EQ(runs.runs(), 2u);
  stored = StoredRuns(cloud, "dev-camera");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(runs.LastManifest(1)["ended_ms"].is_number_integer());
}

}  // namespace
}  // namespace qb::testing
