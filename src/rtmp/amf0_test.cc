/*
 * Checks the AMF0 encoder and decoder against exact bytes: round trips of every encodable kind,
 * refusals of long texts and decode-only kinds, decoding of kinds only a server sends, malformed
 * and hostile input, the depth limit, where the decoder stands after errors, integer truncation
 * and Describe's rendering. The hostile cases measure the heap the decoded values hold with
 * HeapBytes and compare it with a per-input bound. Every table-driven case labels its failures
 * with its name.
 */
#include "rtmp/amf0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::rtmp::amf0 {
namespace {

using Bytes = std::vector<uint8_t>;

// A failure is reported without stopping the test, and whatever bytes were written are still
// returned.
Bytes EncodeOk(const Value& v) {
  Bytes out;
  Status s = Encode(v, &out);
  EXPECT_TRUE(s) << s.error().message();
  return out;
}

struct EncodeCase {
  const char* name;
  Value value;
  Bytes bytes;
};

// Each case must encode byte for byte and decode back to exactly one equal value, so the encoder
// and decoder are held to the same format; the integer 4096 turns into a double through Value's
// integral constructor.
TEST(Amf0Test, EncodesEachKindAsTheWireFormatSays) {
  // clang-format off
  const EncodeCase cases[] = {
      {"number 0", 0, {0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"number 1.0", 1.0, {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"integer 4096", 4096, {0x00, 0x40, 0xB0, 0, 0, 0, 0, 0, 0}},
      {"boolean true", true, {0x01, 0x01}},
      {"boolean false", false, {0x01, 0x00}},
      {"string", "ab", {0x02, 0x00, 0x02, 'a', 'b'}},
      {"empty string", "", {0x02, 0x00, 0x00}},
      {"null", Null{}, {0x05}},
      // Members in declaration order, then the end marker 00 00 09.
      {"object", Object{{{"b", true}, {"a", Null{}}}},
       {0x03, 0x00, 0x01, 'b', 0x01, 0x01,
              0x00, 0x01, 'a', 0x05,
              0x00, 0x00, 0x09}},
      {"empty object", Object{}, {0x03, 0x00, 0x00, 0x09}},
      // The entry count, then entries in the table's order, then the end marker.
      {"ecma array", EcmaArray{{{"z", false}, {"y", false}}},
       {0x08, 0x00, 0x00, 0x00, 0x02,
              0x00, 0x01, 'z', 0x01, 0x00,
              0x00, 0x01, 'y', 0x01, 0x00,
              0x00, 0x00, 0x09}},
      {"nested", Object{{{"o", Object{}}}},
       {0x03, 0x00, 0x01, 'o', 0x03, 0x00, 0x00, 0x09, 0x00, 0x00, 0x09}},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeOk(c.value), c.bytes) << c.name;
    auto back = DecodeAll(c.bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    ASSERT_EQ(back->size(), 1u) << c.name;
    EXPECT_EQ((*back)[0], c.value) << c.name;
  }
}

TEST(Amf0Test, RefusesTextsLongerThanAShortString) {
  const std::string at_limit(65535, 'x');
  Bytes out;
  // At the limit the output is 1 marker byte, 2 length bytes and 65,535 text bytes, 65,538 bytes
  // in all.
  ASSERT_TRUE(Encode(Value(at_limit), &out));
  EXPECT_EQ(out.size(), 3u + 65535u);

  const std::string too_long(65536, 'x');
  // A string value and an object key that are one byte over the limit both fail with the same
  // message.
  for (const Value& v : {Value(too_long), Value(Object{{{too_long, 1}}})}) {
    Bytes o;
    Status s = Encode(v, &o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "not implemented: LongString");
  }
}

TEST(Amf0Test, RefusesToEncodeKindsItOnlyDecodes) {
  const std::pair<Value, std::string> cases[] = {
      {Undefined{}, "Unsupported AMF Encoder: Type = Undefined"},
      {StrictArray{}, "Unsupported AMF Encoder: Type = StrictArray"},
      {Date{}, "Unsupported AMF Encoder: Type = Date"},
      // Inside an object, too.
      {Object{{{"k", XmlDocument{}}}}, "Unsupported AMF Encoder: Type = XmlDocument"},
  };
  // For the object case the error comes from the member's value after the object marker and key
  // are already written, and it still propagates up.
  for (const auto& [v, text] : cases) {
    Bytes out;
    Status s = Encode(v, &out);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), text);
  }
}

TEST(Amf0Test, DecodesTheKindsAServerMaySend) {
  // clang-format off
  const Bytes in = {
      0x06,                                            // undefined
      0x0A, 0x00, 0x00, 0x00, 0x02, 0x05, 0x01, 0x01,  // strict array [null, true]
      0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE,        // date 0, time zone -2
      0x0C, 0x00, 0x00, 0x00, 0x01, 'L',               // long string "L"
      0x0F, 0x00, 0x00, 0x00, 0x01, 'X',               // xml document "X"
      0x10, 0x00, 0x01, 'T', 0x00, 0x01, 'k', 0x05, 0x00, 0x00, 0x09,  // typed object T{k:null}
      0x0D,                                            // unsupported
      // ECMA array whose count (5) does not match its entries (1): the end
      // marker decides.
      0x08, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 'a', 0x05, 0x00, 0x00, 0x09,
  };
  // clang-format on
  auto v = DecodeAll(in);
  ASSERT_TRUE(v) << v.error().message();
  // The ECMA array's claimed count of 5 is skipped, so its single entry is all the decoded value
  // holds.
  const std::vector<Value> want = {
      Undefined{},      StrictArray{{Null{}, true}},
      Date{0, -2},      "L",
      XmlDocument{"X"}, TypedObject{"T", {{"k", Null{}}}},
      Unsupported{},    EcmaArray{{{"a", Null{}}}},
  };
  EXPECT_EQ(*v, want);
}

TEST(Amf0Test, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {"truncated number", {0x00, 0x3F, 0xF0}, "unexpected EOF"},
      {"truncated string", {0x02, 0x00, 0x05, 'a'}, "unexpected EOF"},
      {"object without end", {0x03, 0x00, 0x01, 'a', 0x05}, "unexpected EOF"},
      {"strict array count beyond input", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, "unexpected EOF"},
      {"long string beyond input", {0x0C, 0x00, 0x01, 0x00, 0x00, 'a'}, "unexpected EOF"},
      {"reference", {0x07, 0x00, 0x00}, "AMF0 references are not supported"},
      {"amf3 switch", {0x11, 0x01}, "AMF3 values are not supported"},
      {"end marker alone", {0x09}, "AMF0 object end marker outside an object"},
      {"movie clip", {0x04}, "Unknown AMF0 marker: 0x04"},
      {"record set", {0x0E}, "Unknown AMF0 marker: 0x0e"},
      {"unknown marker", {0x42}, "Unknown AMF0 marker: 0x42"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Markers for movie clip and record set exist in the enum but have no decoding branch, so they
    // report unknown.
    auto v = DecodeAll(c.in);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error) << c.name;
  }
}

TEST(Amf0Test, RefusesNestingBeyondTheLimit) {
  // Strict arrays of one element each, nested one level deeper than allowed.
  Bytes in;
  // The loop runs kMaxDepth + 2 times, making 66 arrays, so the array at depth 65 is refused
  // before the null is reached.
  for (int i = 0; i <= kMaxDepth + 1; ++i) in.insert(in.end(), {0x0A, 0, 0, 0, 1});
  in.push_back(0x05);
  auto v = DecodeAll(in);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "AMF0 value is nested too deeply");
}

// Heap bytes a decoded value holds, vectors' spare room included.
size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
size_t HeapBytes(const Value& v);
// Counts the vector's full capacity, not its size, plus the heap of each key and value.
size_t HeapBytes(const std::vector<Member>& members) {
  size_t n = members.capacity() * sizeof(Member);
  for (const Member& m : members) n += HeapBytes(m.key) + HeapBytes(m.value);
  return n;
}
// Numbers, booleans, dates and the unit kinds hold no heap and count 0.
size_t HeapBytes(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return HeapBytes(*s);
  if (const auto* o = v.get_if<Object>()) return HeapBytes(o->members);
  if (const auto* e = v.get_if<EcmaArray>()) return HeapBytes(e->entries);
  if (const auto* t = v.get_if<TypedObject>())
    return HeapBytes(t->class_name) + HeapBytes(t->members);
  if (const auto* x = v.get_if<XmlDocument>()) return HeapBytes(x->text);
  if (const auto* a = v.get_if<StrictArray>()) {
    size_t n = a->items.capacity() * sizeof(Value);
    for (const Value& item : a->items) n += HeapBytes(item);
    return n;
  }
  return 0;
}

// head, then piece repeated, then tail: Repeat({0x00, 0x00, 0x05}, 20, {0x03}, {0x00, 0x00, 0x09})
// is an object of 20 empty-key nulls, 1 + 60 + 3 = 64 bytes.
Bytes Repeat(const Bytes& piece, size_t times, const Bytes& head = {}, const Bytes& tail = {}) {
  Bytes out = head;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// What a hostile server may send: each input is refused, or decoded into
// values that hold a small multiple of its size; never the 64 bytes and more
// per input byte that a flood of one-byte values would otherwise cost.
TEST(Amf0Test, HostileInputIsRefusedOrDecodedWithinItsBound) {
  const std::string too_much = "AMF0 values would take more than 8 times their size in memory";
  const Bytes big_text(1 << 20, 'x');
  // The decoder's allowance is 8 bytes per input byte plus 4096, while each value costs
  // sizeof(Member): the base lets a few nulls or 20 members through, but 65,536 nulls, 10,000
  // members of 3 bytes or 60,000 arrays of 5 bytes run out.
  struct Case {
    const char* name;
    Bytes in;
    std::string error;  // empty: decoded
  };
  // clang-format off
  const Case cases[] = {
      {"64 KiB of nulls", Bytes(64 * 1024, 0x05), too_much},
      {"a few nulls", Bytes(16, 0x05), ""},
      {"an object of 10,000 empty-key members",
       Repeat({0x00, 0x00, 0x05}, 10000, {0x03}, {0x00, 0x00, 0x09}), too_much},
      {"an object of 20 empty-key members",
       Repeat({0x00, 0x00, 0x05}, 20, {0x03}, {0x00, 0x00, 0x09}), ""},
      {"an ECMA array claiming 4 billion entries", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x09}, ""},
      {"16,000 nested objects", Repeat({0x03, 0x00, 0x01, 'a'}, 16000), "AMF0 value is nested too deeply"},
      {"16,000 nested strict arrays", Repeat({0x0A, 0, 0, 0, 1}, 16000),
       "AMF0 value is nested too deeply"},
      {"nesting as deep as allowed",
       Repeat({0x0A, 0, 0, 0, 1}, kMaxDepth, {}, {0x05}), ""},
      {"a strict array of 60,000 empty strict arrays",
       Repeat({0x0A, 0, 0, 0, 0}, 60000, {0x0A, 0x00, 0x00, 0xEA, 0x60}), too_much},
      {"a long string claiming 4 GiB", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "unexpected EOF"},
      {"a long string of 1 MiB", Repeat({}, 0, {0x0C, 0x00, 0x10, 0x00, 0x00}, big_text), ""},
      {"a string of 65,535 bytes", Repeat({'y'}, 65535, {0x02, 0xFF, 0xFF}), ""},
      {"10,000 short strings", Repeat({0x02, 0x00, 0x01, 'z'}, 10000), too_much},
  };
  // clang-format on
  for (const Case& c : cases) {
    auto v = DecodeAll(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    // held counts the result vector's capacity as well as the heap of each value.
    size_t held = v->capacity() * sizeof(Value);
    for (const Value& value : *v) held += HeapBytes(value);
    // The bound is twice the decoder's per-byte factor and base, leaving room for vectors' spare
    // capacity.
    EXPECT_LE(held, 16 * c.in.size() + 8192) << c.name;
    // Even a decoded hostile input renders within the default cap.
    EXPECT_LE(Describe(*v).size(), kDescribeMaxBytes) << c.name;
  }
}

TEST(Amf0Test, DecoderReportsTheEndAndKeepsItsPlaceOnErrors) {
  // The string claims 9 bytes but only 1 follows, so the second Next fails after the null has been
  // consumed.
  const Bytes in = {0x05, 0x02, 0x00, 0x09};  // null, then a truncated string
  Decoder d(in);
  ASSERT_TRUE(d.Next());
  auto bad = d.Next();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kEndOfData));
  // Three bytes remain: the whole truncated string, from its marker on.
  EXPECT_EQ(d.rest().size(), 3u);

  // Empty input is at its end at once and gives "EOF", not "unexpected EOF".
  Decoder empty(Bytes{});
  auto end = empty.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(Amf0Test, TruncatesHostileNumbersToDefinedIntegers) {
  // Truncation goes toward zero in both directions, and out-of-range values saturate instead of
  // being undefined.
  EXPECT_EQ(TruncateToInt64(2.9), 2);
  EXPECT_EQ(TruncateToInt64(-2.9), -2);
  EXPECT_EQ(TruncateToInt64(1e300), INT64_MAX);
  EXPECT_EQ(TruncateToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(std::nan("")), 0);
}

TEST(Amf0Test, DescribesValuesWithMemberNames) {
  const std::vector<Value> v = {Null{}, Object{{{"code", "NetStream.Publish.Start"}, {"n", 1.5}}}};
  // Strings are quoted, numbers take their shortest form, and members appear as key:value
  // separated by spaces.
  EXPECT_EQ(Describe(v), "[null {code:\"NetStream.Publish.Start\" n:1.5}]");
}

}  // namespace
}  // namespace qb::rtmp::amf0
