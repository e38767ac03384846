/*
 * Encodes AMF0 values to bytes, decodes them from untrusted input, and renders them as bounded
 * one-line text for diagnostics. Encode writes a marker byte and then the payload, recursing
 * through object members by way of PutMembers and stopping at the first kind or text it refuses.
 * Decoder::Next builds a fresh Parser over the unread bytes and calls the recursive ParseValue on
 * it. Each value and text is charged against a budget that the Decoder owns, so every value from
 * one input draws on one allowance. DescribeInto stops descending once the output passes its
 * limit, and Describe then cuts the result back with CutRendering.
 */
#include "rtmp/amf0.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/byte_reader.h"
#include "core/text_format.h"

namespace qb::rtmp::amf0 {
namespace {

// This is the largest length a u16 prefix can carry; longer texts and keys are refused rather than
// written as long strings.
constexpr size_t kMaxShortString = 0xFFFF;

Error LongStringError() { return Error("not implemented: LongString"); }

// Writes the length and text with no marker, so string values (after their marker) and object keys
// share it; an oversized text fails before any byte is written.
Status PutShortString(std::string_view s, ByteWriter& w) {
  if (s.size() > kMaxShortString) return LongStringError();
  w.put_u16(static_cast<uint16_t>(s.size()));
  w.put_text(s);
  return Ok();
}

// Stops at the first failing key or value and leaves the bytes already written in w, with no end
// marker after them.
Status PutMembers(const std::vector<Member>& members, ByteWriter& w) {
  for (const Member& m : members) {
    if (Status s = PutShortString(m.key, w); !s) return s;
    if (Status s = Encode(m.value, w); !s) return s;
  }
  // The end marker: an empty key followed by the object-end marker.
  w.put_u16(0);
  w.put_u8(kObjectEndMarker);
  return Ok();
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, e.g.
// 1.5 gives "1.5" and 4096.0 gives "4096"; "?" comes only if 64 chars do not suffice.
std::string FormatNumber(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// Renderings stop once `out` is longer than `max`; Describe then cuts them.
void DescribeInto(const Value& v, std::string* out, size_t max);

void DescribeMembers(const std::vector<Member>& members, std::string* out, size_t max) {
  out->push_back('{');
  bool first = true;
  for (const Member& m : members) {
    // The check runs only before each member, so a member begun under max is rendered whole; an
    // early return also skips the closing brace, which is harmless because the text is already
    // over max and is cut afterwards.
    if (out->size() > max) return;
    if (!first) out->push_back(' ');
    first = false;
    out->append(PeerText(m.key)).push_back(':');
    DescribeInto(m.value, out, max);
  }
  out->push_back('}');
}

// Dispatches on the held alternative at compile time; an alternative with no branch would append
// nothing at all.
void DescribeInto(const Value& v, std::string* out, size_t max) {
  if (out->size() > max) return;
  std::visit(
      [out, max](const auto& x) {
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
          DescribeMembers(x.members, out, max);
        } else if constexpr (std::is_same_v<T, EcmaArray>) {
          out->append("ecma");
          DescribeMembers(x.entries, out, max);
        } else if constexpr (std::is_same_v<T, StrictArray>) {
          out->push_back('[');
          // The same limit rule as for members: no new item starts once the text is over max, but
          // the closing bracket is still appended.
          for (size_t i = 0; i < x.items.size() && out->size() <= max; ++i) {
            if (i > 0) out->push_back(' ');
            DescribeInto(x.items[i], out, max);
          }
          out->push_back(']');
        } else if constexpr (std::is_same_v<T, Date>) {
          // Only unix_ms is rendered; time_zone is not shown.
          out->append("date(").append(FormatNumber(x.unix_ms)).push_back(')');
        } else if constexpr (std::is_same_v<T, XmlDocument>) {
          out->append("xml(").append(Quote(x.text)).push_back(')');
        } else if constexpr (std::is_same_v<T, TypedObject>) {
          out->append(PeerText(x.class_name));
          DescribeMembers(x.members, out, max);
        }
      },
      v.variant());
}

// Ends a rendering longer than `max` at a character boundary with "…".
void CutRendering(std::string* out, size_t max) {
  static constexpr std::string_view kCut = "\xE2\x80\xA6";
  if (out->size() <= max) return;
  // Room for kCut is reserved below max: with max 512, end starts at 509, so the result is at most
  // 509 bytes plus kCut.
  size_t end = max > kCut.size() ? max - kCut.size() : 0;
  while (end > 0 && (static_cast<uint8_t>((*out)[end]) & 0xC0) == 0x80) --end;
  out->resize(end);
  out->append(kCut);
}

// The factor goes into the text, which is where the "8 times" message the tests compare comes
// from.
Error OverBudgetError() {
  return Error("AMF0 values would take more than " + std::to_string(kDecodedBytesPerInputByte) +
               " times their size in memory");
}

// Recursive-descent reader over one input; `depth` guards the nesting and
// `budget` the memory the values take.
class Parser {
 public:
  // budget points into the Decoder, so what one value charges is gone for the later values parsed
  // by fresh Parsers.
  Parser(std::span<const uint8_t> in, size_t* budget) : r_(in), budget_(budget) {}
  // This counts bytes read from the start of this parser's span; Next adds it to its own position.
  size_t offset() const { return r_.position(); }

  Result<Value> ParseValue(int depth) {
    // The top level is depth 0, so values at depths 0 to 64 are accepted and a value at depth 65
    // is refused.
    if (depth > kMaxDepth) return Error("AMF0 value is nested too deeply");
    // The charge comes before the marker is read, so even a one-byte null costs sizeof(Member),
    // far more than the 8 bytes each input byte earns; floods of tiny values therefore run out of
    // budget.
    if (!Charge(sizeof(Member))) return OverBudgetError();
    uint8_t marker;
    if (!r_.read_u8(marker)) return UnexpectedEOF();
    switch (marker) {
      case kNumberMarker: {
        double d;
        if (!r_.read_f64(d)) return UnexpectedEOF();
        return Value(d);
      }
      case kBooleanMarker: {
        uint8_t b;
        if (!r_.read_u8(b)) return UnexpectedEOF();
        // Any non-zero byte reads as true.
        return Value(b != 0);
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
        if (!r_.skip(4)) return UnexpectedEOF();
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
        uint32_t count;
        if (!r_.read_u32(count)) return UnexpectedEOF();
        // Every value takes at least one byte, so a larger count is a lie.
        if (count > r_.remaining()) return UnexpectedEOF();
        // No reserve: nested arrays could each claim the whole input.
        StrictArray a;
        for (uint32_t i = 0; i < count; ++i) {
          auto item = ParseValue(depth + 1);
          if (!item) return item.error();
          a.items.push_back(std::move(*item));
        }
        return Value(std::move(a));
      }
      case kDateMarker: {
        double ms;
        uint16_t tz;
        // The zone is read unsigned and reinterpreted as signed, so the bytes FF FE give -2.
        if (!r_.read_f64(ms) || !r_.read_u16(tz)) return UnexpectedEOF();
        return Value(Date{ms, static_cast<int16_t>(tz)});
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
      // The end marker is only consumed inside Members after an empty key; it reaches here only
      // where a value belongs.
      case kObjectEndMarker:
        return Error("AMF0 object end marker outside an object");
      default: {
        char buf[64];
        // The hex is lowercase, e.g. "0x0e"; the movie clip and record set markers also end here.
        std::snprintf(buf, sizeof buf, "Unknown AMF0 marker: 0x%02x", marker);
        return Error(buf);
      }
    }
  }

 private:
  Result<std::string> ShortString() {
    uint16_t n;
    if (!r_.read_u16(n)) return UnexpectedEOF();
    return Text(n);
  }
  Result<std::string> LongText() {
    uint32_t n;
    if (!r_.read_u32(n)) return UnexpectedEOF();
    return Text(n);
  }
  // Bytes are read before the charge, so a length beyond the input gives unexpected EOF rather
  // than the budget error, and nothing is copied until both checks pass.
  Result<std::string> Text(size_t n) {
    std::span<const uint8_t> bytes;
    if (!r_.read_bytes(n, bytes)) return UnexpectedEOF();
    if (!Charge(n)) return OverBudgetError();
    return std::string(bytes.begin(), bytes.end());
  }
  // A refused charge leaves the budget untouched, so the budget never goes below zero.
  bool Charge(size_t n) {
    if (n > *budget_) return false;
    *budget_ -= n;
    return true;
  }
  Result<std::vector<Member>> Members(int depth) {
    std::vector<Member> members;
    for (;;) {
      auto key = ShortString();
      if (!key) return key.error();
      // An empty key ends the members only when 0x09 follows; otherwise it is an ordinary member,
      // so 00 00 05 decodes as "" mapped to null.
      if (key->empty()) {
        uint8_t next;
        if (!r_.peek_u8(next)) return UnexpectedEOF();
        if (next == kObjectEndMarker) {
          (void)r_.skip(1);
          return members;
        }
      }
      auto value = ParseValue(depth + 1);
      if (!value) return value.error();
      members.push_back(Member{std::move(*key), std::move(*value)});
    }
  }

  ByteReader r_;
  size_t* budget_;
};

}  // namespace

// The names are indexed by the Variant's index(), so their order must follow the alternatives; the
// static_assert catches a change in count but not a reordering.
std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "Null",      "Undefined",   "Number", "Boolean",     "String",      "Object",
      "EcmaArray", "StrictArray", "Date",   "XmlDocument", "TypedObject", "Unsupported"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Variant>);
  return kNames[v.variant().index()];
}

std::string Describe(const Value& v, size_t max_bytes) {
  std::string out;
  DescribeInto(v, &out, max_bytes);
  CutRendering(&out, max_bytes);
  return out;
}

// Values are bracketed and separated by spaces, and no new value starts once the text passes
// max_bytes.
std::string Describe(std::span<const Value> values, size_t max_bytes) {
  std::string out = "[";
  for (size_t i = 0; i < values.size() && out.size() <= max_bytes; ++i) {
    if (i > 0) out.push_back(' ');
    DescribeInto(values[i], &out, max_bytes);
  }
  out.push_back(']');
  CutRendering(&out, max_bytes);
  return out;
}

// The vector moves into the writer and back out, so the value follows whatever out held, and a
// failure leaves the partial bytes there.
Status Encode(const Value& v, std::vector<uint8_t>* out) {
  ByteWriter w(std::move(*out));
  Status s = Encode(v, w);
  *out = w.take();
  return s;
}

// Six kinds can be encoded: number, boolean, string, object, ECMA array and null. Any other kind,
// nested ones included, fails with its KindName.
Status Encode(const Value& v, ByteWriter& w) {
  if (const auto* d = v.get_if<double>()) {
    w.put_u8(kNumberMarker);
    w.put_f64(*d);
  } else if (const auto* b = v.get_if<bool>()) {
    w.put_u8(kBooleanMarker);
    w.put_u8(*b ? 1 : 0);
  } else if (const auto* s = v.get_if<std::string>()) {
    // The check precedes the marker, so a too-long string value writes nothing; a too-long key
    // fails only after earlier bytes are out.
    if (s->size() > kMaxShortString) return LongStringError();
    w.put_u8(kStringMarker);
    return PutShortString(*s, w);
  } else if (const auto* o = v.get_if<Object>()) {
    w.put_u8(kObjectMarker);
    return PutMembers(o->members, w);
  } else if (const auto* a = v.get_if<EcmaArray>()) {
    w.put_u8(kEcmaArrayMarker);
    w.put_u32(static_cast<uint32_t>(a->entries.size()));
    return PutMembers(a->entries, w);
  } else if (v.is_null()) {
    w.put_u8(kNullMarker);
  } else {
    return Error("Unsupported AMF Encoder: Type = " + std::string(KindName(v)));
  }
  return Ok();
}

Result<Value> Decoder::Next() {
  // A clean end gives "EOF" and a truncated value "unexpected EOF"; both have kind kEndOfData, and
  // callers tell them apart by message.
  if (AtEnd()) return Error("EOF", ErrorKind::kEndOfData);
  Parser p(in_.subspan(pos_), &budget_);
  auto v = p.ParseValue(0);
  // pos_ advances only on success, so rest() starts at the failed value, while the budget that
  // attempt charged stays spent.
  if (v) pos_ += p.offset();
  return v;
}

// The first error discards every value decoded so far; empty input gives an empty vector.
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
