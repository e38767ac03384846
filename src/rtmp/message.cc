#include "rtmp/message.h"

#include <string>

#include "core/byte_reader.h"
#include "core/byte_writer.h"
#include "rtmp/amf0.h"

namespace qb::rtmp {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Error AMF3EncodingError() { return Error("Unsupported encoding: AMF3"); }

void EncodeUserCtrl(const UserCtrl& m, ByteWriter& w) {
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

Result<UserCtrl> DecodeUserCtrl(ByteReader& r) {
  uint16_t type;
  uint32_t first;
  if (!r.read_u16(type) || !r.read_u32(first)) return UnexpectedEOF();
  switch (type) {
    case 0:
      return UserCtrl{UserCtrlEventStreamBegin{first}};
    case 1:
      return UserCtrl{UserCtrlEventStreamEOF{first}};
    case 2:
      return UserCtrl{UserCtrlEventStreamDry{first}};
    case 3: {
      uint32_t length;
      if (!r.read_u32(length)) return UnexpectedEOF();
      return UserCtrl{UserCtrlEventSetBufferLength{first, length}};
    }
    case 4:
      return UserCtrl{UserCtrlEventStreamIsRecorded{first}};
    case 6:
      return UserCtrl{UserCtrlEventPingRequest{first}};
    case 7:
      return UserCtrl{UserCtrlEventPingResponse{first}};
    default:
      return Error("Unsupported type for UserCtrl: TypeID = " + std::to_string(type));
  }
}

Result<std::string> DecodeName(amf0::Decoder& d) {
  auto v = d.Next();
  if (!v) return v.error();
  const auto* s = v->get_if<std::string>();
  if (s == nullptr) {
    return Error("expected a String, got " + std::string(amf0::KindName(*v)));
  }
  return *s;
}

}  // namespace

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
  ByteWriter w(std::move(*out));
  Status status = std::visit(
      Overloaded{
          [&](SetChunkSize& c) -> Status {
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
            w.put_u8(c.limit);
            return Ok();
          },
          [](AudioMessage&) -> Status { return Ok(); },
          [](VideoMessage&) -> Status { return Ok(); },
          [&](DataMessage& c) -> Status {
            if (c.encoding != EncodingType::kAMF0) return AMF3EncodingError();
            if (Status s = amf0::Encode(amf0::Value(c.name), w); !s) return s;
            w.put_bytes(c.body);
            return Ok();
          },
          [&](CommandMessage& c) -> Status {
            if (c.encoding != EncodingType::kAMF0) return AMF3EncodingError();
            if (Status s = amf0::Encode(amf0::Value(c.command_name), w); !s) return s;
            if (Status s = amf0::Encode(amf0::Value(static_cast<double>(c.transaction_id)), w);
                !s) {
              return s;
            }
            w.put_bytes(c.body);
            return Ok();
          },
          [](SharedObjectMessageAMF0&) -> Status {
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
  Message copy = m;
  if (Status s = EncodeMessageInto(std::move(copy), &out); !s) return s.error();
  return out;
}

Result<Message> DecodeMessage(uint8_t type_id, std::vector<uint8_t>&& body) {
  if (type_id == static_cast<uint8_t>(TypeID::kAudioMessage)) {
    return Message(AudioMessage{std::move(body)});
  }
  if (type_id == static_cast<uint8_t>(TypeID::kVideoMessage)) {
    return Message(VideoMessage{std::move(body)});
  }
  return DecodeMessage(type_id, std::span<const uint8_t>(body));
}

Result<Message> DecodeMessage(uint8_t type_id, std::span<const uint8_t> body) {
  ByteReader r(body);
  switch (static_cast<TypeID>(type_id)) {
    case TypeID::kSetChunkSize: {
      uint32_t v;
      if (!r.read_u32(v)) return UnexpectedEOF();
      if (v & 0x80000000u) return Error("Invalid format: bit must be 0");
      if (v == 0) return Error("Invalid format: chunk size is 0");
      return Message(SetChunkSize{v});
    }
    case TypeID::kAbortMessage: {
      uint32_t v;
      if (!r.read_u32(v)) return UnexpectedEOF();
      return Message(AbortMessage{v});
    }
    case TypeID::kAck: {
      uint32_t v;
      if (!r.read_u32(v)) return UnexpectedEOF();
      return Message(Ack{v});
    }
    case TypeID::kUserCtrl: {
      auto u = DecodeUserCtrl(r);
      if (!u) return Error::WithContext("Failed to decode UserCtrl", u.error());
      return Message(std::move(*u));
    }
    case TypeID::kWinAckSize: {
      uint32_t v;
      if (!r.read_u32(v)) return UnexpectedEOF();
      return Message(WinAckSize{v});
    }
    case TypeID::kSetPeerBandwidth: {
      uint32_t size;
      uint8_t limit;
      if (!r.read_u32(size) || !r.read_u8(limit)) return UnexpectedEOF();
      return Message(SetPeerBandwidth{size, limit});
    }
    case TypeID::kAudioMessage:
      return Message(AudioMessage{std::vector<uint8_t>(body.begin(), body.end())});
    case TypeID::kVideoMessage:
      return Message(VideoMessage{std::vector<uint8_t>(body.begin(), body.end())});
    case TypeID::kDataMessageAMF0: {
      amf0::Decoder d(body);
      auto name = DecodeName(d);
      if (!name) return Error::WithContext("Failed to decode name", name.error());
      auto rest = d.rest();
      return Message(DataMessage{std::move(*name), EncodingType::kAMF0,
                                 std::vector<uint8_t>(rest.begin(), rest.end())});
    }
    case TypeID::kCommandMessageAMF0: {
      amf0::Decoder d(body);
      auto name = DecodeName(d);
      if (!name) return Error::WithContext("Failed to decode name", name.error());
      auto id = d.Next();
      if (!id) return Error::WithContext("Failed to decode transactionID", id.error());
      const double* number = id->get_if<double>();
      if (number == nullptr) {
        return Error::WithContext(
            "Failed to decode transactionID",
            Error("expected a Number, got " + std::string(amf0::KindName(*id))));
      }
      auto rest = d.rest();
      return Message(CommandMessage{std::move(*name), amf0::TruncateToInt64(*number),
                                    EncodingType::kAMF0,
                                    std::vector<uint8_t>(rest.begin(), rest.end())});
    }
    case TypeID::kDataMessageAMF3:
      return Error("Not implemented: DataMessageAMF3");
    case TypeID::kSharedObjectMessageAMF3:
      return Error("Not implemented: SharedObjectMessageAMF3");
    case TypeID::kCommandMessageAMF3:
      return Error("Not implemented: CommandMessageAMF3");
    case TypeID::kSharedObjectMessageAMF0:
      return Error("Not implemented: SharedObjectMessageAMF0");
    case TypeID::kAggregateMessage:
      return Error("Not implemented: AggregateMessage");
  }
  return Error("Unexpected message type(decode): ID = " + std::to_string(type_id));
}

}  // namespace qb::rtmp
