// The one JSON writer behind every JSON text the system produces. The bytes are
// a contract with stored files and peers, so escaping and number forms are
// fixed here rather than left to a library:
//   - strings: \" \\ \n \r \t short escapes, other control characters as
//     \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
//     invalid UTF-8 replaced by U+FFFD;
//   - integers in decimal; fractional numbers in their shortest round-trip
//     decimal form, whole values without a decimal point (0, 100);
//   - compact (no blanks) or indented by two blanks with ": " after keys.
// Key order is the caller's: tables write their keys in ascending byte order
// (iterate a std::map), records in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };

  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts an already encoded JSON value as it stands.
  JsonWriter& Raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();

  struct Level {
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `value` as a JSON string literal with the escapes above.
void AppendJsonString(std::string& out, std::string_view value);

// Shortest round-trip decimal form; whole values have no decimal point.
// Non-finite values, which JSON cannot carry, are written as 0.
std::string FormatJsonNumber(double value);

}  // namespace qb
