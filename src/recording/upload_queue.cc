#include "recording/upload_queue.h"

#include <utility>

namespace qb {
namespace {

int64_t SegmentBytes(const UploadJob& job) {
  return job.kind == UploadJob::Kind::kSegment ? static_cast<int64_t>(job.segment.bytes.size()) : 0;
}

}  // namespace

std::vector<UploadJob> UploadQueue::Push(UploadJob job) {
  std::vector<UploadJob> out;
  {
    std::lock_guard lock(mu_);
    const int64_t size = SegmentBytes(job);
    if (closed_ || size > max_bytes_) {
      out.push_back(std::move(job));
      return out;
    }
    // Oldest first; init and run-end jobs stay where they are, so a run's
    // end still follows its last kept segment.
    for (auto it = jobs_.begin(); bytes_ + size > max_bytes_ && it != jobs_.end();) {
      if (it->kind != UploadJob::Kind::kSegment) {
        ++it;
        continue;
      }
      bytes_ -= SegmentBytes(*it);
      out.push_back(std::move(*it));
      it = jobs_.erase(it);
    }
    bytes_ += size;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return out;
}

std::optional<UploadJob> UploadQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return std::nullopt;
  UploadJob job = std::move(jobs_.front());
  jobs_.pop_front();
  bytes_ -= SegmentBytes(job);
  busy_ = true;
  return job;
}

void UploadQueue::Done() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

void UploadQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::vector<UploadJob> UploadQueue::TakeAll() {
  std::vector<UploadJob> out;
  {
    std::lock_guard lock(mu_);
    for (UploadJob& job : jobs_) out.push_back(std::move(job));
    jobs_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
  return out;
}

void UploadQueue::WaitIdle() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

int64_t UploadQueue::segment_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qb
