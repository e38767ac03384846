/*
 * Writes JSON text. AppendJsonString quotes and escapes strings, replacing invalid UTF-8 byte by
 * byte, and FormatJsonNumber prints doubles. JsonWriter appends tokens to one buffer and keeps a
 * stack with one entry per open object or array, so BeforeValue knows when to emit a comma and how
 * far to indent. Key sets a flag so that the value after it gets no comma of its own. Callers must
 * balance each Begin call with its End call.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qb {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate, pass through, except the two separators.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the input counts as invalid.
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (valid) {
      const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      // Overlong forms, values past 0x10FFFF and surrogates are rejected; e.g. C0 80 decodes to 0,
      // which is below the 2-byte minimum of 0x80.
      valid = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid, yet they are escaped instead of copied.
    if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string FormatJsonNumber(double value) {
  // NaN and the infinities have no JSON form and are written as 0.
  if (!std::isfinite(value)) return "0";
  char buf[64];
  const double mag = std::fabs(value);
  // Plain decimal in the usual range, exponent form only for extreme values.
  const auto format = (mag != 0 && (mag < 1e-6 || mag >= 1e21)) ? std::chars_format::scientific
                                                                : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string out(buf, res.ptr);
  // A negative exponent carries no leading zero: 1e-7, not 1e-07.
  const size_t n = out.size();
  // E.g. 1e-7 comes out of to_chars as "1e-07" and loses the zero to become "1e-7"; two-digit and
  // positive exponents are left alone.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

void JsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // A value written right after its key takes no comma and no newline; Key already handled both.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no enclosing container, so no separator is written.
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  if (style_ == Style::kIndented) NewLine();
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_.push_back(bracket);
  levels_.push_back({});
}

void JsonWriter::Close(char bracket) {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  // An empty container closes on the same line, giving {} or [] in both styles.
  if (style_ == Style::kIndented && !empty) NewLine();
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.append(style_ == Style::kIndented ? ": " : ":");
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  out_.append(FormatJsonNumber(value));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

}  // namespace qb
