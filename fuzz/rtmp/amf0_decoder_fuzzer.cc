// AMF0 values from the server: decoded, rendered for diagnostics, encoded
// again where the encoder supports the kind, and read by the answer and body
// decoders.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtmp/amf0.h"
#include "rtmp/command_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::rtmp;
  const std::span<const uint8_t> in(data, size);
  amf0::Decoder decoder(in);
  std::vector<amf0::Value> values;
  while (!decoder.AtEnd()) {
    auto v = decoder.Next();
    if (!v) break;
    values.push_back(std::move(*v));
  }
  (void)amf0::Describe(values);
  for (const amf0::Value& v : values) {
    std::vector<uint8_t> out;
    if (amf0::Encode(v, &out)) {
      // What the encoder writes decodes to a value that encodes the same
      // (bytes, not values: NaN never equals itself).
      auto back = amf0::DecodeAll(out);
      if (!back || back->size() != 1) __builtin_trap();
      std::vector<uint8_t> again;
      if (!amf0::Encode((*back)[0], &again) || again != out) __builtin_trap();
    }
  }
  (void)DecodeBodyConnectResult(in);
  (void)DecodeBodyCreateStreamResult(in);
  (void)DecodeCommandBody("connect", 1, in);
  (void)DecodeCommandBody("publish", 0, in);
  (void)DecodeCommandBody("play", 0, in);
  (void)DecodeCommandBody("onStatus", 0, in);
  (void)DecodeDataBody("@setDataFrame", in);
  (void)DecodeMessage(20, in);
  (void)DecodeMessage(18, in);
  return 0;
}
