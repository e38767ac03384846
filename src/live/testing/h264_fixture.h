// Small H.264 access units for the live push tests: real parameter sets of a
// 64x48 Baseline stream (from x264), and slices whose bodies are filler, since
// nothing in the publisher decodes slice data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qb::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Bytes kStartCode = {0x00, 0x00, 0x00, 0x01};
// clang-format off
inline const Bytes kSps64x48 = {0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x7B, 0x01, 0x10, 0x00, 0x00,
                                0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x22, 0x64,
                                0x80};
inline const Bytes kPps64x48 = {0x68, 0xCB, 0x83, 0xCB, 0x20};
// clang-format on
inline const Bytes kAud = {0x09, 0xF0};
inline const Bytes kIdrSlice = {0x65, 0x88, 0x84, 0x00, 0x21};
inline const Bytes kInterSlice = {0x41, 0x9A, 0x02, 0x04};

// AUD, SPS, PPS, IDR slice: what the camera sends at every key frame.
inline Bytes KeyFrame() {
  return Cat(
      {kStartCode, kAud, kStartCode, kSps64x48, kStartCode, kPps64x48, kStartCode, kIdrSlice});
}
inline Bytes InterFrame() { return Cat({kStartCode, kAud, kStartCode, kInterSlice}); }
inline Bytes IdrOnly() { return Cat({kStartCode, kIdrSlice}); }

}  // namespace qb::testing
