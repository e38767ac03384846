/*
 * Builds the onMetaData entries in a fixed order. Only width and height come from the caller, and
 * every number is a double because AMF0 has no other number type.
 */
#include "live/stream_metadata.h"

namespace qb {

StreamMetadata MakeStreamMetadata(uint32_t width, uint32_t height) {
  return {
      {"duration", 0.0},
      {"width", static_cast<double>(width)},
      {"height", static_cast<double>(height)},
      {"videocodecid", 7.0},  // AVC
      {"videodatarate", 0.0},
      {"framerate", 30.0},
      {"audiocodecid", 10.0},  // AAC
      {"audiodatarate", 0.0},
      {"audiosamplerate", 44100.0},
      {"audiosamplesize", 16.0},
      {"audiochannels", 2.0},
      {"stereo", true},
      {"encoder", std::string(kMetadataEncoder)},
  };
}

}  // namespace qb
