// One encoded video frame as a run receives it from the camera.
#pragma once

#include <cstdint>
#include <vector>

namespace qb {

struct Frame {
  // One H.264 access unit in Annex-B form (NAL units behind start codes),
  // copied out of the camera's buffer: the run owns it. Parameter sets come
  // in band, in the frames that carry them.
  std::vector<uint8_t> data;
  // Capture time in microseconds on the camera's clock, increasing along the
  // stream. Only differences between frames mean anything.
  int64_t ts_us = 0;
};

}  // namespace qb
