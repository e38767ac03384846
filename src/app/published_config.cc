#include "app/published_config.h"

namespace qb {

void PublishedConfig::Reload() {
  std::lock_guard lock(reload_mu_);
  config_.store(std::make_shared<const Config>(LoadConfig()), std::memory_order_release);
  // One upload client for the process: a reload keeps it, and with it the
  // connections its pool holds open.
  if (!sender_.load(std::memory_order_acquire)) {
    sender_.store(MakeSender(upload_rate_), std::memory_order_release);
  }
}

}  // namespace qb
