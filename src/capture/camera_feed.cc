/*
 * Adapts a FrameSource to FrameFeed: frames come straight from the source, and a reopen releases
 * the current stream before opening a fresh one with the same prefix and hooks.
 */
#include "capture/camera_feed.h"

#include <utility>

#include "capture/capture_loop.h"

namespace qb {

CameraFeed::CameraFeed(FrameSource source, std::string log_prefix, CaptureHooks hooks)
    : FrameFeed(std::move(log_prefix), std::move(hooks)), source_(std::move(source)) {}

bool CameraFeed::Reopen() {
  // Closed first, so the old stream is released even when the new open fails.
  source_.Close();
  return OpenFrameSource(source_, log_prefix(), hooks());
}

std::unique_ptr<FrameFeed> OpenCameraFeed(std::string_view log_prefix, const CaptureHooks& hooks) {
  FrameSource source;
  if (!OpenFrameSource(source, log_prefix, hooks)) return nullptr;
  return std::make_unique<CameraFeed>(std::move(source), std::string(log_prefix), hooks);
}

}  // namespace qb
