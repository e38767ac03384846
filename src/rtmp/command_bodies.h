// The bodies of the commands and answers exchanged with an RTMP server: one
// record per command, how each is turned into AMF0 values (ToValues), and the
// body decoders by command or data name.
//
// On the wire, after the command name and the transaction id:
//   connect        object {app, type, flashVer, tcUrl, fpad, capabilities,
//                          audioCodecs, videoCodecs, videoFunction, objectEncoding}
//   createStream   null
//   publish        null | publishing name | publishing type
//   @setDataFrame  (data message, after the name) "onMetaData" | data
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "rtmp/amf0.h"
#include "rtmp/message.h"

namespace qb::rtmp {

struct NetConnectionConnectCommand {
  std::string app;                                     // "app"
  std::string type;                                    // "type"
  std::string flash_ver;                               // "flashVer"
  std::string tc_url;                                  // "tcUrl"
  bool fpad = false;                                   // "fpad"
  int64_t capabilities = 0;                            // "capabilities"
  int64_t audio_codecs = 0;                            // "audioCodecs"
  int64_t video_codecs = 0;                            // "videoCodecs"
  int64_t video_function = 0;                          // "videoFunction"
  EncodingType object_encoding = EncodingType::kAMF0;  // "objectEncoding"
};

struct NetConnectionConnect {
  NetConnectionConnectCommand command;
  std::vector<amf0::Value> ToValues() const;
};

struct NetConnectionCreateStream {
  std::vector<amf0::Value> ToValues() const;
};

struct NetStreamDeleteStream {
  uint32_t stream_id = 0;
  std::vector<amf0::Value> ToValues() const;
};

struct NetStreamPublish {
  amf0::Value command_object;  // always sent as null
  std::string publishing_name;
  std::string publishing_type;
  std::vector<amf0::Value> ToValues() const;
};

struct NetStreamPlay {
  amf0::Value command_object;
  std::string stream_name;
  int64_t start = -2;  // -2 when the command leaves it out
  std::vector<amf0::Value> ToValues() const;
};

struct NetStreamReleaseStream {
  std::string stream_name;
  std::vector<amf0::Value> ToValues() const;
};
struct NetStreamFCPublish {
  std::string stream_name;
  std::vector<amf0::Value> ToValues() const;
};
struct NetStreamFCUnpublish {
  std::string stream_name;
  std::vector<amf0::Value> ToValues() const;
};
struct NetStreamGetStreamLength {
  std::string stream_name;
  std::vector<amf0::Value> ToValues() const;
};
struct NetStreamPing {
  std::vector<amf0::Value> ToValues() const;
};
struct NetStreamCloseStream {
  std::vector<amf0::Value> ToValues() const;
};

// "@setDataFrame": the values "onMetaData" and `amf_data`. When decoded,
// `Payload` holds the encoded bytes that follow the "onMetaData" string.
struct NetStreamSetDataFrame {
  std::vector<uint8_t> payload;
  amf0::Value amf_data;
  std::vector<amf0::Value> ToValues() const;
};

// Answers to connect ("_result" / "_error"): two objects.
struct NetConnectionConnectResultProperties {
  std::string fms_ver;       // "fmsVer"
  int64_t capabilities = 0;  // "capabilities"
  int64_t mode = 0;          // "mode"
};
struct NetConnectionConnectResultInformation {
  std::string level;               // "level"
  std::string code;                // "code"
  std::string description;         // "description"
  std::vector<amf0::Member> data;  // "data"
};
struct NetConnectionConnectResult {
  NetConnectionConnectResultProperties properties;
  NetConnectionConnectResultInformation information;
  std::vector<amf0::Value> ToValues() const;
};

// Answer to createStream: a value (usually null), then the stream id.
struct NetConnectionCreateStreamResult {
  uint32_t stream_id = 0;
  std::vector<amf0::Value> ToValues() const;
};

// A debugging rendering with the record's kind, member names and values.
std::string DebugString(const NetConnectionConnectResult& r);
std::string DebugString(const NetConnectionCreateStreamResult& r);

// The AMF0 values one after the other. Fails with the encoder's error for a
// value it cannot write ("Unsupported AMF Encoder: Type = <type>", "not
// implemented: LongString").
Result<std::vector<uint8_t>> EncodeBodyAnyValues(std::span<const amf0::Value> values);

// Body decoders by name. Each reads the values it expects, in order; a value
// that cannot be read fails with "Failed to decode '<name>' args[<i>]" around
// the cause, an object that does not fit the record with "Failed to
// reconstruct '<name>'".
Result<NetConnectionConnect> DecodeBodyConnect(std::span<const uint8_t> body);
Result<NetConnectionCreateStream> DecodeBodyCreateStream(std::span<const uint8_t> body);
Result<NetStreamDeleteStream> DecodeBodyDeleteStream(std::span<const uint8_t> body);
Result<NetStreamPublish> DecodeBodyPublish(std::span<const uint8_t> body);
Result<NetStreamPlay> DecodeBodyPlay(std::span<const uint8_t> body);
Result<NetStreamReleaseStream> DecodeBodyReleaseStream(std::span<const uint8_t> body);
Result<NetStreamFCPublish> DecodeBodyFCPublish(std::span<const uint8_t> body);
Result<NetStreamFCUnpublish> DecodeBodyFCUnpublish(std::span<const uint8_t> body);
Result<NetStreamGetStreamLength> DecodeBodyGetStreamLength(std::span<const uint8_t> body);
Result<NetStreamPing> DecodeBodyPing(std::span<const uint8_t> body);
Result<NetStreamCloseStream> DecodeBodyCloseStream(std::span<const uint8_t> body);
Result<NetStreamSetDataFrame> DecodeBodyAtSetDataFrame(std::span<const uint8_t> body);
Result<NetConnectionConnectResult> DecodeBodyConnectResult(std::span<const uint8_t> body);
Result<NetConnectionCreateStreamResult> DecodeBodyCreateStreamResult(std::span<const uint8_t> body);

using CommandBody = std::variant<NetConnectionConnect, NetConnectionCreateStream,
                                 NetStreamDeleteStream, NetStreamPublish, NetStreamPlay,
                                 NetStreamReleaseStream, NetStreamFCPublish, NetStreamFCUnpublish,
                                 NetStreamGetStreamLength, NetStreamPing, NetStreamCloseStream>;
using DataBody = std::variant<NetStreamSetDataFrame>;

// Decodes a command body with the decoder registered for `name`. Any other
// name reads all values and fails with UnknownCommandBodyError.
Result<CommandBody> DecodeCommandBody(std::string_view name, int64_t transaction_id,
                                      std::span<const uint8_t> body);

// The error of a command without a registered decoder, of kind kUnknownBody:
// "UnknownCommandMessageDecodeError: Name = <text>, TransactionID = <n>, Objs
// = <values>", the name escaped and cut (PeerText) and the values rendered by
// amf0::Describe, so that it stays one bounded line.
Error UnknownCommandBodyError(std::string_view name, int64_t transaction_id,
                              std::span<const amf0::Value> values);

// The same for data messages; the only registered name is "@setDataFrame".
// Others fail with kind kUnknownBody: "UnknownDataBodyDecodeError: Name =
// <text>, Objs = <values>", bounded as UnknownCommandBodyError.
Result<DataBody> DecodeDataBody(std::string_view name, std::span<const uint8_t> body);

}  // namespace qb::rtmp
