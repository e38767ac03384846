// The camera's own stream behind the runs' FrameFeed, and how a run's wiring
// opens it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "capture/frame_feed.h"
#include "capture/frame_source.h"

namespace qb {

class CameraFeed : public FrameFeed {
 public:
  // Takes over `source`, normally an opened one; the stream is released on
  // Close or destruction.
  CameraFeed(FrameSource source, std::string log_prefix, CaptureHooks hooks = {});

  void Close() override { source_.Close(); }

 protected:
  FetchResult NextFrame(std::vector<uint8_t> reuse) override {
    return source_.NextFrame(std::move(reuse));
  }
  bool Reopen() override;

 private:
  FrameSource source_;
};

// Opens the camera's H.264 stream and logs the outcome with `log_prefix` in
// front, as OpenFrameSource does. Null when it could not be opened; nothing
// is held then.
std::unique_ptr<FrameFeed> OpenCameraFeed(std::string_view log_prefix,
                                          const CaptureHooks& hooks = {});

}  // namespace qb
