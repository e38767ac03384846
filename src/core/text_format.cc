#include "core/text_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qb {
namespace {

// Decodes one UTF-8 sequence at `s`; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Approximates Go's unicode.IsPrint (letters, marks, numbers, punctuation,
// symbols and the ASCII blank) without its tables: controls, other spaces,
// format characters, private use and non-characters are not printable.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls, no-break space
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x8E2) return false;
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // separators, bidi, narrow space
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xF0000) return false;                   // private use planes
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  if ((cp & 0xFFFE) == 0xFFFE) return false;         // non-characters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  return true;
}

// Appends the form of the character at the start of `text` that Quote and
// PeerText show, and returns the number of bytes it took. `quoting` escapes
// the quote and the backslash too.
size_t AppendShown(std::string_view text, bool quoting, std::string* out) {
  char buf[16];
  char32_t cp = 0;
  const size_t len = DecodeUtf8(text, &cp);
  if (len == 0) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(text[0]));
    out->append(buf);
    return 1;
  }
  switch (cp) {
    case '\a':
      out->append("\\a");
      break;
    case '\b':
      out->append("\\b");
      break;
    case '\f':
      out->append("\\f");
      break;
    case '\n':
      out->append("\\n");
      break;
    case '\r':
      out->append("\\r");
      break;
    case '\t':
      out->append("\\t");
      break;
    case '\v':
      out->append("\\v");
      break;
    case '\\':
      out->append(quoting ? "\\\\" : "\\");
      break;
    case '"':
      out->append(quoting ? "\\\"" : "\"");
      break;
    default:
      if (IsPrintable(cp)) {
        out->append(text.substr(0, len));
      } else if (cp < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out->append(buf);
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out->append(buf);
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out->append(buf);
      }
  }
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) i += AppendShown(text.substr(i), true, &out);
  out.push_back('"');
  return out;
}

std::string PeerText(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view kCut = "\xE2\x80\xA6";  // "…"
  std::string out;
  // Where to cut, should the whole not fit: after the last whole character
  // that leaves room for the mark. Escaping stops once past the limit.
  size_t cut_at = 0;
  size_t i = 0;
  while (i < text.size() && out.size() <= max_bytes) {
    if (out.size() + kCut.size() <= max_bytes) cut_at = out.size();
    i += AppendShown(text.substr(i), false, &out);
  }
  if (i == text.size() && out.size() <= max_bytes) return out;
  if (out.size() + kCut.size() <= max_bytes) cut_at = out.size();
  out.resize(cut_at);
  out.append(kCut);
  return out;
}

std::string SystemErrorText(int err) {
  char buf[128];
  // GNU strerror_r: returns a pointer to the text, not always into `buf`.
  return strerror_r(err, buf, sizeof buf);
}

std::string ErrnoText(int err) {
  std::string text = SystemErrorText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string OneDecimal(int64_t thousandths) {
  const bool negative = thousandths < 0;
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(thousandths) : static_cast<uint64_t>(thousandths);
  const uint64_t tenths = (magnitude + 50) / 100;
  std::string text = (negative && tenths != 0 ? "-" : "") + std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

}  // namespace qb
