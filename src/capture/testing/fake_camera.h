// A scripted camera for the runs' tests: an opened FrameFeed whose fetches
// go through the shared fetch (FrameFeed::Fetch), so a failed fetch is logged
// with the prefix and paused on exactly as the real camera's is.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "capture/frame_feed.h"
#include "capture/frame_source.h"
#include "core/stop_signal.h"

namespace qb::testing {

class FakeCamera final : public FrameFeed {
 public:
  // Hands out `script` one fetch result at a time; once it is used up, gives
  // `stop_when_done` (as the run's supervisor would) and answers with skips.
  // `on_release` is called once, on Close or destruction, whichever is first.
  FakeCamera(std::deque<FetchResult> script, StopSignal& stop_when_done,
             std::function<void()> on_release, std::string log_prefix, CaptureHooks hooks = {})
      : FrameFeed(std::move(log_prefix), std::move(hooks)),
        script_(std::move(script)),
        stop_when_done_(stop_when_done),
        on_release_(std::move(on_release)) {}
  ~FakeCamera() override { Close(); }

  void Close() override {
    if (released_) return;
    released_ = true;
    if (on_release_) on_release_();
  }

 protected:
  FetchResult NextFrame(std::vector<uint8_t> /*reuse*/) override {
    if (script_.empty()) {
      stop_when_done_.Stop();
      return SkippedFrame{};
    }
    FetchResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  // The script goes on as if nothing had happened.
  bool Reopen() override { return true; }

 private:
  std::deque<FetchResult> script_;
  StopSignal& stop_when_done_;
  std::function<void()> on_release_;
  bool released_ = false;
};

}  // namespace qb::testing
