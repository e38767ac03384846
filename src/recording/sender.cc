/*
 * Builds a shared const Sender around an HTTP client with kSenderTimeLimit and a default
 * LowSpeedLimit.
 */
#include "recording/sender.h"

#include <utility>

namespace qb {

std::shared_ptr<const Sender> MakeSender(std::function<int64_t()> upload_rate) {
  return std::make_shared<const Sender>(
      Sender{HttpClient(kSenderTimeLimit, LowSpeedLimit{}, std::move(upload_rate))});
}

}  // namespace qb
