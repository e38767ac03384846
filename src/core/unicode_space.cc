#include "core/unicode_space.h"

#include <cstdint>

namespace qb {
namespace {

uint8_t ByteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Length of the white-space character that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const size_t start = s.size() - len;
    if ((ByteAt(s, start) & 0xC0) == 0x80) continue;  // inside a sequence
    return UnicodeSpaceAt(s.substr(start)) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t UnicodeSpaceAt(std::string_view text) {
  if (text.empty()) return 0;
  const uint8_t b0 = ByteAt(text, 0);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  size_t len;
  char32_t c;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F;
  } else {
    return 0;  // every white-space character fits in three bytes
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((ByteAt(text, i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (ByteAt(text, i) & 0x3F);
  }
  // Overlong forms are invalid UTF-8, not white space.
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800)) return 0;
  return IsUnicodeSpace(c) ? len : 0;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (size_t n = UnicodeSpaceAt(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

bool IsBlank(std::string_view text) { return TrimUnicodeSpace(text).empty(); }

}  // namespace qb
