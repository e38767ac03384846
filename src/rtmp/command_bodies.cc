/*
 * Encodes the publisher's command records as AMF0 values and decodes the server's answers into
 * records. Args reads a body one value at a time and counts positions, so a failure names the
 * argument that broke. ObjectMapper then copies the members of a decoded object onto record
 * fields, matching keys without regard to letter case. The connect answer is two objects mapped
 * this way, and the createStream answer is an ignored value followed by a Number. Commands and
 * data messages without a decoder are still decoded in full, but only to build an error of kind
 * kUnknownBody that lists their values.
 */
#include "rtmp/command_bodies.h"

#include <strings.h>

#include <string>

#include "core/text_format.h"

namespace qb::rtmp {
namespace {

using amf0::Member;
using amf0::Value;

// Reads the values of one command body in order and names the failing
// argument: "Failed to decode '<command>' args[<i>]: <cause>".
class Args {
 public:
  Args(std::string_view command, std::span<const uint8_t> body)
      : command_(command), decoder_(body) {}

  // index_ is raised before the result is checked, so Fail reports index_ - 1, the position just
  // attempted. For an empty body the first Next fails, index_ becomes 1, and the message names
  // args[0].
  Result<Value> Any() {
    auto v = decoder_.Next();
    ++index_;
    if (!v) return Fail(v.error());
    return v;
  }
  // A failure from Any is already wrapped and is passed on unchanged. A value of another kind is
  // wrapped once with the same index, for example "args[1]: expected a Number, got String".
  Result<double> Number() {
    auto v = Any();
    if (!v) return v.error();
    if (const auto* d = v->get_if<double>()) return *d;
    return Fail(Error("expected a Number, got " + std::string(amf0::KindName(*v))));
  }

 private:
  // Only valid after Any has raised index_. Before any read, index_ - 1 would be -1.
  Error Fail(Error cause) const {
    return Error::WithContext(
        "Failed to decode '" + command_ + "' args[" + std::to_string(index_ - 1) + "]",
        std::move(cause));
  }

  std::string command_;
  amf0::Decoder decoder_;
  // Number of values attempted so far, including the one that failed.
  int index_ = 0;
};

// Maps the members of an AMF0 object onto record members by key, letter case
// ignored. Members the record lacks are ignored; null or undefined values
// leave the record member as it is; numbers become integers by truncation.
class ObjectMapper {
 public:
  // Fails when `v` is not an object (or ECMA array).
  static Result<ObjectMapper> Of(const Value& v) {
    // Object and ECMA array are both accepted. The mapper keeps a pointer into v's member list, so
    // v must outlive the mapper.
    if (const auto* o = v.get_if<amf0::Object>()) return ObjectMapper(&o->members);
    if (const auto* a = v.get_if<amf0::EcmaArray>()) return ObjectMapper(&a->entries);
    return Error("expected an Object, got " + std::string(amf0::KindName(v)));
  }

  // When several members match the key (for example "Code" and "code"), assign runs for each of
  // them, and the last non-null match wins.
  Status Text(std::string_view key, std::string* out) const {
    return Each(key, [&](const Value& v) -> Status {
      const auto* s = v.get_if<std::string>();
      if (s == nullptr) return Mismatch(key, "String", v);
      *out = *s;
      return Ok();
    });
  }
  // The number is truncated, not rounded: 31.9 becomes 31.
  Status Int(std::string_view key, int64_t* out) const {
    return Each(key, [&](const Value& v) -> Status {
      const auto* d = v.get_if<double>();
      if (d == nullptr) return Mismatch(key, "Number", v);
      *out = amf0::TruncateToInt64(*d);
      return Ok();
    });
  }
  // A nested Object or ECMA array is copied whole into out. Any other kind fails with the message
  // "expected a Object".
  Status Table(std::string_view key, std::vector<Member>* out) const {
    return Each(key, [&](const Value& v) -> Status {
      auto inner = Of(v);
      if (!inner) return Mismatch(key, "Object", v);
      *out = *inner->members_;
      return Ok();
    });
  }

 private:
  explicit ObjectMapper(const std::vector<Member>* members) : members_(members) {}

  template <typename F>
  Status Each(std::string_view key, F&& assign) const {
    for (const Member& m : *members_) {
      // The size check is needed because strncasecmp stops after key.size() bytes, so without it a
      // longer member key such as "codeX" would match "code". Bounding by size also keeps the
      // comparison inside string_views that are not null-terminated.
      if (m.key.size() != key.size() || strncasecmp(m.key.data(), key.data(), key.size()) != 0) {
        continue;
      }
      // Null and undefined members are skipped, so the record keeps its default (the test's "mode"
      // stays 0).
      if (m.value.is_null() || m.value.get_if<amf0::Undefined>() != nullptr) continue;
      // The first member whose value has the wrong kind stops the scan and its error is returned.
      if (Status s = assign(m.value); !s) return s;
    }
    return Ok();
  }
  static Error Mismatch(std::string_view key, std::string_view want, const Value& got) {
    return Error("'" + std::string(key) + "' expected a " + std::string(want) + ", got " +
                 std::string(amf0::KindName(got)));
  }

  const std::vector<Member>* members_;
};

// A text the server sent, escaped and cut (PeerText) so that the rendering
// stays one bounded line.
std::string FieldText(std::string_view name, std::string_view value) {
  return std::string(name) + ":\"" + PeerText(value) + "\"";
}

}  // namespace

// Builds a single object whose members appear in this fixed order. objectEncoding is sent as its
// integer value.
std::vector<Value> NetConnectionConnect::ToValues() const {
  const NetConnectionConnect& c = *this;
  amf0::Object o;
  o.members = {
      {"app", c.app},
      {"type", c.type},
      {"flashVer", c.flash_ver},
      {"tcUrl", c.tc_url},
      {"fpad", c.fpad},
      {"capabilities", c.capabilities},
      {"audioCodecs", c.audio_codecs},
      {"videoCodecs", c.video_codecs},
      {"videoFunction", c.video_function},
      {"objectEncoding", static_cast<int>(c.object_encoding)},
  };
  return {Value(std::move(o))};
}

// The createStream body is one null, standing for the command object.
std::vector<Value> NetConnectionCreateStream::ToValues() const { return {Value()}; }
std::vector<Value> NetStreamPublish::ToValues() const {
  // A null first, then the name and the type as strings.
  return {Value(), publishing_name, publishing_type};
}
// The data message carries the text "onMetaData" followed by the metadata value.
std::vector<Value> NetStreamSetDataFrame::ToValues() const { return {"onMetaData", amf_data}; }

// Text fields go through FieldText, so they are escaped and cut. The data member list is wrapped
// in an Object so that amf0::Describe renders it, for example Data:{version:"3,5,7,7009"}.
std::string DebugString(const NetConnectionConnectResult& r) {
  const auto& p = r.properties;
  const auto& i = r.information;
  return "NetConnectionConnectResult{Properties:NetConnectionConnectResultProperties{" +
         FieldText("FMSVer", p.fms_ver) + ", Capabilities:" + std::to_string(p.capabilities) +
         ", Mode:" + std::to_string(p.mode) +
         "}, Information:NetConnectionConnectResultInformation{" + FieldText("Level", i.level) +
         ", " + FieldText("Code", i.code) + ", " + FieldText("Description", i.description) +
         ", Data:" + amf0::Describe(Value(amf0::Object{i.data})) + "}}";
}

std::string DebugString(const NetConnectionCreateStreamResult& r) {
  return "NetConnectionCreateStreamResult{StreamID:" + std::to_string(r.stream_id) + "}";
}

// Exactly two values are read: properties, then information. Anything after them is not examined.
Result<NetConnectionConnectResult> DecodeBodyConnectResult(std::span<const uint8_t> body) {
  Args args("connect.result", body);
  auto props = args.Any();
  if (!props) return props.error();
  auto info = args.Any();
  if (!info) return info.error();

  // Nests two contexts, giving "Failed to reconstruct 'connect.result': Failed to mapping
  // <record>: <cause>".
  auto fail = [](const char* record, Error cause) {
    return Error::WithContext(
        "Failed to reconstruct 'connect.result'",
        Error::WithContext("Failed to mapping " + std::string(record), std::move(cause)));
  };
  NetConnectionConnectResult r;
  auto pm = ObjectMapper::Of(*props);
  if (!pm) return fail("NetConnectionConnectResultProperties", pm.error());
  // Every mapping in the braced list runs before the loop checks any of them, so later fields may
  // already be filled. The first failure in list order is the one reported.
  for (Status s :
       {pm->Text("fmsVer", &r.properties.fms_ver),
        pm->Int("capabilities", &r.properties.capabilities), pm->Int("mode", &r.properties.mode)}) {
    if (!s) return fail("NetConnectionConnectResultProperties", s.error());
  }
  auto im = ObjectMapper::Of(*info);
  if (!im) return fail("NetConnectionConnectResultInformation", im.error());
  for (Status s : {im->Text("level", &r.information.level), im->Text("code", &r.information.code),
                   im->Text("description", &r.information.description),
                   im->Table("data", &r.information.data)}) {
    if (!s) return fail("NetConnectionConnectResultInformation", s.error());
  }
  return r;
}

Result<NetConnectionCreateStreamResult> DecodeBodyCreateStreamResult(
    std::span<const uint8_t> body) {
  Args args("createStream.result", body);
  // The first value, normally null, is read and discarded whatever its kind. Only a decoding
  // failure stops here.
  if (auto v = args.Any(); !v) return v.error();
  auto id = args.Number();
  if (!id) return id.error();
  // The double is truncated to int64, then converted to uint32 modulo 2^32. For example, 1.0 gives
  // stream 1.
  return NetConnectionCreateStreamResult{static_cast<uint32_t>(amf0::TruncateToInt64(*id))};
}

Status DecodeCommandBody(std::string_view name, int64_t transaction_id,
                         std::span<const uint8_t> body) {
  // A body that does not decode returns its decoding error, which is not of kind kUnknownBody, so
  // the read loop does not skip it.
  auto values = amf0::DecodeAll(body);
  if (!values) return values.error();
  // Once decoding succeeds, the result is always an error.
  return UnknownCommandBodyError(name, transaction_id, *values);
}

Error UnknownCommandBodyError(std::string_view name, int64_t transaction_id,
                              std::span<const Value> values) {
  // The values are rendered on one line by Describe, for example Objs = [null {level:"status"
  // code:"X"}].
  return Error("UnknownCommandMessageDecodeError: Name = " + PeerText(name) + ", TransactionID = " +
                   std::to_string(transaction_id) + ", Objs = " + amf0::Describe(values),
               ErrorKind::kUnknownBody);
}

// Data messages are never accepted. After a successful decode this always fails with kUnknownBody.
Status DecodeDataBody(std::string_view name, std::span<const uint8_t> body) {
  auto values = amf0::DecodeAll(body);
  if (!values) return values.error();
  return Error("UnknownDataBodyDecodeError: Name = " + PeerText(name) +
                   ", Objs = " + amf0::Describe(*values),
               ErrorKind::kUnknownBody);
}

}  // namespace qb::rtmp
