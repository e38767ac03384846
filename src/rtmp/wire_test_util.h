// Builders for expected wire bytes in tests: AMF0 fields spelled out one by
// one, so that golden bodies read field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qb::rtmp::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An object key: length (2) and the bytes.
inline Bytes Key(std::string_view s) {
  Bytes out = {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// AMF0 string: 0x02, length (2), bytes.
inline Bytes Str(std::string_view s) { return Cat({{0x02}, Key(s)}); }

// AMF0 number: 0x00, IEEE 754 double big-endian.
inline Bytes Num(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  Bytes out = {0x00};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

}  // namespace qb::rtmp::testutil
