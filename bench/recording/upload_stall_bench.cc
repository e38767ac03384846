// How many frames the camera drops while a recording run is busy uploading.
//
// Runs one recording run in this process on the simulated camera in real-time
// mode (VDO_SIM_REALTIME unset), recording into the presign service given on
// the command line (run.sh starts the local cloud with a slowed store), until
// the given number of media segments has been uploaded. Uploads run on the
// run's upload task, beside the capture, so frames that fall due during an
// upload should be fetched on time; any that wait in the camera's buffer pool
// until it is full are dropped and counted here.
//
// usage: recording_upload_stall_bench <presign-url> <segments> <segment-seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/wiring.h"
#include "recording/recording_run.h"
#include "vdo/vdo_sim_stats.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <presign-url> <segments> <segment-seconds>\n", argv[0]);
    return 2;
  }
  const std::string presign_url = argv[1];
  const int wanted = std::atoi(argv[2]);
  if (wanted < 1) return 2;
  const int segment_seconds = std::atoi(argv[3]);
  qb::PublishedConfig published;
  published.Reload();

  qb::StopSignal stop;
  qb::RecordingEnv env = qb::ProductionRecordingEnv(published);
  int uploads = 0;
  std::chrono::steady_clock::duration busy{};
  // Taken when the wanted upload is done, before the run's closing work.
  vdosim::Stats stats;
  env.put = [&, put = env.put](const std::string& url, std::span<const uint8_t> body,
                               std::string_view content_type, const qb::StopSignal& cancel) {
    const auto start = std::chrono::steady_clock::now();
    qb::Status st = put(url, body, content_type, cancel);
    const bool segment = url.find("/init.mp4") == std::string::npos;
    if (segment) {
      busy += std::chrono::steady_clock::now() - start;
      if (st && ++uploads == wanted) {
        stats = vdosim::GetStats();
        stop.Stop();
      }
    }
    return st;
  };
  vdosim::ResetStats();
  qb::RecordRun(stop, segment_seconds, presign_url, env);

  const double seconds = std::chrono::duration<double>(busy).count();
  std::printf(
      "real-time camera, %d s segments: %llu frames dropped over %d uploads = %.1f "
      "frames per upload (mean upload %.2f s)\n",
      segment_seconds, static_cast<unsigned long long>(stats.frames_dropped), wanted,
      static_cast<double>(stats.frames_dropped) / wanted, seconds / uploads);
  return uploads >= wanted ? 0 : 1;
}
