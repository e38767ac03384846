// Byte streams for tests of the chunk layer: a source over fixed bytes and a
// sink that records every chunk written and can fail a chosen one.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "rtmp/io.h"

namespace qb::rtmp::testutil {

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> ReadSome(uint8_t* dst, size_t max) override {
    const size_t n = std::min(max, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// Records each chunk of a gathered write (a header piece and a payload piece,
// possibly empty) as one entry.
class RecordingSink : public ByteSink {
 public:
  Status WriteV(iovec* iov, int count) override {
    std::lock_guard lock(mu_);
    ++calls_;
    for (int i = 0; i < count; i += 2) {
      if (fail_at_ && chunks_.size() == *fail_at_) return Error("write: Broken pipe");
      std::vector<uint8_t> chunk;
      for (int j = i; j < i + 2 && j < count; ++j) {
        const auto* p = static_cast<const uint8_t*>(iov[j].iov_base);
        chunk.insert(chunk.end(), p, p + iov[j].iov_len);
      }
      chunks_.push_back(std::move(chunk));
    }
    return Ok();
  }

  // Gathered writes so far.
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Fails the write of chunk number `index` (0-based) with "write: Broken pipe".
  void FailAt(size_t index) {
    std::lock_guard lock(mu_);
    fail_at_ = index;
  }
  std::vector<std::vector<uint8_t>> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> chunks_;
  size_t calls_ = 0;
  std::optional<size_t> fail_at_;
};

}  // namespace qb::rtmp::testutil
