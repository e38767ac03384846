/*
 * Builds the fetch both runs use on top of a subclass's NextFrame and Reopen. Fetch counts an
 * unbroken run of failed fetches from failing_since_, and reopens once it has lasted reopen_wait_.
 * While stream_down_ is set it only pauses and retries the reopen. The hooks send log lines,
 * pauses and clock reads to tests, or by default to the process log, the stop signal and
 * steady_clock.
 */
#include "capture/frame_feed.h"

#include <algorithm>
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

std::chrono::steady_clock::time_point CaptureHooks::Now() const {
  return now ? now() : std::chrono::steady_clock::now();
}

FrameFeed::FrameFeed(std::string log_prefix, CaptureHooks hooks)
    : log_prefix_(std::move(log_prefix)), hooks_(std::move(hooks)) {}

void FrameFeed::Pause(std::chrono::milliseconds pause, const StopSignal& stop) const {
  if (hooks_.pause) {
    hooks_.pause(pause);
  } else {
    stop.WaitFor(pause);
  }
}

void FrameFeed::TryReopen() {
  failing_since_.reset();
  stream_down_ = !Reopen();
  // The wait doubles after every attempt, successful or not, and only a frame resets it: 5 s, then
  // 10, 20, 40, then 60 s from then on.
  reopen_wait_ = std::min(2 * reopen_wait_, std::chrono::seconds(kReopenAfterMax));
}

std::optional<Frame> FrameFeed::Fetch(const StopSignal& stop, std::vector<uint8_t> reuse) {
  if (stream_down_) {
    Pause(reopen_wait_, stop);
    // A stop during the pause skips the attempt, so a stopping run does not open the stream again.
    if (!stop.stopped()) TryReopen();
    return std::nullopt;
  }
  FetchResult result = NextFrame(std::move(reuse));
  if (auto* frame = std::get_if<Frame>(&result)) {
    failing_since_.reset();
    reopen_wait_ = kReopenAfter;
    return std::move(*frame);
  }
  const auto* error = std::get_if<FetchError>(&result);
  if (error == nullptr) {  // a skip: the fetch itself worked
    failing_since_.reset();
    return std::nullopt;
  }
  hooks_.Write(log_prefix_ + "get_buffer: " + error->text);
  const auto now = hooks_.Now();
  // The first failure only starts the window. With 10 ms pauses, the 501st failure in a row is the
  // first to reach 5 s.
  if (!failing_since_) {
    failing_since_ = now;
  } else if (now - *failing_since_ >= reopen_wait_) {
    hooks_.Write(log_prefix_ + "get_buffer failing for " + std::to_string(reopen_wait_.count()) +
                 " s — reopening the H.264 stream");
    TryReopen();
    return std::nullopt;
  }
  Pause(kFetchRetryPause, stop);
  return std::nullopt;
}

}  // namespace qb
