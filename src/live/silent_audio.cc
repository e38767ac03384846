#include "live/silent_audio.h"

namespace qb {
namespace {

// clang-format off
constexpr uint8_t kSeqHeader[4] = {
  0xAF,        // AAC, 44 kHz, 16-bit, stereo
  0x00,        // AAC sequence header
  0x12, 0x10,  // AudioSpecificConfig
};
constexpr uint8_t kFrame[8] = {
  0xAF,                                // AAC, 44 kHz, 16-bit, stereo
  0x01,                                // raw AAC frame
  0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C,  // silent frame
};
// clang-format on

static_assert(kSeqHeader[2] == kAacAudioSpecificConfig[0] &&
              kSeqHeader[3] == kAacAudioSpecificConfig[1]);
static_assert(kFrame[2] == kAacSilentFrame[0] && kFrame[7] == kAacSilentFrame[5]);

}  // namespace

std::span<const uint8_t> AudioSeqHeader() { return kSeqHeader; }
std::span<const uint8_t> AudioFrame() { return kFrame; }

Status PumpAudio(int64_t video_ms, int64_t& audio_samples, const AudioWriter& write_audio) {
  for (;;) {
    const int64_t audio_ms = audio_samples * 1000 / kAudioSampleRate;
    if (audio_ms > video_ms) return Ok();
    if (Status st = write_audio(static_cast<uint32_t>(audio_ms), AudioFrame()); !st) return st;
    audio_samples += kAudioSamplesPerFrame;
  }
}

}  // namespace qb
