// The synthetic silent AAC track that goes with the camera's video.
//
// The camera has no sound, but ingest servers expect the audio track that the
// stream metadata announces (AAC LC, 44.1 kHz, 16-bit, stereo). Audio time is
// derived from the number of samples sent, never from a clock, so the track
// has no gaps and no drift of its own: it follows the video timestamps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"

namespace qb {

inline constexpr int64_t kAudioSampleRate = 44100;
inline constexpr int64_t kAudioSamplesPerFrame = 1024;

// MPEG-4 AudioSpecificConfig: object type 2 (AAC LC), frequency index 4
// (44,100 Hz), channel configuration 2, 1024-sample frames.
inline constexpr uint8_t kAacAudioSpecificConfig[2] = {0x12, 0x10};
// One raw AAC LC frame (no ADTS header) of 1024 silent samples per channel.
inline constexpr uint8_t kAacSilentFrame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

// FLV audio tag bodies:
//   byte 0   0xAF  sound format 10 (AAC), rate 3 (44 kHz), 16-bit, stereo
//   byte 1   AAC packet type: 0 sequence header, 1 raw frame
//   byte 2.. AudioSpecificConfig or the raw frame
std::span<const uint8_t> AudioSeqHeader();  // AF 00 12 10
std::span<const uint8_t> AudioFrame();      // AF 01 21 10 04 60 8C 1C

// Writes one audio message (timestamp in ms, low 32 bits) and returns the
// connection's result.
using AudioWriter = std::function<Status(uint32_t ts_ms, std::span<const uint8_t> payload)>;

// Sends silent frames until the audio time (samples sent, in ms, truncated)
// is past `video_ms`: every frame that starts no later than the picture has
// been sent when this returns without error. `audio_samples` counts samples
// per channel already sent on this connection; it advances by 1024 per frame
// written and is left as it was for a frame whose write failed. The first
// write error ends the pump and is returned unchanged.
Status PumpAudio(int64_t video_ms, int64_t& audio_samples, const AudioWriter& write_audio);

}  // namespace qb
