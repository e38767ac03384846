/*
 * Implements SimStream. The constructor builds a fixed pool of buffer slots, each moving Free →
 * Ready (queued in ready_) → Held → Free. In real-time mode CatchUp produces every frame due by
 * the clock and drops frames that find no free slot; otherwise GetBuffer produces one frame per
 * fetch, only when nothing is queued. Configured faults are applied on start, fetch and return,
 * and process-wide counters are updated along the way.
 */
#include "sim_stream.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim_stats_internal.h"

namespace vdosim {
namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint64_t kUsPerSecond = 1'000'000;

class MonotonicClock final : public Clock {
 public:
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // The deadline uses the same steady_clock epoch that NowNs reads, so deadlines computed from
  // NowNs line up.
  void SleepUntilNs(int64_t deadline_ns) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)));
  }
};

// True when `n` (counted from 1) is a multiple of a non-zero `every`.
bool Every(uint32_t every, uint64_t n) { return every != 0 && n % every == 0; }

}  // namespace

Clock& RealClock() {
  static MonotonicClock clock;
  return clock;
}

SimStream::SimStream(Config config, std::shared_ptr<const Clip> clip, Clock& clock)
    : config_(std::move(config)), clip_(std::move(clip)), clock_(clock) {
  slots_.reserve(config_.buffers);
  for (uint32_t i = 0; i < config_.buffers; ++i) {
    slots_.push_back(std::make_unique<_VdoBuffer>());
    slots_.back()->owner = this;
  }
  fails_left_ = config_.fail_get_buffer;
  int64_t unset = kNoStreamYet;
  // The swap succeeds only while no stream has been recorded, so the first stream of the process
  // fixes the failure-window origin for all later streams.
  first_stream_ns().compare_exchange_strong(unset, clock_.NowNs());
}

bool SimStream::InFailureWindow() {
  // Equal bounds mean there is no failure window.
  if (config_.fail_get_buffer_from_ms == config_.fail_get_buffer_until_ms) return false;
  // Time is measured from the first stream's creation, not from this stream's Start.
  const int64_t since_ms = (clock_.NowNs() - first_stream_ns().load()) / 1'000'000;
  return since_ms >= config_.fail_get_buffer_from_ms && since_ms < config_.fail_get_buffer_until_ms;
}

SimStream::~SimStream() {
  if (const size_t n = held(); n > 0) {
    std::fprintf(stderr, "vdo-sim: stream released with %zu buffers not given back\n", n);
  }
  // A final report at destruction covers frames since the last periodic report.
  if (config_.report_every_s > 0) Report();
  std::fprintf(stderr, "vdo-sim: %llu frames dropped\n", static_cast<unsigned long long>(dropped_));
}

void SimStream::Report() const {
  // Stream time: frames produced or dropped so far, at the stream's rate.
  std::fprintf(stderr, "vdo-sim: at %llu s: %llu frames delivered, %llu dropped\n",
               static_cast<unsigned long long>(next_index_ / config_.fps),
               static_cast<unsigned long long>(delivered_),
               static_cast<unsigned long long>(dropped_));
}

size_t SimStream::held() const {
  size_t n = 0;
  for (const auto& slot : slots_) n += slot->state == _VdoBuffer::State::kHeld;
  return n;
}

bool SimStream::Start(std::string* error) {
  if (config_.fail_start) {
    *error = "injected stream start failure";
    return false;
  }
  if (started_) {
    *error = "stream is already started";
    return false;
  }
  started_ = true;
  start_ns_ = clock_.NowNs();
  counters().streams_started++;
  return true;
}

// Frame n is due n/(fps*speed) seconds after the start, rounded up to a
// nanosecond. Split into whole seconds and a remainder so no product
// overflows 64 bits (fps*speed is at most 10^8) on targets without a 128-bit
// integer.
int64_t SimStream::DueNs(uint64_t index) const {
  const uint64_t fps = uint64_t{config_.fps} * config_.speed;
  // Example: fps 10 and speed 3 give 30 frames per second of wall time. Frame 1 is due at (10^9 +
  // 29) / 30 = 33,333,334 ns and frame 2 at 66,666,667 ns.
  const uint64_t ns = index / fps * kNsPerSecond + (index % fps * kNsPerSecond + fps - 1) / fps;
  return start_ns_ + static_cast<int64_t>(ns);
}

int64_t SimStream::WakeNs(int64_t due_ns) const {
  if (config_.tick_ms == 0) return due_ns;
  const int64_t tick_ns = int64_t{config_.tick_ms} * 1'000'000;
  // Rounds up to a tick counted from the start. Example: with 250 ms ticks, a frame due at 100 ms
  // wakes at 250 ms.
  return start_ns_ + (due_ns - start_ns_ + tick_ns - 1) / tick_ns * tick_ns;
}

uint64_t SimStream::DueCount(int64_t now_ns) const {
  if (now_ns < start_ns_) return 0;
  const auto elapsed = static_cast<uint64_t>(now_ns - start_ns_);
  const uint64_t fps = uint64_t{config_.fps} * config_.speed;
  // The +1 counts frame 0, which is due at the start. Example: at 10 fps, 1000 ms after the start,
  // 10 + 0 + 1 = 11 frames (0..10) are due.
  return elapsed / kNsPerSecond * fps + elapsed % kNsPerSecond * fps / kNsPerSecond + 1;
}

_VdoBuffer* SimStream::FreeSlot() {
  for (auto& slot : slots_) {
    if (slot->state == _VdoBuffer::State::kFree) return slot.get();
  }
  return nullptr;
}

void SimStream::Produce(uint64_t index) {
  // Both callers check FreeSlot first, so b is not null here.
  _VdoBuffer* b = FreeSlot();
  // The index wraps around the clip's units, so the clip plays in a loop.
  const auto unit = clip_->unit(static_cast<size_t>(index % clip_->units.size()));
  b->state = _VdoBuffer::State::kReady;
  b->has_frame = true;
  b->frame.timestamp_us =
      static_cast<uint64_t>(start_ns_ / 1000) + index * kUsPerSecond / config_.fps;
  b->frame.data = std::make_unique<uint8_t[]>(unit.size());
  std::memcpy(b->frame.data.get(), unit.data(), unit.size());
  b->frame.size = unit.size();
  b->frame.mappable = true;
  b->frame.mapped = false;
  ready_.push_back(b);
}

void SimStream::CatchUp() {
  uint64_t due = DueCount(clock_.NowNs());
  // With a frame limit set, nothing past the last frame is ever made due, so the end is not
  // counted as drops.
  if (config_.frames != 0 && due > config_.frames) due = config_.frames;
  while (next_index_ < due && FreeSlot() != nullptr) Produce(next_index_++);
  if (next_index_ < due) {
    // Every buffer is full of frames not yet fetched or not yet given back.
    dropped_ += due - next_index_;
    counters().frames_dropped += due - next_index_;
    next_index_ = due;
  }
}

_VdoBuffer* SimStream::GetBuffer(std::string* error) {
  if (!started_) {
    *error = "stream is not started";
    return nullptr;
  }
  if (InFailureWindow()) {
    *error = "injected buffer fetch failure";
    return nullptr;
  }
  if (fails_left_ > 0) {
    --fails_left_;
    *error = "injected buffer fetch failure";
    return nullptr;
  }
  if (config_.realtime) {
    CatchUp();
    // One sleep covers at most the next frame. If nothing is ready even after it, the code falls
    // through to the pool-exhausted error below.
    if (ready_.empty() && !Ended()) {
      clock_.SleepUntilNs(WakeNs(DueNs(next_index_)));
      CatchUp();
    }
  } else if (ready_.empty() && FreeSlot() != nullptr && !Ended()) {
    Produce(next_index_++);
  }
  if (ready_.empty() && Ended()) return NothingNew(error);
  if (ready_.empty()) {
    *error = "every buffer (" + std::to_string(slots_.size()) + ") is held by the application";
    return nullptr;
  }
  _VdoBuffer* b = ready_.front();
  ready_.pop_front();
  b->state = _VdoBuffer::State::kHeld;
  // Only this path counts toward handed_out_, so buffers from NothingNew do not shift the
  // every-nth faults. When several knobs hit the same n, empty wins over zero size, which wins
  // over unmappable.
  const uint64_t n = ++handed_out_;
  if (Every(config_.empty_every, n)) {
    b->has_frame = false;
    b->frame.data.reset();
    b->frame.size = 0;
  } else if (Every(config_.zero_size_every, n)) {
    b->frame.size = 0;
  } else if (Every(config_.unmappable_every, n)) {
    b->frame.mappable = false;
  }
  if (b->has_frame && b->frame.size > 0 && b->frame.mappable) ++delivered_;
  counters().buffers_handed_out++;
  // Example: fps 10 and a one-second report interval. The first fetch only sets next_report_s_ to
  // 1. The fetch that brings next_index_ to 10 reports "at 1 s" and sets the next report to 2.
  if (config_.report_every_s > 0 && next_index_ / config_.fps >= next_report_s_) {
    if (next_report_s_ > 0) Report();
    next_report_s_ = next_index_ / config_.fps / config_.report_every_s * config_.report_every_s +
                     config_.report_every_s;
  }
  return b;
}

_VdoBuffer* SimStream::NothingNew(std::string* error) {
  const uint64_t fps = uint64_t{config_.fps} * config_.speed;
  // Sleeps one wall-clock interval, rounded up: 40,000,000 ns at 25 fps and speed 1. This spaces
  // out fetches after the end.
  clock_.SleepUntilNs(clock_.NowNs() + static_cast<int64_t>((kNsPerSecond + fps - 1) / fps));
  _VdoBuffer* b = FreeSlot();
  if (b == nullptr) {
    *error = "every buffer (" + std::to_string(slots_.size()) + ") is held by the application";
    return nullptr;
  }
  b->state = _VdoBuffer::State::kHeld;
  b->has_frame = false;
  b->frame = _VdoFrame{};
  counters().buffers_handed_out++;
  return b;
}

bool SimStream::ReturnBuffer(_VdoBuffer* b, std::string* error) {
  // A null buffer, a buffer from another stream, or one that is not held (for example, returned
  // twice) is refused.
  if (b == nullptr || b->owner != this || b->state != _VdoBuffer::State::kHeld) {
    *error = "buffer is not held from this stream";
    return false;
  }
  // Frames that came due while this buffer was held found it occupied.
  if (config_.realtime) CatchUp();
  // The slot is freed and counted as returned even when the injected failure then reports an
  // error.
  b->state = _VdoBuffer::State::kFree;
  b->has_frame = false;
  b->frame = _VdoFrame{};
  counters().buffers_returned++;
  if (config_.fail_buffer_unref) {
    *error = "injected buffer return failure";
    return false;
  }
  return true;
}

}  // namespace vdosim
