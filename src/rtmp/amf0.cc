#include "rtmp/amf0.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/text_format.h"
#include "rtmp/byte_io.h"

namespace qb::rtmp::amf0 {
namespace {

constexpr size_t kMaxShortString = 0xFFFF;

Error LongStringError() { return Error("not implemented: LongString"); }

Status PutShortString(std::string_view s, ByteWriter& w) {
  if (s.size() > kMaxShortString) return LongStringError();
  w.PutU16(static_cast<uint16_t>(s.size()));
  w.PutText(s);
  return Ok();
}

Status PutMembers(const std::vector<Member>& members, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  for (const Member& m : members) {
    if (Status s = PutShortString(m.key, w); !s) return s;
    if (Status s = Encode(m.value, out); !s) return s;
  }
  // The end marker: an empty key followed by the object-end marker.
  w.PutU16(0);
  w.PutU8(kObjectEndMarker);
  return Ok();
}

std::string FormatNumber(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

void DescribeInto(const Value& v, std::string* out);

void DescribeMembers(const std::vector<Member>& members, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const Member& m : members) {
    if (!first) out->push_back(' ');
    first = false;
    out->append(m.key).push_back(':');
    DescribeInto(m.value, out);
  }
  out->push_back('}');
}

void DescribeInto(const Value& v, std::string* out) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out->append("null");
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out->append("undefined");
        } else if constexpr (std::is_same_v<T, Unsupported>) {
          out->append("unsupported");
        } else if constexpr (std::is_same_v<T, double>) {
          out->append(FormatNumber(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out->append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->append(Quote(x));
        } else if constexpr (std::is_same_v<T, Object>) {
          DescribeMembers(x.members, out);
        } else if constexpr (std::is_same_v<T, EcmaArray>) {
          out->append("ecma");
          DescribeMembers(x.entries, out);
        } else if constexpr (std::is_same_v<T, StrictArray>) {
          out->push_back('[');
          for (size_t i = 0; i < x.items.size(); ++i) {
            if (i > 0) out->push_back(' ');
            DescribeInto(x.items[i], out);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, Date>) {
          out->append("date(").append(FormatNumber(x.unix_ms)).push_back(')');
        } else if constexpr (std::is_same_v<T, XmlDocument>) {
          out->append("xml(").append(Quote(x.text)).push_back(')');
        } else if constexpr (std::is_same_v<T, TypedObject>) {
          out->append(x.class_name);
          DescribeMembers(x.members, out);
        }
      },
      v.variant());
}

// Recursive-descent reader over one input; `depth` guards the nesting.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> in) : r_(in) {}
  size_t offset() const { return r_.offset(); }

  Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Error("AMF0 value is nested too deeply");
    auto marker = r_.U8();
    if (!marker) return marker.error();
    switch (*marker) {
      case kNumberMarker: {
        auto d = r_.Double();
        if (!d) return d.error();
        return Value(*d);
      }
      case kBooleanMarker: {
        auto b = r_.U8();
        if (!b) return b.error();
        return Value(*b != 0);
      }
      case kStringMarker: {
        auto s = ShortString();
        if (!s) return s.error();
        return Value(std::move(*s));
      }
      case kLongStringMarker: {
        auto s = LongText();
        if (!s) return s.error();
        return Value(std::move(*s));
      }
      case kXmlDocumentMarker: {
        auto s = LongText();
        if (!s) return s.error();
        return Value(XmlDocument{std::move(*s)});
      }
      case kObjectMarker: {
        auto m = Members(depth);
        if (!m) return m.error();
        return Value(Object{std::move(*m)});
      }
      case kEcmaArrayMarker: {
        // The count is advisory: the entries end at the end marker.
        if (auto count = r_.U32(); !count) return count.error();
        auto m = Members(depth);
        if (!m) return m.error();
        return Value(EcmaArray{std::move(*m)});
      }
      case kTypedObjectMarker: {
        auto name = ShortString();
        if (!name) return name.error();
        auto m = Members(depth);
        if (!m) return m.error();
        return Value(TypedObject{std::move(*name), std::move(*m)});
      }
      case kStrictArrayMarker: {
        auto count = r_.U32();
        if (!count) return count.error();
        // Every value takes at least one byte, so a larger count is a lie.
        if (*count > r_.remaining()) return UnexpectedEOF();
        // No reserve: nested arrays could each claim the whole input.
        StrictArray a;
        for (uint32_t i = 0; i < *count; ++i) {
          auto item = ParseValue(depth + 1);
          if (!item) return item.error();
          a.items.push_back(std::move(*item));
        }
        return Value(std::move(a));
      }
      case kDateMarker: {
        auto ms = r_.Double();
        if (!ms) return ms.error();
        auto tz = r_.U16();
        if (!tz) return tz.error();
        return Value(Date{*ms, static_cast<int16_t>(*tz)});
      }
      case kNullMarker:
        return Value(Null{});
      case kUndefinedMarker:
        return Value(Undefined{});
      case kUnsupportedMarker:
        return Value(Unsupported{});
      case kReferenceMarker:
        // References would let a small input expand into a huge tree; no
        // server this client talks to uses them.
        return Error("AMF0 references are not supported");
      case kAvmPlusMarker:
        return Error("AMF3 values are not supported");
      case kObjectEndMarker:
        return Error("AMF0 object end marker outside an object");
      default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Unknown AMF0 marker: 0x%02x", *marker);
        return Error(buf);
      }
    }
  }

 private:
  Result<std::string> ShortString() {
    auto n = r_.U16();
    if (!n) return n.error();
    return r_.Text(*n);
  }
  Result<std::string> LongText() {
    auto n = r_.U32();
    if (!n) return n.error();
    return r_.Text(*n);
  }
  Result<std::vector<Member>> Members(int depth) {
    std::vector<Member> members;
    for (;;) {
      auto key = ShortString();
      if (!key) return key.error();
      if (key->empty()) {
        auto next = r_.PeekU8();
        if (!next) return next.error();
        if (*next == kObjectEndMarker) {
          (void)r_.U8();
          return members;
        }
      }
      auto value = ParseValue(depth + 1);
      if (!value) return value.error();
      members.push_back(Member{std::move(*key), std::move(*value)});
    }
  }

  ByteReader r_;
};

}  // namespace

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "Null",      "Undefined", "Number",      "Boolean",     "String",      "Object",
      "EcmaArray", "StrictArray", "Date",      "XmlDocument", "TypedObject", "Unsupported"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Variant>);
  return kNames[v.variant().index()];
}

std::string Describe(const Value& v) {
  std::string out;
  DescribeInto(v, &out);
  return out;
}

std::string Describe(std::span<const Value> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    DescribeInto(values[i], &out);
  }
  out.push_back(']');
  return out;
}

Status Encode(const Value& v, std::vector<uint8_t>* out) {
  ByteWriter w(out);
  if (const auto* d = v.get_if<double>()) {
    w.PutU8(kNumberMarker);
    w.PutDouble(*d);
  } else if (const auto* b = v.get_if<bool>()) {
    w.PutU8(kBooleanMarker);
    w.PutU8(*b ? 1 : 0);
  } else if (const auto* s = v.get_if<std::string>()) {
    if (s->size() > kMaxShortString) return LongStringError();
    w.PutU8(kStringMarker);
    return PutShortString(*s, w);
  } else if (const auto* o = v.get_if<Object>()) {
    w.PutU8(kObjectMarker);
    return PutMembers(o->members, out);
  } else if (const auto* a = v.get_if<EcmaArray>()) {
    w.PutU8(kEcmaArrayMarker);
    w.PutU32(static_cast<uint32_t>(a->entries.size()));
    return PutMembers(a->entries, out);
  } else if (v.is_null()) {
    w.PutU8(kNullMarker);
  } else {
    return Error("Unsupported AMF Encoder: Type = " + std::string(KindName(v)));
  }
  return Ok();
}

Result<Value> Decoder::Next() {
  if (AtEnd()) return Error("EOF", ErrorKind::kEndOfData);
  Parser p(in_.subspan(pos_));
  auto v = p.ParseValue(0);
  if (v) pos_ += p.offset();
  return v;
}

Result<std::vector<Value>> DecodeAll(std::span<const uint8_t> in) {
  Decoder d(in);
  std::vector<Value> values;
  while (!d.AtEnd()) {
    auto v = d.Next();
    if (!v) return v.error();
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace qb::rtmp::amf0
