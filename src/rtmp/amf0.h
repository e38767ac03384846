// AMF0 values: the value model, the encoder (which writes only the kinds this
// client sends) and the decoder (which reads every kind a server may send,
// except references and AMF3 switches).
//
// Encoded forms written here (marker byte first, integers big-endian):
//   number       00 | IEEE 754 double (8)
//   boolean      01 | 00 or 01
//   string       02 | length (2) | UTF-8 bytes          (more than 65,535 bytes: refused)
//   object       03 | { key length (2) | key | value }* | 00 00 09
//   null         05
//   ECMA array   08 | entry count (4) | { key length (2) | key | value }* | 00 00 09
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/byte_writer.h"
#include "core/error.h"

namespace qb::rtmp {

// A value or message that ends before its last field: "unexpected EOF" (kind
// kEndOfData).
inline Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::kEndOfData); }

}  // namespace qb::rtmp

namespace qb::rtmp::amf0 {

enum Marker : uint8_t {
  kNumberMarker = 0x00,
  kBooleanMarker = 0x01,
  kStringMarker = 0x02,
  kObjectMarker = 0x03,
  kMovieClipMarker = 0x04,
  kNullMarker = 0x05,
  kUndefinedMarker = 0x06,
  kReferenceMarker = 0x07,
  kEcmaArrayMarker = 0x08,
  kObjectEndMarker = 0x09,
  kStrictArrayMarker = 0x0A,
  kDateMarker = 0x0B,
  kLongStringMarker = 0x0C,
  kUnsupportedMarker = 0x0D,
  kRecordSetMarker = 0x0E,
  kXmlDocumentMarker = 0x0F,
  kTypedObjectMarker = 0x10,
  kAvmPlusMarker = 0x11,
};

// Nesting deeper than this is refused when decoding, so hostile input cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 64;

// Memory a decoder may give its values: this many bytes per byte of input,
// plus kDecodedBytesBase. Each value counts as a member record (key and
// value) plus its text; a one-byte null, which becomes a record of 64 bytes
// or more, cannot multiply a message's memory beyond this. With command
// messages capped at 64 KiB (StreamControlStateConfig) a decode holds at
// most about half a MiB.
inline constexpr size_t kDecodedBytesPerInputByte = 8;
inline constexpr size_t kDecodedBytesBase = 4096;

// How much of a value Describe renders by default: what a server sent fits
// in a diagnostic line without filling the log.
inline constexpr size_t kDescribeMaxBytes = 512;

class Value;
struct Member;

struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};
// Members in declaration (or received) order.
struct Object {
  std::vector<Member> members;
  bool operator==(const Object&) const = default;
};
// An unordered key-value table that goes on the wire as an ECMA array.
struct EcmaArray {
  std::vector<Member> entries;
  bool operator==(const EcmaArray&) const = default;
};
struct StrictArray {
  std::vector<Value> items;
  bool operator==(const StrictArray&) const = default;
};
struct Date {
  double unix_ms = 0;
  int16_t time_zone = 0;
  bool operator==(const Date&) const = default;
};
struct XmlDocument {
  std::string text;
  bool operator==(const XmlDocument&) const = default;
};
struct TypedObject {
  std::string class_name;
  std::vector<Member> members;
  bool operator==(const TypedObject&) const = default;
};

class Value {
 public:
  using Variant = std::variant<Null, Undefined, double, bool, std::string, Object, EcmaArray,
                               StrictArray, Date, XmlDocument, TypedObject, Unsupported>;

  Value();
  // Implicit by design: any kind converts, integers to numbers and texts to
  // strings. Defined below, or as templates, because the kinds that hold
  // members are complete only once Member is.
  template <typename T>
  requires(std::constructible_from<Variant, T&&> && !std::is_convertible_v<T, const char*> &&
           (!std::integral<std::remove_cvref_t<T>> || std::same_as<std::remove_cvref_t<T>, bool>))
      Value(T&& v)  // NOLINT
      : v_(std::forward<T>(v)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n);  // NOLINT
  Value(std::string_view s);                    // NOLINT
  Value(const char* s);                         // NOLINT

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  bool is_null() const { return std::holds_alternative<Null>(v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() : v_(Null{}) {}
template <std::integral T>
requires(!std::same_as<T, bool>) inline Value::Value(T n) : v_(static_cast<double>(n)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}

inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// The kind of a value as error texts name it ("Number", "EcmaArray", ...).
std::string_view KindName(const Value& v);

// A one-line rendering with member names, for diagnostics:
// [null {level:"status" code:"NetStream.Publish.Start"}]. Texts are quoted
// (Quote); the rendering stops at about `max_bytes` and then ends in "…".
std::string Describe(const Value& v, size_t max_bytes = kDescribeMaxBytes);
std::string Describe(std::span<const Value> values, size_t max_bytes = kDescribeMaxBytes);

// Appends one value to `out`. Fails, leaving `out` in an unspecified but valid
// state, for texts or keys of more than 65,535 bytes ("not implemented:
// LongString") and for kinds that are only ever decoded ("Unsupported AMF
// Encoder: Type = Undefined").
Status Encode(const Value& v, std::vector<uint8_t>* out);
Status Encode(const Value& v, ByteWriter& out);

// Decodes consecutive values from a byte span, all of them within one
// memory budget (kDecodedBytesPerInputByte).
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in)
      : in_(in), budget_(kDecodedBytesPerInputByte * in.size() + kDecodedBytesBase) {}

  bool AtEnd() const { return pos_ >= in_.size(); }
  // The bytes not decoded yet.
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

  // The next value. At the end of the input: "EOF" (kind kEndOfData); inside a
  // truncated value: "unexpected EOF" (kEndOfData); "AMF0 value is nested
  // too deeply" past kMaxDepth; "AMF0 values would take more than 8 times
  // their size in memory" past the budget. On any error the position is
  // left where the failed value began.
  Result<Value> Next();

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  size_t budget_;  // bytes left for the values still to come
};

// A number as a signed 64-bit integer, truncated toward zero and saturated at
// the ends of the range (NaN gives 0), so that hostile numbers stay defined.
inline int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Every value in `in`, in order.
Result<std::vector<Value>> DecodeAll(std::span<const uint8_t> in);

}  // namespace qb::rtmp::amf0
