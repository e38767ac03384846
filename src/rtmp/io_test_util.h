// Byte streams for tests of the chunk layer: a source over fixed bytes and a
// sink that records every gathered write as one chunk, can hold a write until
// the test releases it, and can fail a chosen write.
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

class RecordingSink : public ByteSink {
 public:
  Status WriteV(const iovec* iov, int count) override {
    std::unique_lock lock(mu_);
    const size_t index = chunks_.size();
    entered_ = index + 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || index < released_; });
    if (fail_at_ && index == *fail_at_) return Error("write: Broken pipe");
    std::vector<uint8_t> chunk;
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      chunk.insert(chunk.end(), p, p + iov[i].iov_len);
    }
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
    return Ok();
  }

  // Takes everything at once unless writes are held (then takes nothing).
  // The pieces come as header and payload of one chunk after the other; each
  // pair is recorded as one chunk.
  Result<size_t> TryWriteV(const iovec* iov, int count) override {
    {
      std::lock_guard lock(mu_);
      if (hold_ && chunks_.size() >= released_) return size_t{0};
    }
    size_t total = 0;
    for (int i = 0; i < count; i += 2) {
      const int n = std::min(2, count - i);
      if (Status s = WriteV(iov + i, n); !s) return s.error();
      for (int j = i; j < i + n; ++j) total += iov[j].iov_len;
    }
    ++calls_;
    return total;
  }
  // Gathered calls that took chunks without waiting.
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Holds every write from now on until Release lets it through.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    released_ = chunks_.size();
  }
  // Lets held writes through: `n` more, or all and stop holding when 0.
  void Release(size_t n = 0) {
    std::lock_guard lock(mu_);
    if (n == 0) hold_ = false;
    released_ += n;
    cv_.notify_all();
  }
  // Fails the write of chunk number `index` (0-based) with "write: Broken pipe".
  void FailAt(size_t index) {
    std::lock_guard lock(mu_);
    fail_at_ = index;
  }
  // Waits until the scheduler has entered write number `n` (1-based).
  void WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Waits until `n` chunks have been written, then returns them all.
  std::vector<std::vector<uint8_t>> WaitChunks(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return chunks_.size() >= n; });
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> chunks_;
  size_t entered_ = 0;
  size_t calls_ = 0;
  bool hold_ = false;
  size_t released_ = 0;
  std::optional<size_t> fail_at_;
};

}  // namespace qb::rtmp::testutil
