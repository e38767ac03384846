// The bodies of the commands a publisher sends and of the answers it reads:
// one record per command, how each is turned into AMF0 values (ToValues),
// and the decoders of the answers.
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
#include <vector>

#include "core/error.h"
#include "rtmp/amf0.h"
#include "rtmp/message.h"

namespace qb::rtmp {

struct NetConnectionConnect {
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
  std::vector<amf0::Value> ToValues() const;
};

struct NetConnectionCreateStream {
  std::vector<amf0::Value> ToValues() const;
};

struct NetStreamPublish {
  amf0::Value command_object;  // always sent as null
  std::string publishing_name;
  std::string publishing_type;
  std::vector<amf0::Value> ToValues() const;
};

// "@setDataFrame": the values "onMetaData" and `amf_data`.
struct NetStreamSetDataFrame {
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
};

// Answer to createStream: a value (usually null), then the stream id.
struct NetConnectionCreateStreamResult {
  uint32_t stream_id = 0;
};

// A debugging rendering with the record's kind, member names and values.
std::string DebugString(const NetConnectionConnectResult& r);
std::string DebugString(const NetConnectionCreateStreamResult& r);

// Answer decoders. Each reads the values it expects, in order; a value that
// cannot be read fails with "Failed to decode '<name>' args[<i>]" around the
// cause, an object that does not fit the record with "Failed to reconstruct
// '<name>'".
Result<NetConnectionConnectResult> DecodeBodyConnectResult(std::span<const uint8_t> body);
Result<NetConnectionCreateStreamResult> DecodeBodyCreateStreamResult(std::span<const uint8_t> body);

// A command this client does not answer: every value is read (a value that
// does not decode fails with that decoding error), then it fails with
// UnknownCommandBodyError.
Status DecodeCommandBody(std::string_view name, int64_t transaction_id,
                         std::span<const uint8_t> body);

// The error of a command without a registered decoder, of kind kUnknownBody:
// "UnknownCommandMessageDecodeError: Name = <text>, TransactionID = <n>, Objs
// = <values>", the name escaped and cut (PeerText) and the values rendered by
// amf0::Describe, so that it stays one bounded line.
Error UnknownCommandBodyError(std::string_view name, int64_t transaction_id,
                              std::span<const amf0::Value> values);

// The same for data messages, none of which this client reads: kind
// kUnknownBody, "UnknownDataBodyDecodeError: Name = <text>, Objs =
// <values>", bounded as UnknownCommandBodyError.
Status DecodeDataBody(std::string_view name, std::span<const uint8_t> body);

}  // namespace qb::rtmp
