#include "app/published_config.h"

namespace qb {

void PublishedConfig::Reload() {
  std::lock_guard lock(reload_mu_);
  Config config = LoadConfig();
  config.generation = ++generation_;
  config_.store(std::make_shared<const Config>(std::move(config)), std::memory_order_release);
  // One upload client for the process: a reload keeps it, and with it the
  // connections its pool holds open.
  if (!sender_.load(std::memory_order_acquire)) {
    sender_.store(MakeSender(upload_rate_), std::memory_order_release);
  }
  {
    std::lock_guard wake(wake_mu_);
    published_generation_ = generation_;
  }
  wake_cv_.notify_all();
}

void PublishedConfig::WaitForNewer(uint64_t seen, std::chrono::milliseconds d) const {
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait_for(lock, d, [this, seen] { return published_generation_ > seen; });
}

}  // namespace qb
