// The published records of the process: the effective configuration, an
// immutable record behind a shared pointer swapped whole by Reload() (shared
// ownership is the design here, so a reader holding an old record keeps a
// valid one), and the process's one upload client, built by the first
// Reload() and kept by every later one.
//
// RunProcess owns the one production instance and never returns, so tasks
// may read it until the process ends (it ends with _exit, never destroying
// it under them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "recording/sender.h"

namespace qb {

class PublishedConfig {
 public:
  // `upload_rate` paces the upload client's uploads (MakeSender).
  explicit PublishedConfig(std::function<int64_t()> upload_rate = nullptr)
      : upload_rate_(std::move(upload_rate)) {}
  PublishedConfig(const PublishedConfig&) = delete;
  PublishedConfig& operator=(const PublishedConfig&) = delete;

  // Snapshots of the published records; never empty after the first Reload.
  // Safe from any thread.
  std::shared_ptr<const Config> CurrentConfig() const {
    return config_.load(std::memory_order_acquire);
  }
  std::shared_ptr<const Sender> CurrentSender() const {
    return sender_.load(std::memory_order_acquire);
  }

  // Builds and publishes a new Config, with the next generation (and, the
  // first time, the Sender), serialised by one lock so that a reload that
  // read older settings never publishes last; then wakes WaitForNewer.
  void Reload();

  // Sleeps for `d` or until a Config newer than generation `seen` is
  // published, whichever comes first. Safe from any thread.
  void WaitForNewer(uint64_t seen, std::chrono::milliseconds d) const;

 private:
  const std::function<int64_t()> upload_rate_;
  std::atomic<std::shared_ptr<const Config>> config_;
  std::atomic<std::shared_ptr<const Sender>> sender_;
  // Serialises whole reloads. LoadConfig logs while it is held: this lock
  // comes before the log buffer's lock, never after.
  std::mutex reload_mu_;
  uint64_t generation_ = 0;  // guarded by reload_mu_
  // A leaf lock: only the published generation is read or written under it.
  mutable std::mutex wake_mu_;
  mutable std::condition_variable wake_cv_;
  uint64_t published_generation_ = 0;  // guarded by wake_mu_
};

}  // namespace qb
