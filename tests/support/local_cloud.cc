/*
 * Starts the local cloud launcher as a child node process, takes the store URL, objects folder and
 * presign URL from its ready line, and offers helpers for checking what a recording left behind.
 * The constructor must reach ready() before FailPuts and HealPuts are useful, since both send
 * admin requests to store_url_. Stored objects are read back from the filesystem: StoredRuns lists
 * run folders and segment timestamps, and SegmentSamples narrows a byte range moof → traf → trun
 * with FindBox at each step. ProbeFrames, QuillboxEnv and WriteSettings prepare and check the
 * recorder under test.
 */
#include "local_cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

// Returns the value of a " key=value" token up to the next space or the end of the line, or ""
// when absent; the leading space stops a key from matching the tail of a longer key. Example: line
// "cloud: ready store=s1 objects=/o", key "objects": start = at + 7 + 2 skips " objects=", no
// later space is found, so the substring runs to the end and gives "/o".
std::string Field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Big-endian 32-bit read; the caller must keep at + 4 within the vector. Bytes 00 00 00 18 give
// 24.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The payload range [begin, end) of the first box of `type` within [begin, end).
std::optional<std::pair<size_t, size_t>> FindBox(const std::vector<uint8_t>& b, size_t begin,
                                                 size_t end, const char* type) {
  // Each box starts with a 4-byte size that includes its 8-byte header, then a 4-byte type; the
  // walk stops once no full header fits.
  while (begin + 8 <= end) {
    const size_t size = U32(b, begin);
    // A size below 8 (including the 0 and 1 forms) or one that runs past `end` ends the search, so
    // a malformed box neither loops forever nor reads out of range.
    if (size < 8 || begin + size > end) return std::nullopt;
    if (std::equal(type, type + 4, b.begin() + static_cast<std::ptrdiff_t>(begin) + 4)) {
      // The payload follows the 8-byte header: a box at 100 with size 40 gives [108, 140).
      return std::make_pair(begin + 8, begin + size);
    }
    begin += size;
  }
  return std::nullopt;
}

}  // namespace

// Both node_modules folders must exist; an early return leaves proc_ null and ready_ false, so
// output() and the destructor skip the process.
LocalCloud::LocalCloud(std::vector<std::string> extra_args) {
  const std::string cloud_dir = std::string(QUILLBOX_SOURCE_DIR) + "/dev/cloud";
  if (!fs::exists(cloud_dir + "/node_modules") ||
      !fs::exists(std::string(QUILLBOX_SOURCE_DIR) + "/cloud/node_modules")) {
    ADD_FAILURE() << "cloud/ or dev/cloud/ has no node_modules: run scripts/cloud-modules.sh "
                     "(make test does)";
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/env", "node", cloud_dir + "/start.js", "--data",
                                   dir_.path()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc_ = std::make_unique<ChildProcess>(argv);
  const auto line = proc_->WaitForLine("cloud: ready", std::chrono::seconds(30));
  if (!line) {
    ADD_FAILURE() << "local cloud did not start:\n" << output();
    return;
  }
  store_url_ = Field(*line, "store");
  objects_ = Field(*line, "objects");
  // The presign URL is read from the file the ready line names, and trailing whitespace such as a
  // final newline is trimmed.
  presign_url_ = ReadText(Field(*line, "presign_url_file"));
  while (!presign_url_.empty() && std::isspace(static_cast<unsigned char>(presign_url_.back()))) {
    presign_url_.pop_back();
  }
  ready_ = !store_url_.empty() && !presign_url_.empty();
}

// Only SIGTERM is sent, followed by a wait of up to 10 s.
LocalCloud::~LocalCloud() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    proc_->Wait(std::chrono::seconds(10));
  }
}

// Takes everything after the first "token=" to the end of the URL; "" when it is absent.
std::string LocalCloud::token() const {
  const auto at = presign_url_.find("token=");
  return at == std::string::npos ? "" : presign_url_.substr(at + 6);
}

// The ASSERTs fail the current test and return from this function when the store does not answer
// or does not answer 200.
void LocalCloud::FailPuts(const std::string& pattern, int count, int status) {
  httplib::Client client(store_url_);
  const nlohmann::json body = {{"pattern", pattern}, {"count", count}, {"status", status}};
  auto res = client.Post("/_admin/fail-put", body.dump(), "application/json");
  ASSERT_TRUE(res) << "admin request failed";
  ASSERT_EQ(res->status, 200) << res->body;
}

void LocalCloud::HealPuts() {
  httplib::Client client(store_url_);
  auto res = client.Delete("/_admin/fail-put");
  ASSERT_TRUE(res) << "admin request failed";
  ASSERT_EQ(res->status, 200) << res->body;
}

// Every entry under the device folder is taken as a run folder named by its start in milliseconds;
// std::stoll throws on a name that does not start with a number. Only .m4s objects count as
// segments, and both lists are sorted numerically.
std::vector<StoredRun> StoredRuns(const LocalCloud& cloud, const std::string& device) {
  std::vector<StoredRun> runs;
  const fs::path dir = cloud.objects() / device;
  if (!fs::exists(dir)) return runs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    StoredRun run;
    run.dir = entry.path();
    run.run_start_ms = std::stoll(entry.path().filename().string());
    for (const auto& obj : fs::directory_iterator(entry.path())) {
      if (obj.path().extension() == ".m4s") run.segments.push_back(std::stoll(obj.path().stem()));
    }
    std::sort(run.segments.begin(), run.segments.end());
    runs.push_back(std::move(run));
  }
  std::sort(runs.begin(), runs.end(),
            [](const StoredRun& a, const StoredRun& b) { return a.run_start_ms < b.run_start_ms; });
  return runs;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<TrunSample> SegmentSamples(const std::vector<uint8_t>& seg) {
  std::vector<TrunSample> samples;
  const auto moof = FindBox(seg, 0, seg.size(), "moof");
  if (!moof) return samples;
  const auto traf = FindBox(seg, moof->first, moof->second, "traf");
  if (!traf) return samples;
  const auto trun = FindBox(seg, traf->first, traf->second, "trun");
  if (!trun || trun->second - trun->first < 12) return samples;
  // version/flags, sample_count, data_offset, then 16 bytes per sample
  const uint32_t count = U32(seg, trun->first + 4);
  size_t at = trun->first + 12;
  // Duration is read at +0 and flags at +8 of each 16-byte entry. The loop ends at the stated
  // count or at the box end, whichever comes first: a 40-byte payload holds 12 + 16 = 28 bytes for
  // one sample, and the second would need 44, so it yields one sample even if count says 3.
  for (uint32_t i = 0; i < count && at + 16 <= trun->second; ++i, at += 16) {
    samples.push_back({U32(seg, at), U32(seg, at + 8)});
  }
  return samples;
}

// ok requires ffprobe to exit with status 0 within 120 s; frames stays -1 when it prints nothing.
ProbeResult ProbeFrames(const fs::path& file) {
  ChildProcess probe({"/usr/bin/env", "ffprobe", "-v", "error", "-count_frames", "-select_streams",
                      "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                      file.string()});
  ProbeResult r;
  const auto status = probe.Wait(std::chrono::seconds(120));
  r.errors = probe.StderrText();
  const std::string out = probe.StdoutText();
  r.ok = status && *status == 0;
  if (r.ok && !out.empty()) r.frames = std::stoll(out);
  return r;
}

// Each call asks FreeTcpPort for a new port for API_PORT.
std::map<std::string, std::optional<std::string>> QuillboxEnv(const std::string& data_dir) {
  return {
      {"QUILLBOX_DATA_DIR", data_dir},      {"API_PORT", std::to_string(FreeTcpPort())},
      {"DEVICE_MAC", "ACCC8E0A1B2C"},       {"PRESIGN_URL", std::nullopt},
      {"YOUTUBE_STREAM_KEY", std::nullopt}, {"VDO_SIM_REALTIME", "0"},
      {"VDO_SIM_H264", std::nullopt},
  };
}

// The settings are written to a temporary file and renamed over config.json, so a reader sees
// either the old file or the complete new one; the temporary ofstream at 295 is closed at the end
// of that statement, before the rename. spool_enabled appears only when `spool` is set.
void WriteSettings(const std::string& data_dir, bool enabled, int segment_seconds,
                   const std::string& presign_url, bool spool) {
  nlohmann::json settings = {
      {"enabled", enabled}, {"segment_seconds", segment_seconds}, {"presign_url", presign_url}};
  if (spool) settings["spool_enabled"] = true;
  const fs::path tmp = fs::path(data_dir) / "config.json.test";
  std::ofstream(tmp) << settings.dump(2);
  fs::rename(tmp, fs::path(data_dir) / "config.json");
}

}  // namespace qb::testing
