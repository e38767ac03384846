#include "recording/sender.h"

namespace qb {

std::shared_ptr<const Sender> MakeSender(std::shared_ptr<const Config> config) {
  return std::make_shared<const Sender>(Sender{std::move(config), HttpClient(kSenderTimeLimit)});
}

}  // namespace qb
