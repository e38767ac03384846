#include "api/text_scan.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace qb {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at the start of `s`; `len` receives its length
// (1 for an invalid byte, which decodes as kInvalid).
char32_t DecodeFront(std::string_view s, size_t& len) {
  const auto b = static_cast<unsigned char>(s[0]);
  len = 1;
  if (b < 0x80) return b;
  const size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || n > s.size()) return kInvalid;
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = n;
  return cp;
}

// Decodes the UTF-8 sequence that ends `s`; `len` as DecodeFront.
char32_t DecodeBack(std::string_view s, size_t& len) {
  // A sequence is at most 4 bytes: find its lead byte, then decode forward.
  const size_t max_back = s.size() < 4 ? s.size() : 4;
  for (size_t n = 1; n <= max_back; ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t got = 0;
    const char32_t cp = DecodeFront(s.substr(s.size() - n), got);
    if (cp != kInvalid && got == n) {
      len = n;
      return cp;
    }
    break;
  }
  len = 1;
  return kInvalid;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-decodes one name or value; empty optional on a malformed %-escape.
std::optional<std::string> FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && IsUnicodeSpace(DecodeFront(text, len))) text.remove_prefix(len);
  while (!text.empty() && IsUnicodeSpace(DecodeBack(text, len))) text.remove_suffix(len);
  return text;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    const bool space = IsUnicodeSpace(DecodeFront(text.substr(i), len));
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string FirstQueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const auto key = FormDecode(pair.substr(0, eq));
    const auto value =
        FormDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

std::optional<int> ScanDecimalInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') return std::nullopt;
    size_t len = 0;
    if (!IsUnicodeSpace(DecodeFront(text.substr(i), len))) break;
    i += len;
  }
  size_t end = i;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  const size_t digits_start = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == digits_start) return std::nullopt;
  // from_chars takes no '+'; the digits alone are read and the sign applied.
  const bool negative = text[i] == '-';
  uint64_t magnitude = 0;
  const auto res = std::from_chars(text.data() + digits_start, text.data() + end, magnitude);
  if (res.ec != std::errc{}) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int>::max();
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  const auto signed_value = static_cast<int64_t>(magnitude);
  return static_cast<int>(negative ? -signed_value : signed_value);
}

}  // namespace qb
