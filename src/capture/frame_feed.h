// An opened camera stream as a run sees it, and the one fetch that the
// recording run and the live push run both use. The run owns its feed and
// uses it from its own task only.
//
// Log text of the fetch, with the run's prefix ("recording: " or "youtube: ")
// in front:
//   "get_buffer: <text>"   a buffer fetch failed
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/frame.h"
#include "capture/frame_source.h"
#include "core/stop_signal.h"

namespace qb {

// Pause after a failed fetch before the next attempt.
inline constexpr std::chrono::milliseconds kFetchRetryPause{10};

// Where the capture steps write and how they pause; production leaves both
// empty. Tests record lines and pauses instead.
struct CaptureHooks {
  // Receives every log line; empty: the process log (qb::Log).
  std::function<void(std::string_view)> log;
  // The pause after a failed fetch; empty: the stop signal's WaitFor(pause),
  // which the stop signal cuts short.
  std::function<void(std::chrono::milliseconds)> pause;

  // Hands `line` to `log`, or to the process log when `log` is empty.
  void Write(std::string_view line) const;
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
  std::optional<Frame> Fetch(const StopSignal& stop);

  // Releases the stream now instead of on destruction. Idempotent; nothing
  // may be fetched afterwards.
  virtual void Close() = 0;

 protected:
  // `log_prefix` and `hooks` serve the fetch's log line and pause.
  FrameFeed(std::string log_prefix, CaptureHooks hooks);

  // One blocking fetch from the camera: a frame, a skip, or the fetch's error
  // text. No camera buffer is held when it returns.
  virtual FetchResult NextFrame() = 0;

 private:
  const std::string log_prefix_;
  const CaptureHooks hooks_;
};

}  // namespace qb
