#include "app/published_config.h"

namespace qb {

void PublishedConfig::Reload() {
  std::lock_guard lock(reload_mu_);
  auto config = std::make_shared<const Config>(LoadConfig());
  config_.store(config, std::memory_order_release);
  sender_.store(MakeSender(std::move(config)), std::memory_order_release);
}

}  // namespace qb
