// Query strings, "n" counts and texts to trim, as clients send them.
#include <string>
#include <string_view>

#include "api/text_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string action = qb::FirstQueryValue(text, "action");
  if (action.size() > text.size()) __builtin_trap();
  (void)qb::ScanDecimalInt(text);
  const std::string_view trimmed = qb::TrimUnicodeSpace(text);
  if (qb::TrimUnicodeSpace(trimmed) != trimmed) __builtin_trap();  // trimming is idempotent
  for (const std::string_view field : qb::SplitFields(text)) {
    if (field.empty() || qb::TrimUnicodeSpace(field) != field) __builtin_trap();
  }
  return 0;
}
