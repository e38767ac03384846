#include "capture/capture_loop.h"

#include <string>
#include <utility>
#include <variant>

#include "core/log_buffer.h"

namespace qb {
namespace {

void Emit(const CaptureHooks& hooks, std::string_view prefix, std::string_view what,
          std::string_view text = {}) {
  std::string line;
  line.reserve(prefix.size() + what.size() + text.size());
  line.append(prefix).append(what).append(text);
  if (hooks.log) {
    hooks.log(line);
  } else {
    Log(line);
  }
}

}  // namespace

bool OpenFrameSource(FrameSource& source, std::string_view log_prefix,
                     const CaptureHooks& hooks) {
  if (auto failure = source.open()) {
    const std::string_view what = failure->step == OpenStep::kCreateStream
                                      ? "vdo_stream_new(H264) failed: "
                                      : "vdo_stream_start failed: ";
    Emit(hooks, log_prefix, what, failure->text);
    return false;
  }
  Emit(hooks, log_prefix, "H.264 stream started");
  return true;
}

std::optional<Frame> FetchFrame(FrameSource& source, const StopSignal& stop,
                                std::string_view log_prefix, const CaptureHooks& hooks) {
  FetchResult result = source.nextFrame();
  if (auto* frame = std::get_if<Frame>(&result)) return std::move(*frame);
  if (const auto* error = std::get_if<FetchError>(&result)) {
    Emit(hooks, log_prefix, "get_buffer: ", error->text);
    if (hooks.pause) {
      hooks.pause(kFetchRetryPause);
    } else {
      stop.WaitFor(kFetchRetryPause);
    }
  }
  return std::nullopt;
}

void RunCaptureLoop(FrameSource& source, const StopSignal& stop, std::string_view log_prefix,
                    const std::function<void(Frame&&)>& on_frame, const CaptureHooks& hooks) {
  while (!stop.stopped()) {
    if (auto frame = FetchFrame(source, stop, log_prefix, hooks)) on_frame(std::move(*frame));
  }
}

}  // namespace qb
