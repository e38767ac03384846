// Decodes arbitrary bytes as a presign answer. It must never crash, an error
// text must never quote the input (a '?' in it could only have come from a
// pre-signed URL's query), and the answer's quick reader must agree with the
// full JSON parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/presign_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = qb::DecodePresignResponse(body);
  if (!resp.ok() && resp.error().message().find('?') != std::string::npos) std::abort();
  auto full = qb::DecodePresignResponseWithParserForTesting(body);
  if (resp.ok() != full.ok()) std::abort();
  if (resp.ok() ? !(*resp == *full) : resp.error().message() != full.error().message()) {
    std::abort();
  }
  return 0;
}
