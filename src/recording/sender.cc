#include "recording/sender.h"

namespace qb {

std::shared_ptr<const Sender> MakeSender() {
  return std::make_shared<const Sender>(Sender{HttpClient(kSenderTimeLimit)});
}

}  // namespace qb
