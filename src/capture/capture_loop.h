// The capture steps that the recording run and the live push run share:
// opening the camera stream with the run's log texts, and fetching frames
// until the run's stop signal, with a short pause after a failed fetch.
//
// Log texts, with the run's prefix ("recording: " or "youtube: ") in front:
//   "vdo_stream_new(H264) failed: <text>"   stream creation failed
//   "vdo_stream_start failed: <text>"       start failed
//   "H.264 stream started"                  streaming
//   "get_buffer: <text>"                    a buffer fetch failed
#pragma once

#include <chrono>
#include <functional>
#include <optional>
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
};

// Opens `source` and logs the outcome: the failed step with its error text,
// or "H.264 stream started". True when the stream runs; on false the run ends
// (the stream, if created, has been released).
bool OpenFrameSource(FrameSource& source, std::string_view log_prefix,
                     const CaptureHooks& hooks = {});

// One fetch: the frame, or nothing after a skip (silently) or after a failed
// fetch (logged as "<prefix>get_buffer: <text>", then the retry pause). For
// runs with a loop of their own; look at the stop signal before each call.
std::optional<Frame> FetchFrame(FrameSource& source, const StopSignal& stop,
                                std::string_view log_prefix, const CaptureHooks& hooks = {});

// Until `stop` is given: look at it, fetch, hand every frame to `on_frame`.
// The stop signal is looked at only between frames: a stop given during a
// fetch ends the loop after that frame has been handed on. Failed fetches are
// retried without limit. Returns once stopped; the source stays open.
void RunCaptureLoop(FrameSource& source, const StopSignal& stop, std::string_view log_prefix,
                    const std::function<void(Frame&&)>& on_frame,
                    const CaptureHooks& hooks = {});

}  // namespace qb
