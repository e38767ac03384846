/*
 * Checks the exact bytes the JSON writer produces: escaping and UTF-8 repair in AppendJsonString,
 * number text from FormatJsonNumber, and whole documents built by chaining JsonWriter calls in
 * both styles, each compared with a literal expected text.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

// Starts from an empty string, so each expected value is the whole literal, surrounding quotes
// included.
std::string Encode(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, EscapesForSafeEmbedding) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80\""},
      // Each byte of an invalid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.want;
}

// The cases mark where the form switches: 1e20 still prints every digit while 1e21 takes an
// exponent, 0.000001 stays plain while 1e-7 does not, and 1.0 / 3 shows the shortest digits that
// read back as the same double.
TEST(JsonNumberTest, WritesShortestFormWithoutPointForWholeValues) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {100, "100"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {-3.25, "-3.25"},
      {-7, "-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.in), c.want) << c.want;
}

// Raw is inserted without escaping while String escapes the ampersand, the largest uint64_t
// appears in full, and empty containers close right after opening as {} and [].
TEST(JsonWriterTest, CompactNestedValues) {
  JsonWriter w;
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .Int(-2)
      .Uint(18446744073709551615u)
      .Double(0.5)
      .EndArray()
      .Key("b")
      .BeginObject()
      .Key("n")
      .Null()
      .Key("t")
      .Bool(true)
      .EndObject()
      .Key("e")
      .BeginObject()
      .EndObject()
      .Key("f")
      .BeginArray()
      .EndArray()
      .Key("s")
      .String("x&y")
      .Key("r")
      .Raw("{\"k\":1}")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":[1,-2,18446744073709551615,0.5],"b":{"n":null,"t":true},"e":{},"f":[],)"
            R"("s":"x\u0026y","r":{"k":1}})");
}

// Each level indents two more blanks, empty containers stay on their key's line, and the text ends
// at the closing brace.
TEST(JsonWriterTest, IndentedByTwoBlanksWithoutFinalLineFeed) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.BeginObject()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .Key("k")
      .String("v")
      .EndObject()
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Key("none")
      .BeginArray()
      .EndArray()
      .Key("last")
      .Bool(false)
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"last\": false\n"
            "}");
}

}  // namespace
}  // namespace qb
