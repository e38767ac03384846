// One simulated camera stream: a bounded pool of buffers filled with the
// clip's access units in a loop, paced by a clock or as fast as asked for.
// Not thread-safe: a stream is used by one thread at a time (each run owns
// its own stream); different streams are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "annexb_clip.h"
#include "vdo/vdo_sim_config.h"

namespace vdosim {
class SimStream;
}

struct _VdoFrame {
  uint64_t timestamp_us = 0;
  // A private copy of the access unit, freed when the buffer goes back, so a
  // reader that keeps using it afterwards is caught by AddressSanitizer.
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  bool mappable = true;
  bool mapped = false;
};

struct _VdoBuffer {
  enum class State { kFree, kReady, kHeld };
  vdosim::SimStream* owner = nullptr;
  State state = State::kFree;
  bool has_frame = false;
  _VdoFrame frame;
};

namespace vdosim {

// Monotonic time in nanoseconds, injectable so pacing and drops can be tested
// without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowNs() = 0;
  virtual void SleepUntilNs(int64_t deadline_ns) = 0;
};

// CLOCK_MONOTONIC and a real sleep.
Clock& RealClock();

class SimStream {
 public:
  // `clock` must outlive the stream.
  SimStream(Config config, std::shared_ptr<const Clip> clip, Clock& clock);
  ~SimStream();  // writes the drop count to standard error

  SimStream(const SimStream&) = delete;
  SimStream& operator=(const SimStream&) = delete;

  bool Start(std::string* error);
  // Null with `error` set on failure. In real-time mode waits at most until
  // the next frame is due (one frame interval).
  _VdoBuffer* GetBuffer(std::string* error);
  // Takes a held buffer back. False with `error` set when `buffer` is not a
  // buffer held from this stream, or on an injected failure.
  bool ReturnBuffer(_VdoBuffer* buffer, std::string* error);

  uint64_t dropped() const { return dropped_; }
  // Buffers handed out with a usable frame (not empty, of size 0 or
  // unmappable by injection).
  uint64_t delivered() const { return delivered_; }
  size_t held() const;

 private:
  _VdoBuffer* FreeSlot();
  // Fills a free slot with frame `index` and queues it.
  void Produce(uint64_t index);
  // Real-time mode: produces or drops every frame that is due by now.
  void CatchUp();
  // VDO_SIM_FRAMES: every frame of the stream has been produced.
  bool Ended() const { return config_.frames != 0 && next_index_ >= config_.frames; }
  // After the end: one frame interval later, a buffer without a frame.
  _VdoBuffer* NothingNew(std::string* error);
  int64_t DueNs(uint64_t index) const;
  // The wake-up for a frame due at `due_ns`: the next tick when ticks are set.
  int64_t WakeNs(int64_t due_ns) const;
  // Now lies within the process-wide window of failing fetches.
  bool InFailureWindow();
  uint64_t DueCount(int64_t now_ns) const;
  // "vdo-sim: at <s> s: <n> frames delivered, <m> dropped" on standard error.
  void Report() const;

  const Config config_;
  const std::shared_ptr<const Clip> clip_;
  Clock& clock_;
  std::vector<std::unique_ptr<_VdoBuffer>> slots_;
  std::deque<_VdoBuffer*> ready_;  // filled, not yet fetched; oldest first
  bool started_ = false;
  int64_t start_ns_ = 0;
  uint64_t next_index_ = 0;  // next frame to produce or drop
  uint64_t handed_out_ = 0;  // buffers handed out so far (fault knobs count these)
  uint32_t fails_left_ = 0;  // injected fetch failures still to come
  uint64_t dropped_ = 0;
  uint64_t delivered_ = 0;
  uint64_t next_report_s_ = 0;  // stream time of the next report
};

}  // namespace vdosim
