/*
 * Encodes RTMP message bodies and the connect answer for the test server. Each function visits the
 * Message variant with one lambda per alternative, so adding an alternative forces every visitor
 * to handle it. EncodeMessageInto writes into the caller's vector, reusing its storage.
 * EncodeMessage copies the message and delegates to it. EncodeBodyAnyValues and
 * ConnectResultValues build AMF0 bodies for command answers.
 */
#include "rtmp_server_messages.h"

#include <string>
#include <utility>

#include "core/byte_writer.h"
#include "rtmp/amf0.h"

namespace qb::rtmp {
namespace {

// Merges several lambdas into a single visitor whose call operator is overloaded on the
// alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// The deduction guide lets Overloaded{...} be written without template arguments.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Error AMF3EncodingError() { return Error("Unsupported encoding: AMF3"); }

void EncodeUserCtrl(const UserCtrl& m, ByteWriter& w) {
  // Each event writes its 16-bit event type and then its 32-bit fields. Example: Set Buffer Length
  // writes 3, the stream id and the length, 10 bytes in all.
  std::visit(
      Overloaded{
          [&](const UserCtrlEventStreamBegin& e) { w.put_u16(0), w.put_u32(e.stream_id); },
          [&](const UserCtrlEventStreamEOF& e) { w.put_u16(1), w.put_u32(e.stream_id); },
          [&](const UserCtrlEventStreamDry& e) { w.put_u16(2), w.put_u32(e.stream_id); },
          [&](const UserCtrlEventSetBufferLength& e) {
            w.put_u16(3), w.put_u32(e.stream_id), w.put_u32(e.length_ms);
          },
          [&](const UserCtrlEventStreamIsRecorded& e) { w.put_u16(4), w.put_u32(e.stream_id); },
          [&](const UserCtrlEventPingRequest& e) { w.put_u16(6), w.put_u32(e.timestamp); },
          [&](const UserCtrlEventPingResponse& e) { w.put_u16(7), w.put_u32(e.timestamp); },
      },
      m.event);
}

// A head encoded by the publisher's own encoder, then the body as it is.
Status HeadAndBody(Result<std::vector<uint8_t>> head, const std::vector<uint8_t>& body,
                   ByteWriter& w) {
  // A failed head encoding returns before anything has been written to w.
  if (!head) return head.error();
  w.put_bytes(*head);
  w.put_bytes(body);
  return Ok();
}

}  // namespace

// Maps each alternative to its wire type id. Data and command messages choose their id by their
// encoding field.
TypeID TypeIDOf(const Message& m) {
  return std::visit(
      Overloaded{
          [](const SetChunkSize&) { return TypeID::kSetChunkSize; },
          [](const AbortMessage&) { return TypeID::kAbortMessage; },
          [](const Ack&) { return TypeID::kAck; },
          [](const UserCtrl&) { return TypeID::kUserCtrl; },
          [](const WinAckSize&) { return TypeID::kWinAckSize; },
          [](const SetPeerBandwidth&) { return TypeID::kSetPeerBandwidth; },
          [](const AudioMessage&) { return TypeID::kAudioMessage; },
          [](const VideoMessage&) { return TypeID::kVideoMessage; },
          [](const DataMessage& d) {
            return d.encoding == EncodingType::kAMF3 ? TypeID::kDataMessageAMF3
                                                     : TypeID::kDataMessageAMF0;
          },
          [](const CommandMessage& c) {
            return c.encoding == EncodingType::kAMF3 ? TypeID::kCommandMessageAMF3
                                                     : TypeID::kCommandMessageAMF0;
          },
          [](const SharedObjectMessageAMF0&) { return TypeID::kSharedObjectMessageAMF0; },
          [](const SharedObjectMessageAMF3&) { return TypeID::kSharedObjectMessageAMF3; },
          [](const AggregateMessage&) { return TypeID::kAggregateMessage; },
      },
      m);
}

Status EncodeMessageInto(Message&& m, std::vector<uint8_t>* out) {
  out->clear();
  // Audio and video payloads are the body as they are: handed over, not copied.
  if (auto* audio = std::get_if<AudioMessage>(&m)) return *out = std::move(audio->payload), Ok();
  if (auto* video = std::get_if<VideoMessage>(&m)) return *out = std::move(video->payload), Ok();
  // The writer takes over out's cleared storage, and w.take() hands it back. Out therefore
  // receives whatever was written, even when the status is an error.
  ByteWriter w(std::move(*out));
  Status status = std::visit(
      Overloaded{
          [&](SetChunkSize& c) -> Status {
            // Both ends are rejected: 0 and 0x80000000 fail, while 1 and 0x7FFFFFFF pass.
            if (c.chunk_size < 1 || c.chunk_size > 0x7FFFFFFF) {
              return Error("Invalid format: chunk size is out of range [1, 0x80000000)");
            }
            w.put_u32(c.chunk_size);
            return Ok();
          },
          [&](AbortMessage& c) -> Status { return w.put_u32(c.chunk_stream_id), Ok(); },
          [&](Ack& c) -> Status { return w.put_u32(c.sequence_number), Ok(); },
          [&](UserCtrl& c) -> Status { return EncodeUserCtrl(c, w), Ok(); },
          [&](WinAckSize& c) -> Status { return w.put_u32(c.size), Ok(); },
          [&](SetPeerBandwidth& c) -> Status {
            w.put_u32(c.size);
            // The one-byte limit follows the 32-bit size, 5 bytes in all.
            w.put_u8(c.limit);
            return Ok();
          },
          [](AudioMessage&) -> Status { return Ok(); },
          [](VideoMessage&) -> Status { return Ok(); },
          [&](DataMessage& c) -> Status {
            if (c.encoding != EncodingType::kAMF0) return AMF3EncodingError();
            // The publisher's encoder writes the name with no values, and c.body follows
            // unchanged, so the body must already hold encoded AMF0 values.
            return HeadAndBody(EncodeData(c.name, {}), c.body, w);
          },
          [&](CommandMessage& c) -> Status {
            if (c.encoding != EncodingType::kAMF0) return AMF3EncodingError();
            // The command name and transaction id form the head; c.body follows unchanged.
            return HeadAndBody(EncodeCommand(c.command_name, c.transaction_id, {}), c.body, w);
          },
          [](SharedObjectMessageAMF0&) -> Status {
            // Shared object and aggregate messages give an error instead of an empty body.
            return Error("Not implemented: SharedObjectMessageAMF0");
          },
          [](SharedObjectMessageAMF3&) -> Status {
            return Error("Not implemented: SharedObjectMessageAMF3");
          },
          [](AggregateMessage&) -> Status { return Error("Not implemented: AggregateMessage"); },
      },
      m);
  *out = w.take();
  return status;
}

Result<std::vector<uint8_t>> EncodeMessage(const Message& m) {
  std::vector<uint8_t> out;
  // Encoding works on a copy, so the caller's message keeps its audio and video payloads.
  Message copy = m;
  if (Status s = EncodeMessageInto(std::move(copy), &out); !s) return s.error();
  return out;
}

Result<std::vector<uint8_t>> EncodeBodyAnyValues(std::span<const amf0::Value> values) {
  std::vector<uint8_t> out;
  for (const amf0::Value& v : values) {
    // Encoding stops at the first value that fails, and the partial bytes are dropped. An empty
    // span gives an empty vector.
    if (Status s = amf0::Encode(v, &out); !s) return s.error();
  }
  return out;
}

std::vector<amf0::Value> ConnectResultValues(const NetConnectionConnectResult& r) {
  amf0::Object props;
  // Members keep the order listed here, which is the order in which they are encoded.
  props.members = {{"fmsVer", r.properties.fms_ver},
                   {"capabilities", r.properties.capabilities},
                   {"mode", r.properties.mode}};
  amf0::Object info;
  info.members = {{"level", r.information.level},
                  {"code", r.information.code},
                  {"description", r.information.description},
                  {"data", amf0::Object{r.information.data}}};
  // Two values, the properties first and then the information, as the connect answer carries them.
  return {amf0::Value(std::move(props)), amf0::Value(std::move(info))};
}

}  // namespace qb::rtmp
