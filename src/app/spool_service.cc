#include "app/spool_service.h"

#include <thread>

#include "recording/upload_client.h"

namespace qb {
namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SpoolService::SpoolService(const PublishedConfig& published, RecordingStatusBoard* status)
    : published_(published), status_(status) {}

int64_t SpoolService::HeldBytes() const {
  std::lock_guard lock(mu_);
  return spool_ ? spool_->Summary().bytes : 0;
}

SpoolRunBook* SpoolService::BookFor(const Config& config) {
  std::lock_guard lock(mu_);
  if (!config.spool_enabled) return nullptr;
  const int64_t max_bytes = int64_t{config.spool_max_mb} << 20;
  if (!opened_) {
    opened_ = true;
    spool_ = Spool::Open({SpoolDir(), max_bytes, WallMs, nullptr});
    if (!spool_) return nullptr;
    book_ = std::make_unique<SpoolRunBook>(*spool_, WallMs);
    SpoolDrainEnv env;
    const PublishedConfig& published = published_;
    env.presign = [&published](const std::string& presign_url, int64_t run_start_ms,
                               int64_t init_ts,
                               std::optional<std::span<const int64_t>> segment_ts) {
      return RecordingPresign(*published.CurrentSender(), presign_url, run_start_ms, init_ts,
                              segment_ts);
    };
    env.put = [&published](const std::string& url, std::span<const uint8_t> body,
                           std::string_view content_type) {
      return PutToS3(*published.CurrentSender(), url, body, content_type, nullptr);
    };
    env.put_manifest = [&published](const std::string& url, std::string_view body) {
      return PutManifest(*published.CurrentSender(), url, body);
    };
    env.presign_url = [&published] { return published.CurrentConfig()->presign_url; };
    drain_ = std::make_unique<SpoolDrain>(*spool_, *book_, std::move(env));
    SpoolDrainPacing pacing;
    RecordingStatusBoard* status = status_;
    // Live segments first: the drain waits while any is queued.
    pacing.live_idle = [status] {
      return status == nullptr || status->Snapshot().queue_bytes == 0;
    };
    std::thread([this, pacing] { RunSpoolDrain(never_, *drain_, pacing); }).detach();
  }
  if (!spool_) return nullptr;
  spool_->SetMaxBytes(max_bytes);
  return book_.get();
}

void SpoolService::RunStarted(const std::shared_ptr<StopSignal>& stop) {
  std::lock_guard lock(mu_);
  runs_.insert(stop);
  if (shutting_down_) stop->Stop();
}

void SpoolService::RunEnded(const std::shared_ptr<StopSignal>& stop) {
  {
    std::lock_guard lock(mu_);
    runs_.erase(stop);
  }
  runs_ended_.notify_all();
}

bool SpoolService::shutting_down() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

void SpoolService::FlushForExit(std::chrono::milliseconds budget) {
  std::unique_lock lock(mu_);
  if (!spool_ || !published_.CurrentConfig()->spool_enabled) return;
  shutting_down_ = true;
  for (const auto& stop : runs_) stop->Stop();
  runs_ended_.wait_for(lock, budget, [this] { return runs_.empty(); });
}

}  // namespace qb
