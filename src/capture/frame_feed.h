// An opened camera stream as a run sees it, and the one fetch that the
// recording run and the live push run both use. The run owns its feed and
// uses it from its own task only.
//
// Log texts of the fetch, with the run's prefix ("recording: " or "youtube: ")
// in front:
//   "get_buffer: <text>"                                    a buffer fetch failed
//   "get_buffer failing for <s> s — reopening the H.264 stream"
// followed by the opening's own lines (capture/capture_loop.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "capture/frame_source.h"
#include "core/stop_signal.h"

namespace qb {

// Pause after a failed fetch before the next attempt.
inline constexpr std::chrono::milliseconds kFetchRetryPause{10};
// Fetches that fail without a break for this long close the stream and open
// it again: a camera's video service can leave a stream that never recovers.
inline constexpr std::chrono::seconds kReopenAfter{5};
// Each reopen that brings no frame, and each failed attempt to open the
// stream again, doubles the wait before the next attempt, up to this; the
// first frame sets it back to kReopenAfter. A camera that is dead for good
// thus costs an attempt (and its few log lines) a minute.
inline constexpr std::chrono::seconds kReopenAfterMax{60};

// Where the capture steps write, how they pause and which clock they read;
// production leaves them empty. Tests record lines and pauses instead, and
// let time pass only in the pauses.
struct CaptureHooks {
  // Receives every log line; empty: the process log (qb::Log).
  std::function<void(std::string_view)> log;
  // The pause after a failed fetch; empty: the stop signal's WaitFor(pause),
  // which the stop signal cuts short.
  std::function<void(std::chrono::milliseconds)> pause;
  // The clock of the reopen window; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;

  // Hands `line` to `log`, or to the process log when `log` is empty.
  void Write(std::string_view line) const;
  std::chrono::steady_clock::time_point Now() const;
};

class FrameFeed {
 public:
  virtual ~FrameFeed() = default;
  FrameFeed(const FrameFeed&) = delete;
  FrameFeed& operator=(const FrameFeed&) = delete;

  // One blocking fetch: the frame, or nothing after a skip (silently) or
  // after a failed fetch (logged as "<prefix>get_buffer: <text>", then the
  // retry pause, which `stop` cuts short). Never looks at `stop` otherwise:
  // a run with a loop of its own looks at it before each call.
  //
  // When fetches have failed without a break (no frame and no skip between
  // them) for the reopen wait (kReopenAfter at first), the failing one closes
  // the stream and opens it again instead of pausing. While the stream cannot
  // be opened again, each call pauses for the reopen wait (cut short by
  // `stop`) and tries once more, so a dead camera costs one attempt per
  // pause, not a busy loop. The wait grows as described at kReopenAfterMax.
  //
  // `reuse` is a buffer the caller is done with (an earlier frame's): the
  // frame is copied into it when it is large enough, so a run that hands its
  // buffer back each time allocates nothing per frame.
  std::optional<Frame> Fetch(const StopSignal& stop, std::vector<uint8_t> reuse = {});

  // Releases the stream now instead of on destruction. Idempotent; nothing
  // may be fetched afterwards.
  virtual void Close() = 0;

 protected:
  // `log_prefix` and `hooks` serve the fetch's log line and pause.
  FrameFeed(std::string log_prefix, CaptureHooks hooks);

  // One blocking fetch from the camera: a frame (in `reuse` when it has room),
  // a skip, or the fetch's error text. No camera buffer is held when it
  // returns.
  virtual FetchResult NextFrame(std::vector<uint8_t> reuse) = 0;

  // Releases the stream and opens a new one, logging the outcome as at the
  // run's start; true when the new stream runs. After false nothing is held
  // and Fetch calls it again later.
  virtual bool Reopen() = 0;

  const std::string& log_prefix() const { return log_prefix_; }
  const CaptureHooks& hooks() const { return hooks_; }

 private:
  void Pause(std::chrono::milliseconds pause, const StopSignal& stop) const;
  void TryReopen();

  const std::string log_prefix_;
  const CaptureHooks hooks_;
  // Time of the first failed fetch since the last frame or skip.
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  // A reopen failed: no stream is held until one succeeds.
  bool stream_down_ = false;
  // Before the next reopen: failing fetches for this long, or this pause
  // while the stream is down.
  std::chrono::seconds reopen_wait_ = kReopenAfter;
};

}  // namespace qb
