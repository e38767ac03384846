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

struct Null {};
struct Undefined {};
struct Unsupported {};
// Members in declaration (or received) order.
struct Object {
  std::vector<Member> members;
};
// An unordered key-value table that goes on the wire as an ECMA array.
struct EcmaArray {
  std::vector<Member> entries;
};
struct StrictArray {
  std::vector<Value> items;
};
struct Date {
  double unix_ms = 0;
  int16_t time_zone = 0;
};
struct XmlDocument {
  std::string text;
};
struct TypedObject {
  std::string class_name;
  std::vector<Member> members;
};

bool operator==(const Null&, const Null&);
bool operator==(const Undefined&, const Undefined&);
bool operator==(const Unsupported&, const Unsupported&);
bool operator==(const Object& a, const Object& b);
bool operator==(const EcmaArray& a, const EcmaArray& b);
bool operator==(const StrictArray& a, const StrictArray& b);
bool operator==(const Date& a, const Date& b);
bool operator==(const XmlDocument& a, const XmlDocument& b);
bool operator==(const TypedObject& a, const TypedObject& b);

// The members that touch the recursive alternatives are defined below, once
// Member is complete.
class Value {
 public:
  using Variant = std::variant<Null, Undefined, double, bool, std::string, Object, EcmaArray,
                               StrictArray, Date, XmlDocument, TypedObject, Unsupported>;

  Value();
  Value(Null n);       // NOLINT: implicit by design, as for every kind below
  Value(Undefined u);  // NOLINT
  Value(double d);     // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n);  // NOLINT
  Value(bool b);                                // NOLINT
  Value(std::string s);                         // NOLINT
  Value(std::string_view s);                    // NOLINT
  Value(const char* s);                         // NOLINT
  Value(Object o);                              // NOLINT
  Value(EcmaArray a);                           // NOLINT
  Value(StrictArray a);                         // NOLINT
  Value(Date d);                                // NOLINT
  Value(XmlDocument x);                         // NOLINT
  Value(TypedObject t);                         // NOLINT
  Value(Unsupported u);                         // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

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
};

inline Value::Value() : v_(Null{}) {}
inline Value::Value(Null n) : v_(n) {}
inline Value::Value(Undefined u) : v_(u) {}
inline Value::Value(double d) : v_(d) {}
template <std::integral T>
requires(!std::same_as<T, bool>) inline Value::Value(T n) : v_(static_cast<double>(n)) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(EcmaArray a) : v_(std::move(a)) {}
inline Value::Value(StrictArray a) : v_(std::move(a)) {}
inline Value::Value(Date d) : v_(d) {}
inline Value::Value(XmlDocument x) : v_(std::move(x)) {}
inline Value::Value(TypedObject t) : v_(std::move(t)) {}
inline Value::Value(Unsupported u) : v_(u) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline bool operator==(const Member& a, const Member& b) {
  return a.key == b.key && a.value == b.value;
}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
inline bool operator==(const Null&, const Null&) { return true; }
inline bool operator==(const Undefined&, const Undefined&) { return true; }
inline bool operator==(const Unsupported&, const Unsupported&) { return true; }
inline bool operator==(const Object& a, const Object& b) { return a.members == b.members; }
inline bool operator==(const EcmaArray& a, const EcmaArray& b) { return a.entries == b.entries; }
inline bool operator==(const StrictArray& a, const StrictArray& b) { return a.items == b.items; }
inline bool operator==(const Date& a, const Date& b) {
  return a.unix_ms == b.unix_ms && a.time_zone == b.time_zone;
}
inline bool operator==(const XmlDocument& a, const XmlDocument& b) { return a.text == b.text; }
inline bool operator==(const TypedObject& a, const TypedObject& b) {
  return a.class_name == b.class_name && a.members == b.members;
}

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
