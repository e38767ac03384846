#include "rtmp/amf0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::rtmp::amf0 {
namespace {

using Bytes = std::vector<uint8_t>;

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
  ASSERT_TRUE(Encode(Value(at_limit), &out));
  EXPECT_EQ(out.size(), 3u + 65535u);

  const std::string too_long(65536, 'x');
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
    auto v = DecodeAll(c.in);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.error) << c.name;
  }
}

TEST(Amf0Test, RefusesNestingBeyondTheLimit) {
  // Strict arrays of one element each, nested one level deeper than allowed.
  Bytes in;
  for (int i = 0; i <= kMaxDepth + 1; ++i) in.insert(in.end(), {0x0A, 0, 0, 0, 1});
  in.push_back(0x05);
  auto v = DecodeAll(in);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "AMF0 value is nested too deeply");
}

TEST(Amf0Test, DecoderReportsTheEndAndKeepsItsPlaceOnErrors) {
  const Bytes in = {0x05, 0x02, 0x00, 0x09};  // null, then a truncated string
  Decoder d(in);
  ASSERT_TRUE(d.Next());
  auto bad = d.Next();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kEndOfData));
  EXPECT_EQ(d.rest().size(), 3u);

  Decoder empty(Bytes{});
  auto end = empty.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(Amf0Test, TruncatesHostileNumbersToDefinedIntegers) {
  EXPECT_EQ(TruncateToInt64(2.9), 2);
  EXPECT_EQ(TruncateToInt64(-2.9), -2);
  EXPECT_EQ(TruncateToInt64(1e300), INT64_MAX);
  EXPECT_EQ(TruncateToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(std::nan("")), 0);
}

TEST(Amf0Test, DescribesValuesWithMemberNames) {
  const std::vector<Value> v = {Null{}, Object{{{"code", "NetStream.Publish.Start"}, {"n", 1.5}}}};
  EXPECT_EQ(Describe(v), "[null {code:\"NetStream.Publish.Start\" n:1.5}]");
}

}  // namespace
}  // namespace qb::rtmp::amf0
