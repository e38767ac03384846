#include "app/wiring.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "api/start_api.h"
#include "api/system_stats.h"
#include "app/remembered_run_file.h"
#include "capture/camera_feed.h"
#include "core/app_config.h"
#include "core/log_buffer.h"
#include "live/pusher.h"
#include "recording/recording_run.h"
#include "recording/upload_client.h"

namespace qb {
namespace {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#ifndef QUILLBOX_BUILD_TIME_MS
#define QUILLBOX_BUILD_TIME_MS 0LL
#endif
constexpr int64_t kBuildTimeMs = QUILLBOX_BUILD_TIME_MS;

// Tests only: QUILLBOX_WALL_CLOCK_UNSET_FOR_TESTING_S=<seconds> makes the
// recording's wall clock read as an unset one (1970 plus the time since the
// process started) for that long after the start, then the real one.
int64_t RecordingWallClockMs() {
  static const auto kStarted = std::chrono::steady_clock::now();
  static const long long kUnsetForMs = [] {
    const std::string s = GetEnv("QUILLBOX_WALL_CLOCK_UNSET_FOR_TESTING_S", "");
    return s.empty() ? 0LL : std::atoll(s.c_str()) * 1000;
  }();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - kStarted)
                         .count();
  return since < kUnsetForMs ? since : WallClockMs();
}

constexpr std::string_view kRecordingLogPrefix = "recording: ";
constexpr std::string_view kLivePushLogPrefix = "youtube: ";

// QUILLBOX_UPLOAD_QUEUE_MB: a whole number of MiB from 1 to 4096; anything
// else keeps the default.
int64_t UploadQueueBytes() {
  const std::string mb = GetEnv("QUILLBOX_UPLOAD_QUEUE_MB", "");
  char* end = nullptr;
  const long long value = std::strtoll(mb.c_str(), &end, 10);
  if (mb.empty() || *end != '\0' || value < 1 || value > 4096) {
    return RecordingEnv{}.upload_queue_bytes;
  }
  return static_cast<int64_t>(value) << 20;
}

// A supervisor's pause: its interval, cut short by newer settings. The
// process never gives its supervisors' stop, so it is looked at only when
// the pause ends.
auto SettingsPause(const PublishedConfig& published) {
  return
      [&published](const StopSignal& stop, std::chrono::milliseconds interval, uint64_t applied) {
        published.WaitForNewer(applied, interval);
        return stop.stopped();
      };
}

}  // namespace

UploadEnv ProductionUploadEnv(const PublishedConfig& published) {
  UploadEnv env;
  // The process's one Sender: its pool keeps the connections to the presign
  // service and the store open across exchanges and reloads.
  env.presign = [&published](const std::string& presign_url, int64_t run_start_ms, int64_t init_ts,
                             std::optional<std::span<const int64_t>> segment_ts) {
    return RecordingPresign(*published.CurrentSender(), presign_url, run_start_ms, init_ts,
                            segment_ts);
  };
  env.put = [&published](const std::string& url, std::span<const uint8_t> body,
                         std::string_view content_type, const StopSignal& cancel) {
    return PutToS3(*published.CurrentSender(), url, body, content_type, &cancel);
  };
  env.put_manifest = [&published](const std::string& url, std::string_view body) {
    return PutManifest(*published.CurrentSender(), url, body);
  };
  env.now_ms = RecordingWallClockMs;
  env.steady_ms = SteadyClockMs;
  // Only the hard stop (the end of the stop's drain time) cuts these short:
  // after the run's stop the segments already cut are still uploaded.
  env.retry_wait = [](std::chrono::seconds pause, const StopSignal& hard_stop) {
    return hard_stop.WaitFor(pause);
  };
  return env;
}

RecordingEnv ProductionRecordingEnv(const PublishedConfig& published, RecordingStatusBoard* status,
                                    SpoolService* spool) {
  RecordingEnv env;
  static_cast<UploadEnv&>(env) = ProductionUploadEnv(published);
  env.open_camera = [] { return OpenCameraFeed(kRecordingLogPrefix); };
  env.config = [&published] { return published.CurrentConfig(); };
  env.build_time_ms = kBuildTimeMs;
  env.remembered_run = LoadRememberedRun;
  env.remember_run = [](const RememberedRun& run) {
    if (Status st = SaveRememberedRun(run); !st) {
      Log("recording: cannot remember the run's start: " + st.error().message());
    }
  };
  env.clock_wait = [](const StopSignal& stop) { return stop.WaitFor(std::chrono::seconds(1)); };
  env.upload_queue_bytes = UploadQueueBytes();
  env.status = status;
  if (spool != nullptr) {
    env.keeper = [spool, &published] { return spool->KeeperFor(*published.CurrentConfig()); };
    env.open_ledger = [spool](const RunInfo& info, bool journal) {
      return spool->OpenLedger(info, journal);
    };
    env.shutting_down = [spool] { return spool->shutting_down(); };
  }
  return env;
}

RecordingSupervisorDeps ProductionRecordingSupervisorDeps(const PublishedConfig& published,
                                                          RecordingStatusBoard* status,
                                                          SpoolService* spool) {
  RecordingSupervisorDeps deps;
  deps.config = [&published] { return published.CurrentConfig(); };
  deps.start_run = [&published, status, spool](
                       std::shared_ptr<StopSignal> stop, std::shared_ptr<StopSignal> done,
                       int segment_seconds, const std::string& presign_url) {
    // Detached: a stopped run finishes its last uploads and manifest on its
    // own while the supervisor goes on.
    std::thread([&published, status, spool, stop = std::move(stop), done = std::move(done),
                 segment_seconds, presign_url] {
      // Known to the spool while it runs, so that a signal can stop it.
      if (spool != nullptr) spool->RunStarted(stop);
      const RecordingEnv env = ProductionRecordingEnv(published, status, spool);
      RecordRun(*stop, segment_seconds, presign_url, env);
      if (spool != nullptr) spool->RunEnded(stop);
      done->Stop();
    }).detach();
  };
  deps.interval = std::chrono::seconds(10);
  deps.pause = SettingsPause(published);
  return deps;
}

LivePushRunDeps ProductionLivePushRunDeps(LiveStatusBoard* status, UplinkShare* uplink) {
  LivePushRunDeps deps;
  deps.open_camera = [] { return OpenCameraFeed(kLivePushLogPrefix); };
  deps.new_pusher = [](std::string_view ingest_url, std::string_view stream_key, LogSink logf) {
    return ConnectPusher(ingest_url, stream_key, std::move(logf));
  };
  deps.wait = [](const StopSignal& stop, std::chrono::milliseconds d) { return stop.WaitFor(d); };
  deps.log = [](std::string_view line) { Log(line); };
  deps.now_ms = WallClockMs;
  deps.status = status;
  deps.uplink = uplink;
  return deps;
}

LivePushSupervisorDeps ProductionLivePushSupervisorDeps(const PublishedConfig& published,
                                                        LiveStatusBoard* status,
                                                        UplinkShare* uplink) {
  LivePushSupervisorDeps deps;
  deps.config = [&published] { return published.CurrentConfig(); };
  deps.run = [status, uplink](const StopSignal& stop, std::string ingest_url,
                              std::string stream_key) {
    RunLivePush(stop, ingest_url, stream_key, ProductionLivePushRunDeps(status, uplink));
  };
  deps.log = [](std::string_view line) { Log(line); };
  deps.interval = std::chrono::seconds(5);
  deps.pause = SettingsPause(published);
  return deps;
}

ApiContext ProductionApiContext(PublishedConfig& published, StatusSources status,
                                const JobBoards& boards) {
  ApiContext ctx;
  ctx.status = std::move(status);
  ctx.current_config = [&published] { return published.CurrentConfig(); };
  ctx.load_settings = [] { return LoadAppConfig(); };
  ctx.save_settings = [](const AppConfig& settings) { return SaveAppConfig(settings); };
  ctx.reload_config = [&published] { published.Reload(); };
  ctx.collect_stats = [] { return CollectStats(); };
  // Running comes from the supervisors, as in the health view, so that the
  // two never disagree; everything else from the runs' boards.
  ctx.jobs_status = [flags = ctx.status, boards, &published] {
    JobsStatus jobs;
    if (boards.recording != nullptr) {
      const RecordingStatus r = boards.recording->Snapshot();
      const auto failures = [&r](UploadFailureKind kind) {
        return r.upload_failures[static_cast<size_t>(kind)];
      };
      jobs.recording = RecordingJobStatus{
          .run_start_ms = r.run_start_ms,
          .segments_uploaded = r.segments_uploaded,
          .segments_dropped = r.segments_dropped,
          .last_upload_ms = r.last_upload_ms,
          .queue_bytes = r.queue_bytes,
          .spool_bytes = r.spool_bytes,
          .spool_enabled = r.spool_enabled,
          .last_error = r.last_error,
          .waiting_for_clock = r.waiting_for_clock,
          .memory_warning = r.memory_warning,
          .segments_spooled = r.segments_spooled,
          .bytes_uploaded = r.bytes_uploaded,
          .spool_bytes_written = r.spool_bytes_written,
          .oldest_waiting_age_ms = std::nullopt,
          .upload_failures =
              UploadFailureCounts{
                  .presign = failures(UploadFailureKind::kPresign),
                  .store_4xx = failures(UploadFailureKind::kStore4xx),
                  .store_5xx = failures(UploadFailureKind::kStore5xx),
                  .timeout = failures(UploadFailureKind::kTimeout),
                  .connection = failures(UploadFailureKind::kConnection),
              },
      };
      // The board keeps when the oldest waiting segment was cut, on the
      // steady clock.
      if (r.oldest_waiting_cut_ms) {
        jobs.recording.oldest_waiting_age_ms =
            std::max<int64_t>(0, SteadyClockMs() - *r.oldest_waiting_cut_ms);
      }
    }
    if (boards.live != nullptr) {
      const LiveStatus l = boards.live->Snapshot(WallClockMs());
      jobs.live = LiveJobStatus{
          .connected = l.connected,
          .connected_since_ms = l.connected_since_ms,
          .bitrate_kbps = l.bitrate_kbps,
          .frames_sent = l.frames_sent,
          .reconnects = l.reconnects,
          .last_error = l.last_error,
          .frames_skipped = l.frames_skipped,
          .congested = l.congested,
          .send_lag_ms = l.send_lag_ms,
          .ingest_warnings = l.ingest_warnings,
      };
    }
    // The spool's state is the process's, not a run's: the setting of the
    // moment and what the directory holds, even before any run spooled.
    const std::shared_ptr<const Config> config = published.CurrentConfig();
    jobs.recording.spool_enabled = config->spool_enabled;
    if (boards.spool != nullptr) jobs.recording.spool_bytes = boards.spool->HeldBytes();
    jobs.recording.running = flags.RecordingRunning();
    jobs.live.running = flags.LiveRunning();
    jobs.settings_generation = config->generation;
    if (flags.recording_applied) jobs.recording.settings_applied = flags.recording_applied();
    if (flags.live_applied) jobs.live.settings_applied = flags.live_applied();
    return jobs;
  };
  return ctx;
}

void ServeProductionApi(PublishedConfig& published, StatusSources status, const JobBoards& boards) {
  const std::string host = GetEnv("API_BIND", "127.0.0.1");
  const std::string port = published.CurrentConfig()->api_port;
  StartApi(host, port, ProductionApiContext(published, std::move(status), boards));
}

}  // namespace qb
