// The simulated camera alone, for the recording comparison: takes <frames>
// frames from the camera's H.264 stream as quillbox's capture does (fetch,
// map, give back) and does nothing with them, so that its CPU time is what
// the simulated camera and the waits for its frames cost inside quillbox.
// On a camera that work is the video service's. Configured by the same
// VDO_SIM_* variables as quillbox.
//   camera_alone <frames>
#include <glib-object.h>

#include <cstdio>
#include <cstdlib>

#include "vdo/vdo_stream.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: camera_alone <frames>\n");
    return 2;
  }
  const long wanted = std::strtol(argv[1], nullptr, 10);
  VdoMap* settings = vdo_map_new();
  vdo_map_set_uint32(settings, "channel", 1);
  vdo_map_set_uint32(settings, "format", 0);  // H.264
  GError* error = nullptr;
  VdoStream* stream = vdo_stream_new(settings, nullptr, &error);
  g_object_unref(settings);
  if (stream == nullptr || !vdo_stream_start(stream, &error)) {
    std::fprintf(stderr, "camera: %s\n", error != nullptr ? error->message : "?");
    return 1;
  }
  long frames = 0;
  while (frames < wanted) {
    VdoBuffer* buffer = vdo_stream_get_buffer(stream, &error);
    if (buffer == nullptr) {
      g_clear_error(&error);
      continue;
    }
    VdoFrame* frame = vdo_buffer_get_frame(buffer);
    if (frame != nullptr && vdo_frame_get_size(frame) > 0 && vdo_frame_memmap(frame) != nullptr) {
      vdo_frame_unmap(frame);
      ++frames;
    }
    vdo_stream_buffer_unref(stream, &buffer, &error);
    g_clear_error(&error);
  }
  g_object_unref(stream);
  std::printf("%ld\n", frames);
  return 0;
}
