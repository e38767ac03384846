// RTMP messages: the type ids, one record per message kind a server may
// send, their decoding, and the encoding of the commands and data messages
// the publisher sends (audio and video payloads go to the chunk writer as
// they are). The chunk reader decodes every completed incoming message with
// DecodeMessage.
//
// Bodies (all integers big-endian):
//   1  SetChunkSize      chunk size (4), top bit 0
//   2  AbortMessage      chunk stream id (4)
//   3  Ack               sequence number (4)
//   4  UserCtrl          event type (2) | event data (see UserCtrlEvent)
//   5  WinAckSize        window size (4)
//   6  SetPeerBandwidth  window size (4) | limit type (1)
//   8  AudioMessage      payload as it is
//   9  VideoMessage      payload as it is
//   18 DataMessage       AMF0 string name | AMF0 values
//   20 CommandMessage    AMF0 string name | AMF0 number transaction id | AMF0 values
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "rtmp/amf0.h"

namespace qb::rtmp {

enum class TypeID : uint8_t {
  kSetChunkSize = 1,
  kAbortMessage = 2,
  kAck = 3,
  kUserCtrl = 4,
  kWinAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudioMessage = 8,
  kVideoMessage = 9,
  kDataMessageAMF3 = 15,
  kSharedObjectMessageAMF3 = 16,
  kCommandMessageAMF3 = 17,
  kDataMessageAMF0 = 18,
  kSharedObjectMessageAMF0 = 19,
  kCommandMessageAMF0 = 20,
  kAggregateMessage = 22,
};

enum class EncodingType : uint8_t { kAMF0 = 0, kAMF3 = 3 };

struct SetChunkSize {
  uint32_t chunk_size = 0;
};
struct AbortMessage {
  uint32_t chunk_stream_id = 0;
};
struct Ack {
  uint32_t sequence_number = 0;
};
struct WinAckSize {
  uint32_t size = 0;
};
// Limit type: 0 hard, 1 soft, 2 dynamic.
struct SetPeerBandwidth {
  uint32_t size = 0;
  uint8_t limit = 0;
};

// User control events: event type (2) then the data below.
struct UserCtrlEventStreamBegin {  // 0: stream id (4)
  uint32_t stream_id = 0;
};
struct UserCtrlEventStreamEOF {  // 1: stream id (4)
  uint32_t stream_id = 0;
};
struct UserCtrlEventStreamDry {  // 2: stream id (4)
  uint32_t stream_id = 0;
};
struct UserCtrlEventSetBufferLength {  // 3: stream id (4) | buffer length in ms (4)
  uint32_t stream_id = 0;
  uint32_t length_ms = 0;
};
struct UserCtrlEventStreamIsRecorded {  // 4: stream id (4)
  uint32_t stream_id = 0;
};
struct UserCtrlEventPingRequest {  // 6: timestamp (4)
  uint32_t timestamp = 0;
};
struct UserCtrlEventPingResponse {  // 7: timestamp (4)
  uint32_t timestamp = 0;
};
using UserCtrlEvent =
    std::variant<UserCtrlEventStreamBegin, UserCtrlEventStreamEOF, UserCtrlEventStreamDry,
                 UserCtrlEventSetBufferLength, UserCtrlEventStreamIsRecorded,
                 UserCtrlEventPingRequest, UserCtrlEventPingResponse>;
struct UserCtrl {
  UserCtrlEvent event;
};

// Audio and video payloads as received (the publisher writes its own
// straight from its buffers).
struct AudioMessage {
  std::vector<uint8_t> payload;
};
struct VideoMessage {
  std::vector<uint8_t> payload;
};

// `Body` holds the already encoded values that follow the name.
struct DataMessage {
  std::string name;
  EncodingType encoding = EncodingType::kAMF0;
  std::vector<uint8_t> body;
};
// `Body` holds the already encoded values that follow the transaction id.
struct CommandMessage {
  std::string command_name;
  int64_t transaction_id = 0;
  EncodingType encoding = EncodingType::kAMF0;
  std::vector<uint8_t> body;
};

// Kinds this client does not understand; decoding one fails with its own
// text.
struct SharedObjectMessageAMF0 {};
struct SharedObjectMessageAMF3 {};
struct AggregateMessage {};

using Message =
    std::variant<SetChunkSize, AbortMessage, Ack, UserCtrl, WinAckSize, SetPeerBandwidth,
                 AudioMessage, VideoMessage, DataMessage, CommandMessage, SharedObjectMessageAMF0,
                 SharedObjectMessageAMF3, AggregateMessage>;

// The body of a command message: the name, the transaction id, then
// `values`. Fails with amf0::Encode's errors.
Result<std::vector<uint8_t>> EncodeCommand(std::string_view name, int64_t transaction_id,
                                           std::span<const amf0::Value> values);
// The body of a data message: the name, then `values`.
Result<std::vector<uint8_t>> EncodeData(std::string_view name, std::span<const amf0::Value> values);

// Decodes one complete message body of type `type_id`.
Result<Message> DecodeMessage(uint8_t type_id, std::span<const uint8_t> body);

}  // namespace qb::rtmp
