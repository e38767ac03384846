// Test helpers for recording against the local cloud (dev/cloud): the
// launcher as a child process, the objects it stored, and the fragmented-MP4
// facts a test checks in them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace qb::testing {

class LocalCloud {
 public:
  // Starts `node dev/cloud/start.js --data <temp dir> <extra_args...>` and
  // waits for its ready line. Fails the test (ADD_FAILURE) when it does not come.
  explicit LocalCloud(std::vector<std::string> extra_args = {});
  ~LocalCloud();

  bool ready() const { return ready_; }
  // The device's presign URL, token included (a secret towards logs).
  const std::string& presign_url() const { return presign_url_; }
  // The token alone.
  std::string token() const;
  const std::string& store_url() const { return store_url_; }
  // The bucket's folder: <bucket>/<device>/<run_start_ms>/<object>.
  const std::filesystem::path& objects() const { return objects_; }
  std::string output() const { return proc_ ? proc_->StdoutText() + proc_->StderrText() : ""; }

  // The store's fault switch: PUTs whose key matches `pattern` fail `count`
  // times with `status`.
  void FailPuts(const std::string& pattern, int count, int status = 500);
  // Drops the fault rule: every PUT is taken again.
  void HealPuts();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
  std::string presign_url_;
  std::string store_url_;
  std::filesystem::path objects_;
};

// One recording run's folder in the store.
struct StoredRun {
  std::filesystem::path dir;
  int64_t run_start_ms = 0;
  std::vector<int64_t> segments;  // timestamps of the stored .m4s objects, ascending
};
// Every run folder of `device`, oldest first.
std::vector<StoredRun> StoredRuns(const LocalCloud& cloud, const std::string& device);

std::vector<uint8_t> ReadFile(const std::filesystem::path& path);
std::string ReadText(const std::filesystem::path& path);

struct TrunSample {
  uint32_t duration;
  uint32_t flags;
};
// The samples of the media segment's moof/traf/trun, found by walking boxes.
std::vector<TrunSample> SegmentSamples(const std::vector<uint8_t>& segment);

struct ProbeResult {
  bool ok = false;
  int64_t frames = -1;
  std::string errors;  // ffprobe's standard error
};
// Decodes `file` fully with ffprobe and counts the video frames.
ProbeResult ProbeFrames(const std::filesystem::path& file);

// The quillbox binary with its settings in `data_dir` and a simulated camera
// that delivers frames as fast as they are fetched.
std::map<std::string, std::optional<std::string>> QuillboxEnv(const std::string& data_dir);
// Writes the settings file as an operator's settings update would; with
// `spool`, the spool is on (at its default size).
void WriteSettings(const std::string& data_dir, bool enabled, int segment_seconds,
                   const std::string& presign_url, bool spool = false);

}  // namespace qb::testing
