/*
 * Opens a frame source and logs which step failed, and runs the fetch loop that hands each frame
 * to the caller until stopped.
 */
#include "capture/capture_loop.h"

#include <string>
#include <utility>

namespace qb {

bool OpenFrameSource(FrameSource& source, std::string_view log_prefix, const CaptureHooks& hooks) {
  if (auto failure = source.Open()) {
    // Any failed step other than stream creation is reported as a start failure.
    const std::string_view what = failure->step == OpenStep::kCreateStream
                                      ? "vdo_stream_new(H264) failed: "
                                      : "vdo_stream_start failed: ";
    hooks.Write(std::string(log_prefix).append(what).append(failure->text));
    return false;
  }
  hooks.Write(std::string(log_prefix).append("H.264 stream started"));
  return true;
}

void RunCaptureLoop(FrameFeed& feed, const StopSignal& stop,
                    const std::function<void(Frame&&)>& on_frame,
                    const std::function<std::vector<uint8_t>()>& spare) {
  while (!stop.stopped()) {
    // Without a spare supplier an empty buffer is passed; a fetch that yields nothing is skipped
    // and the stop is checked again.
    if (auto frame = feed.Fetch(stop, spare ? spare() : std::vector<uint8_t>{})) {
      on_frame(std::move(*frame));
    }
  }
}

}  // namespace qb
