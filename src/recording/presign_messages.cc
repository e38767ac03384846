#include "recording/presign_messages.h"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/text_format.h"

namespace qb {
namespace {

using nlohmann::json;

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_float:
      return "number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

Error WrongType(const json& v, std::string_view path, std::string_view want) {
  std::string text = "json: cannot decode ";
  text.append(TypeName(v)).append(" into ");
  if (path.empty()) {
    text.append("the presign answer");
  } else {
    text.append("\"").append(path).append("\"");
  }
  text.append(" (want ");
  text.append(want).append(")");
  return Error(std::move(text));
}

// The member's value, or nullptr when it is absent or null.
const json* Member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadString(const json& obj, const char* key, std::string_view path, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return WrongType(*v, path, "string");
  out = v->get_ref<const std::string&>();
  return Ok();
}

// Integers only: a fraction, an exponent form or a value beyond int64 fails.
Status ReadInt64(const json& obj, const char* key, std::string_view path, int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return WrongType(*v, path, "64-bit integer");
}

Status ReadSeg(const json& v, std::string_view path, PresignSegment& seg) {
  if (!v.is_object()) return WrongType(v, path, "object");
  const std::string p(path);
  if (auto st = ReadInt64(v, "ts", p + ".ts", seg.ts); !st) return st;
  if (auto st = ReadString(v, "key", p + ".key", seg.key); !st) return st;
  return ReadString(v, "url", p + ".url", seg.url);
}

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The parser's text without its "[json.exception.parse_error.101] " tag and
// without its "; last read: '...'" quote of the offending token: that token
// may be part of a pre-signed URL, and the text ends up in the log.
std::string DecoderText(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (const auto quote = text.find("; last read:"); quote != std::string_view::npos) {
    text = text.substr(0, quote);
  }
  return "json: " + std::string(text);
}

// The usual answer, read without building a document. A generic parser
// costs about 100,000 instructions per answer (each character of the two
// long pre-signed URLs passes through its lexer one by one), as much as a
// tenth of what storing the segment costs; this reader passes over a text
// with one search. It takes only what such an answer is made of: objects,
// the one array, texts of printable ASCII without escapes, integers of at
// most 18 digits, null, true and false, no key twice in an object.
// Anything else, including every error, is left to the full parser, so that
// the result is always the full parser's (the fuzzer compares the two).
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view in) : in_(in) {}

  std::optional<PresignResponse> Read() {
    PresignResponse resp;
    std::optional<std::string_view> bucket;
    bool ok = Object([&](std::string_view key) {
      if (key == "bucket") return NullOr([&] { return (bucket = Text()).has_value(); });
      if (key == "init") {
        return NullOr([&] { return Segment(resp.init.emplace()); }, [&] { resp.init.reset(); });
      }
      if (key == "segments") return NullOr([&] { return Segments(resp.segments); });
      if (key == "manifest") {
        return NullOr([&] { return Manifest(resp.manifest.emplace()); },
                      [&] { resp.manifest.reset(); });
      }
      return SkipScalar();
    });
    if (!ok) return std::nullopt;
    if (bucket) resp.bucket = PeerText(*bucket);
    return resp;
  }

 private:
  static constexpr size_t kMaxDigits = 18;  // always within int64

  bool More() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
    return pos_ < in_.size();
  }
  bool Eat(char c) {
    if (!More() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (!More() || in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::optional<std::string_view> Text() {
    if (!Eat('"')) return std::nullopt;
    const size_t end = in_.find('"', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = in_.substr(pos_, end - pos_);
    // Without an early exit the compiler checks many characters at a time.
    bool plain = true;
    for (const char c : text) {
      const auto b = static_cast<uint8_t>(c);
      plain &= b >= 0x20 && b <= 0x7E && b != '\\';
    }
    if (!plain) return std::nullopt;
    pos_ = end + 1;
    return text;
  }
  std::optional<int64_t> Int() {
    if (!More()) return std::nullopt;
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    const size_t start = pos_;
    int64_t v = 0;
    for (; pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; ++pos_) {
      if (pos_ - start < kMaxDigits) v = v * 10 + (in_[pos_] - '0');  // more are refused below
    }
    const size_t digits = pos_ - start;
    const bool leading_zero = digits > 1 && in_[start] == '0';
    const bool fraction =
        pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E');
    if (digits == 0 || digits > kMaxDigits || leading_zero || fraction) return std::nullopt;
    return negative ? -v : v;
  }
  // A member's value: null leaves the field as it was (or calls `on_null`).
  template <typename F>
  bool NullOr(F&& value) {
    return Literal("null") || value();
  }
  template <typename F, typename N>
  bool NullOr(F&& value, N&& on_null) {
    if (Literal("null")) return on_null(), true;
    return value();
  }
  // The value of a member nobody reads, told apart by its first character:
  // a failed text must not be read again as something else.
  bool SkipScalar() {
    if (!More()) return false;
    switch (in_[pos_]) {
      case '"':
        return Text().has_value();
      case 'n':
        return Literal("null");
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      default:
        return Int().has_value();
    }
  }
  // `{` members `}`; `member(key)` reads each value. A key twice is left to
  // the full parser, whose document keeps the last one.
  template <typename F>
  bool Object(F&& member) {
    if (!Eat('{')) return false;
    std::array<std::string_view, 16> seen;  // an answer has a handful of members
    size_t count = 0;
    if (Eat('}')) return true;
    do {
      auto key = Text();
      if (!key || !Eat(':') || count == seen.size()) return false;
      if (std::find(seen.begin(), seen.begin() + count, *key) != seen.begin() + count) return false;
      seen[count++] = *key;
      if (!member(*key)) return false;
    } while (Eat(','));
    return Eat('}');
  }
  bool Segment(PresignSegment& seg) {
    return Object([&](std::string_view key) {
      if (key == "ts") return NullOr([&] { return ToInt(Int(), seg.ts); });
      if (key == "key") return NullOr([&] { return ToText(Text(), seg.key); });
      if (key == "url") return NullOr([&] { return ToText(Text(), seg.url); });
      return SkipScalar();
    });
  }
  bool Manifest(ManifestTarget& m) {
    return Object([&](std::string_view key) {
      if (key == "key") return NullOr([&] { return ToText(Text(), m.key); });
      if (key == "url") return NullOr([&] { return ToText(Text(), m.url); });
      return SkipScalar();
    });
  }
  bool Segments(std::vector<PresignSegment>& out) {
    out.clear();
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!NullOr([&] { return Segment(out.emplace_back()); }, [&] { out.emplace_back(); })) {
        return false;
      }
    } while (Eat(','));
    return Eat(']');
  }
  static bool ToText(std::optional<std::string_view> v, std::string& out) {
    if (v) out = std::string(*v);
    return v.has_value();
  }
  static bool ToInt(std::optional<int64_t> v, int64_t& out) {
    if (v) out = *v;
    return v.has_value();
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string EncodePresignRequest(int64_t init_ts, int64_t run_start_ms,
                                 std::optional<std::span<const int64_t>> segment_ts) {
  JsonWriter w;
  w.BeginObject();
  w.Key("init_ts").Int(init_ts);
  w.Key("run_start_ms").Int(run_start_ms);
  w.Key("segment_ts");
  if (segment_ts) {
    w.BeginArray();
    for (const int64_t ts : *segment_ts) w.Int(ts);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

Result<PresignResponse> DecodePresignResponse(std::string_view body) {
  if (OnlyWhitespace(body)) return Error("EOF", ErrorKind::kEndOfData);
  if (auto resp = AnswerReader(body).Read()) return std::move(*resp);
  return DecodePresignResponseWithParserForTesting(body);
}

Result<PresignResponse> DecodePresignResponseWithParserForTesting(std::string_view body) {
  if (OnlyWhitespace(body)) return Error("EOF", ErrorKind::kEndOfData);
  json doc;
  try {
    // Stream extraction parses one value and leaves whatever follows unread.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const json::exception& e) {
    return Error(DecoderText(e.what()));
  }

  PresignResponse resp;
  if (doc.is_null()) return resp;
  if (!doc.is_object()) return WrongType(doc, "", "object");
  if (auto st = ReadString(doc, "bucket", "bucket", resp.bucket); !st) return st.error();
  resp.bucket = PeerText(resp.bucket);
  if (const json* init = Member(doc, "init")) {
    PresignSegment seg;
    if (auto st = ReadSeg(*init, "init", seg); !st) return st.error();
    resp.init = std::move(seg);
  }
  if (const json* segs = Member(doc, "segments")) {
    if (!segs->is_array()) return WrongType(*segs, "segments", "array");
    resp.segments.reserve(segs->size());
    for (const json& item : *segs) {
      PresignSegment seg;
      if (!item.is_null()) {
        if (auto st = ReadSeg(item, "segments[]", seg); !st) return st.error();
      }
      resp.segments.push_back(std::move(seg));
    }
  }
  if (const json* m = Member(doc, "manifest")) {
    if (!m->is_object()) return WrongType(*m, "manifest", "object");
    ManifestTarget target;
    if (auto st = ReadString(*m, "key", "manifest.key", target.key); !st) return st.error();
    if (auto st = ReadString(*m, "url", "manifest.url", target.url); !st) return st.error();
    resp.manifest = std::move(target);
  }
  return resp;
}

}  // namespace qb
