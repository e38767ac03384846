// The capture steps that the recording run and the live push run share:
// opening the camera stream with the run's log texts, and fetching frames
// from its feed until the run's stop signal.
//
// Log texts, with the run's prefix ("recording: " or "youtube: ") in front:
//   "vdo_stream_new(H264) failed: <text>"   stream creation failed
//   "vdo_stream_start failed: <text>"       start failed
//   "H.264 stream started"                  streaming
// and the fetch's own (capture/frame_feed.h).
#pragma once

#include <functional>
#include <string_view>

#include "capture/frame.h"
#include "capture/frame_feed.h"
#include "capture/frame_source.h"
#include "core/stop_signal.h"

namespace qb {

// Opens `source` and logs the outcome: the failed step with its error text,
// or "H.264 stream started". True when the stream runs; on false the run ends
// (the stream, if created, has been released).
bool OpenFrameSource(FrameSource& source, std::string_view log_prefix,
                     const CaptureHooks& hooks = {});

// Until `stop` is given: look at it, fetch, hand every frame to `on_frame`.
// The stop signal is looked at only between frames: a stop given during a
// fetch ends the loop after that frame has been handed on. Failed fetches are
// retried without limit. Returns once stopped; the feed stays open. When
// given, `spare` hands out the buffer each frame is copied into (a used one
// keeps its capacity: no allocation).
void RunCaptureLoop(FrameFeed& feed, const StopSignal& stop,
                    const std::function<void(Frame&&)>& on_frame,
                    const std::function<std::vector<uint8_t>()>& spare = {});

}  // namespace qb
