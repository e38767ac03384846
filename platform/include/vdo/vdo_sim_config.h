// Settings of the simulated camera. Each stream takes a snapshot of them when
// it is created: from the environment (VDO_SIM_*) unless a test has set them
// in code with SetConfig, which avoids racing on setenv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vdosim {

enum class FailNew {
  kNo,
  kWithError,     // VDO_SIM_FAIL_NEW=error: NULL with the error holder set
  kWithoutError,  // VDO_SIM_FAIL_NEW=noerror: NULL, error holder left empty
};

struct Config {
  // Annex-B H.264 file played in a loop (VDO_SIM_H264); empty: DefaultClipPath().
  std::string h264_path;
  uint32_t fps = 30;     // VDO_SIM_FPS: frame rate of pacing and timestamps
  bool realtime = true;  // VDO_SIM_REALTIME=0: frames as fast as asked for
  // VDO_SIM_SPEED=N: paced N times faster than real time (timestamps keep the
  // frame rate), so that long camera times pass quickly with a camera that
  // still drops frames when the application falls behind.
  uint32_t speed = 1;
  // VDO_SIM_TICK_MS=N: a paced stream wakes at most every N ms of wall time
  // (counted from its start) and then has every frame due by that moment
  // ready at once (0: a wake-up per frame). A reader paced by a fixed sleep,
  // such as FFmpeg's -readrate (10 ms), wakes as often whatever the speed; at
  // 20 times real time a wake-up per frame would be 600 a second, which no
  // camera delivering 30 frames a second costs its application.
  uint32_t tick_ms = 0;
  uint32_t buffers = 8;  // VDO_SIM_BUFFERS: size of each stream's pool
  FailNew fail_new = FailNew::kNo;
  bool fail_start = false;       // VDO_SIM_FAIL_START=1
  uint32_t fail_get_buffer = 0;  // VDO_SIM_FAIL_GET_BUFFER=N: first N fetches fail
  // VDO_SIM_FAIL_GET_BUFFER_MS=<from>-<until>: every fetch of every stream
  // fails from <from> ms to <until> ms after the first stream of the process
  // was created, so the fault outlives a stream that is closed and opened
  // again, as a camera's video service that is down for a while does.
  // Equal bounds: never.
  uint32_t fail_get_buffer_from_ms = 0;
  uint32_t fail_get_buffer_until_ms = 0;
  // Every Nth buffer handed out (counted per stream from 1; 0 = never) carries
  // no frame / a frame of size 0 / a frame that cannot be mapped. The clip
  // frame it would have carried is lost, as with a camera. When several apply
  // to one buffer the first in this order wins.
  uint32_t empty_every = 0;       // VDO_SIM_EMPTY_EVERY
  uint32_t zero_size_every = 0;   // VDO_SIM_ZERO_SIZE_EVERY
  uint32_t unmappable_every = 0;  // VDO_SIM_UNMAPPABLE_EVERY
  // VDO_SIM_FAIL_BUFFER_UNREF=1: returning a buffer reports an error (the
  // buffer is taken back all the same).
  bool fail_buffer_unref = false;
  // VDO_SIM_REPORT_EVERY=S: every S seconds of stream time, and once more
  // when the stream is released, a line on standard error with the frames
  // delivered and dropped so far, for benchmarks that outlive no stream
  // (0 = never).
  uint32_t report_every_s = 0;
  // VDO_SIM_FRAMES=N: each stream has N frames (the clip looped as needed);
  // after them every fetch waits one frame interval and hands out a buffer
  // without a frame, as a camera with nothing new to give. A benchmark with
  // an unpaced camera then knows exactly how much work it asked for
  // (0 = frames for ever).
  uint32_t frames = 0;
};

// Defaults overlaid with the VDO_SIM_* environment variables. A value that
// cannot be used is reported on standard error and the default kept.
Config ConfigFromEnvironment();

// Streams created from now on use `config`; std::nullopt goes back to the
// environment. Thread-safe.
void SetConfig(std::optional<Config> config);

// The clip that the build generates into its build tree.
const char* DefaultClipPath();

}  // namespace vdosim
