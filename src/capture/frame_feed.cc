#include "capture/frame_feed.h"

#include <utility>
#include <variant>

#include "core/log_buffer.h"

namespace qb {

void CaptureHooks::Write(std::string_view line) const {
  if (log) {
    log(line);
  } else {
    Log(line);
  }
}

FrameFeed::FrameFeed(std::string log_prefix, CaptureHooks hooks)
    : log_prefix_(std::move(log_prefix)), hooks_(std::move(hooks)) {}

std::optional<Frame> FrameFeed::Fetch(const StopSignal& stop) {
  FetchResult result = NextFrame();
  if (auto* frame = std::get_if<Frame>(&result)) return std::move(*frame);
  if (const auto* error = std::get_if<FetchError>(&result)) {
    hooks_.Write(log_prefix_ + "get_buffer: " + error->text);
    if (hooks_.pause) {
      hooks_.pause(kFetchRetryPause);
    } else {
      stop.WaitFor(kFetchRetryPause);
    }
  }
  return std::nullopt;
}

}  // namespace qb
