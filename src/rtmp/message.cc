/*
 * Decodes incoming RTMP message bodies by type id into the Message variant, and builds AMF0 bodies
 * for outgoing commands and data messages. DecodeMessage reads fixed-width control bodies with
 * ByteReader, hands user-control events to DecodeUserCtrl, and copies audio and video payloads.
 * For AMF0 command and data messages it reads the name, plus a numeric transaction id for
 * commands, with an amf0::Decoder and keeps the rest still encoded. EncodeCommand and EncodeData
 * share EncodeNamed, differing only in whether a transaction id follows the name.
 */
#include "rtmp/message.h"

#include <optional>
#include <string>

#include "core/byte_reader.h"
#include "core/byte_writer.h"
#include "rtmp/amf0.h"

namespace qb::rtmp {
namespace {

Result<UserCtrl> DecodeUserCtrl(ByteReader& r) {
  uint16_t type;
  uint32_t first;
  // Every event has the 2-byte type and at least one 4-byte field, so both are read before the
  // switch; a body under 6 bytes fails here whatever its type.
  if (!r.read_u16(type) || !r.read_u32(first)) return UnexpectedEOF();
  switch (type) {
    case 0:
      return UserCtrl{UserCtrlEventStreamBegin{first}};
    case 1:
      return UserCtrl{UserCtrlEventStreamEOF{first}};
    case 2:
      return UserCtrl{UserCtrlEventStreamDry{first}};
    // Only SetBufferLength has a second field; 00 03 | 00 00 00 01 | 00 00 0B B8 gives stream 1
    // and 3000 ms.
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
    // Type 5 has no case, so it fails here like any unknown type.
    default:
      return Error("Unsupported type for UserCtrl: TypeID = " + std::to_string(type));
  }
}

// Accepts the next AMF0 value only as a String; another kind fails with its kind name, and an
// empty body fails with Next's error.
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

namespace {

Result<std::vector<uint8_t>> EncodeNamed(std::string_view name,
                                         std::optional<int64_t> transaction_id,
                                         std::span<const amf0::Value> values) {
  ByteWriter w;
  Status s = amf0::Encode(amf0::Value(name), w);
  // Each encode runs only while the previous ones succeeded, so the first failure stops the rest
  // and is returned.
  if (s && transaction_id) s = amf0::Encode(amf0::Value(*transaction_id), w);
  for (size_t i = 0; s && i < values.size(); ++i) s = amf0::Encode(values[i], w);
  if (!s) return s.error();
  return w.take();
}

}  // namespace

Result<std::vector<uint8_t>> EncodeCommand(std::string_view name, int64_t transaction_id,
                                           std::span<const amf0::Value> values) {
  return EncodeNamed(name, transaction_id, values);
}

Result<std::vector<uint8_t>> EncodeData(std::string_view name,
                                        std::span<const amf0::Value> values) {
  return EncodeNamed(name, std::nullopt, values);
}

Result<Message> DecodeMessage(uint8_t type_id, std::span<const uint8_t> body) {
  ByteReader r(body);
  // A byte with no enumerator still converts, matches no case, and reaches the error after the
  // switch.
  const auto type = static_cast<TypeID>(type_id);
  uint32_t v;
  switch (type) {
    case TypeID::kSetChunkSize:
    case TypeID::kAbortMessage:
    case TypeID::kAck:
    case TypeID::kWinAckSize:
      // These four types share one 4-byte field, but only SetChunkSize is checked further, top bit
      // before zero, so 0x80000000 fails on the bit.
      if (!r.read_u32(v)) return UnexpectedEOF();
      if (type == TypeID::kAbortMessage) return Message(AbortMessage{v});
      if (type == TypeID::kAck) return Message(Ack{v});
      if (type == TypeID::kWinAckSize) return Message(WinAckSize{v});
      if (v & 0x80000000u) return Error("Invalid format: bit must be 0");
      if (v == 0) return Error("Invalid format: chunk size is 0");
      return Message(SetChunkSize{v});
    case TypeID::kUserCtrl: {
      auto u = DecodeUserCtrl(r);
      if (!u) return Error::WithContext("Failed to decode UserCtrl", u.error());
      return Message(std::move(*u));
    }
    case TypeID::kSetPeerBandwidth: {
      uint8_t limit;
      // Needs 5 bytes, the window size then a 1-byte limit type; a 4-byte body fails on the limit.
      if (!r.read_u32(v) || !r.read_u8(limit)) return UnexpectedEOF();
      return Message(SetPeerBandwidth{v, limit});
    }
    case TypeID::kAudioMessage:
      return Message(AudioMessage{std::vector<uint8_t>(body.begin(), body.end())});
    case TypeID::kVideoMessage:
      return Message(VideoMessage{std::vector<uint8_t>(body.begin(), body.end())});
    case TypeID::kDataMessageAMF0:
    case TypeID::kCommandMessageAMF0: {
      amf0::Decoder d(body);
      auto name = DecodeName(d);
      if (!name) return Error::WithContext("Failed to decode name", name.error());
      // A data message keeps everything after the name, still encoded, as its body.
      if (type == TypeID::kDataMessageAMF0) {
        return Message(DataMessage{std::move(*name), EncodingType::kAMF0,
                                   std::vector<uint8_t>(d.rest().begin(), d.rest().end())});
      }
      auto id = d.Next();
      if (!id) return Error::WithContext("Failed to decode transactionID", id.error());
      const double* number = id->get_if<double>();
      if (number == nullptr) {
        return Error::WithContext(
            "Failed to decode transactionID",
            Error("expected a Number, got " + std::string(amf0::KindName(*id))));
      }
      // The AMF0 number is a double turned into int64 by truncation, e.g. 2.75 becomes 2.
      return Message(CommandMessage{std::move(*name), amf0::TruncateToInt64(*number),
                                    EncodingType::kAMF0,
                                    std::vector<uint8_t>(d.rest().begin(), d.rest().end())});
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
  // Reached for ids such as 0 or 7 that no enumerator names.
  return Error("Unexpected message type(decode): ID = " + std::to_string(type_id));
}

}  // namespace qb::rtmp
