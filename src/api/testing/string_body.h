// Test double for a request body: hands out a text in chunks of a chosen
// size and fails a read once `fail_at` bytes have been handed out.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "api/api_message.h"

namespace qb::testing {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string text, size_t chunk = 4096,
                      size_t fail_at = std::numeric_limits<size_t>::max())
      : text_(std::move(text)), chunk_(chunk), fail_at_(fail_at) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_at_) return Error("read: connection reset");
    const size_t k = std::min({n, chunk_, text_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t fail_at_;
  size_t pos_ = 0;
};

}  // namespace qb::testing
