#include "recording/presign_messages.h"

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
