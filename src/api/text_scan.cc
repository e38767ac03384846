#include "api/text_scan.h"

#include "core/unicode_space.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace qb {
namespace {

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

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const size_t space = UnicodeSpaceAt(text.substr(i));
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // A byte at a time through other characters: their continuation bytes
    // never start a white-space character.
    i += space ? space : 1;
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
    const size_t space = UnicodeSpaceAt(text.substr(i));
    if (!space) break;
    i += space;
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
