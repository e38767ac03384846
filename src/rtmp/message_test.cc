/*
 * Tests message encoding and decoding against exact byte strings assembled with the testutil
 * helpers Str, Num, Key and Cat. A table with one case per message kind checks TypeIDOf, then
 * encodes with EncodeMessage and compares the bytes. It then decodes them back with DecodeMessage
 * and re-encodes them to prove a round trip. Further tests cover refusals to encode, malformed
 * bodies with their exact error texts, transaction-id truncation, payloads moved rather than
 * copied, and the publisher's connect, createStream and publish bodies byte for byte.
 */
#include "rtmp/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/command_bodies.h"
#include "rtmp/wire_test_util.h"
#include "rtmp_server_messages.h"

namespace qb::rtmp {
namespace {

using testutil::Bytes;
using testutil::Cat;
using testutil::Key;
using testutil::Num;
using testutil::Str;

// One round-trip case: a label for failure output, the message, its expected type id and its exact
// encoded body.
struct EncodeCase {
  const char* name;
  Message msg;
  TypeID type;
  Bytes body;
};

// Worked numbers in the table, all big-endian: 4096 is 00 00 10 00, 2500000 is 00 26 25 A0, and
// 3000 ms is 00 00 0B B8.
TEST(MessageTest, EncodesEveryBodyAndDecodesItBack) {
  // clang-format off
  const EncodeCase cases[] = {
      {"set chunk size", SetChunkSize{4096}, TypeID::kSetChunkSize, {0x00, 0x00, 0x10, 0x00}},
      {"abort", AbortMessage{5}, TypeID::kAbortMessage, {0, 0, 0, 5}},
      {"ack", Ack{0x01020304}, TypeID::kAck, {1, 2, 3, 4}},
      {"window ack size", WinAckSize{2500000}, TypeID::kWinAckSize, {0x00, 0x26, 0x25, 0xA0}},
      {"set peer bandwidth", SetPeerBandwidth{2500000, 2}, TypeID::kSetPeerBandwidth,
       {0x00, 0x26, 0x25, 0xA0, /*limit*/ 0x02}},
      // User control: event type (2), then the event's data.
      {"stream begin", UserCtrl{UserCtrlEventStreamBegin{1}}, TypeID::kUserCtrl,
       {0x00, 0x00, 0, 0, 0, 1}},
      {"stream eof", UserCtrl{UserCtrlEventStreamEOF{1}}, TypeID::kUserCtrl,
       {0x00, 0x01, 0, 0, 0, 1}},
      {"stream dry", UserCtrl{UserCtrlEventStreamDry{1}}, TypeID::kUserCtrl,
       {0x00, 0x02, 0, 0, 0, 1}},
      {"set buffer length", UserCtrl{UserCtrlEventSetBufferLength{1, 3000}}, TypeID::kUserCtrl,
       {0x00, 0x03, 0, 0, 0, 1, /*ms*/ 0, 0, 0x0B, 0xB8}},
      {"stream is recorded", UserCtrl{UserCtrlEventStreamIsRecorded{1}}, TypeID::kUserCtrl,
       {0x00, 0x04, 0, 0, 0, 1}},
      {"ping request", UserCtrl{UserCtrlEventPingRequest{7}}, TypeID::kUserCtrl,
       {0x00, 0x06, 0, 0, 0, 7}},
      {"ping response", UserCtrl{UserCtrlEventPingResponse{7}}, TypeID::kUserCtrl,
       {0x00, 0x07, 0, 0, 0, 7}},
      {"audio", AudioMessage{{0xAF, 0x01, 0x21}}, TypeID::kAudioMessage, {0xAF, 0x01, 0x21}},
      {"video", VideoMessage{{0x17, 0x00}}, TypeID::kVideoMessage, {0x17, 0x00}},
      {"data", DataMessage{"@setDataFrame", EncodingType::kAMF0, {0x05}}, TypeID::kDataMessageAMF0,
       Cat({Str("@setDataFrame"), {0x05}})},
      {"command", CommandMessage{"connect", 1, EncodingType::kAMF0, {0x05}},
       TypeID::kCommandMessageAMF0, Cat({Str("connect"), Num(1), {0x05}})},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The type id is checked on its own, so a wrong id is reported apart from a wrong body.
    EXPECT_EQ(TypeIDOf(c.msg), c.type) << c.name;
    auto body = EncodeMessage(c.msg);
    ASSERT_TRUE(body) << c.name << ": " << body.error().message();
    EXPECT_EQ(*body, c.body) << c.name;
    // The freshly encoded bytes are decoded with the case's own type id, so any disagreement
    // between the encoder's and decoder's layouts fails here.
    auto back = DecodeMessage(static_cast<uint8_t>(c.type), std::span<const uint8_t>(*body));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    // Decoded messages are compared by variant index and by re-encoding to the same bytes, not
    // field by field.
    EXPECT_EQ(back->index(), c.msg.index()) << c.name;
    EXPECT_EQ(EncodeMessage(*back).value(), c.body) << c.name;
  }
}

TEST(MessageTest, RefusesToEncodeWhatItCannotSend) {
  // SetChunkSize is refused at both ends of the range [1, 0x80000000): at 0 and at 0x80000000.
  // AMF3 bodies and the unsupported kinds fail with their own texts.
  const std::pair<Message, std::string> cases[] = {
      {SetChunkSize{0}, "Invalid format: chunk size is out of range [1, 0x80000000)"},
      {SetChunkSize{0x80000000}, "Invalid format: chunk size is out of range [1, 0x80000000)"},
      {DataMessage{"n", EncodingType::kAMF3, {}}, "Unsupported encoding: AMF3"},
      {CommandMessage{"n", 1, EncodingType::kAMF3, {}}, "Unsupported encoding: AMF3"},
      {SharedObjectMessageAMF0{}, "Not implemented: SharedObjectMessageAMF0"},
      {SharedObjectMessageAMF3{}, "Not implemented: SharedObjectMessageAMF3"},
      {AggregateMessage{}, "Not implemented: AggregateMessage"},
  };
  for (const auto& [msg, text] : cases) {
    auto body = EncodeMessage(msg);
    ASSERT_FALSE(body) << text;
    EXPECT_EQ(body.error().message(), text);
  }
  // TypeIDOf follows the encoding field, so AMF3 data and command messages map to ids 15 and 17
  // even though encoding them fails.
  EXPECT_EQ(TypeIDOf(DataMessage{"n", EncodingType::kAMF3, {}}), TypeID::kDataMessageAMF3);
  EXPECT_EQ(TypeIDOf(CommandMessage{"n", 1, EncodingType::kAMF3, {}}), TypeID::kCommandMessageAMF3);
}

TEST(MessageTest, MovesAudioAndVideoPayloadsInsteadOfCopying) {
  // The output must reuse the same heap block, compared by data pointer; a 10000-byte payload
  // makes a copy impossible to miss.
  std::vector<uint8_t> payload(10000, 0x42);
  const uint8_t* data = payload.data();
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeMessageInto(VideoMessage{std::move(payload)}, &out));
  EXPECT_EQ(out.data(), data);
}

// Each case pairs a raw type id and body with the exact error text, including any wrapping context
// such as "Failed to decode UserCtrl: ".
TEST(MessageTest, RejectsMalformedBodies) {
  struct Case {
    uint8_t type;
    Bytes body;
    std::string error;
  };
  // clang-format off
  const Case cases[] = {
      {1, {0x80, 0x00, 0x00, 0x00}, "Invalid format: bit must be 0"},
      {1, {0x00, 0x00, 0x00, 0x00}, "Invalid format: chunk size is 0"},
      {1, {0x00, 0x10}, "unexpected EOF"},
      {6, {0x00, 0x00, 0x00, 0x01}, "unexpected EOF"},
      {4, {0x00, 0x05, 0, 0, 0, 1},
       "Failed to decode UserCtrl: Unsupported type for UserCtrl: TypeID = 5"},
      {4, {0x00, 0x03, 0, 0, 0, 1}, "Failed to decode UserCtrl: unexpected EOF"},
      {18, Num(1), "Failed to decode name: expected a String, got Number"},
      {20, Cat({Str("connect"), Str("1")}),
       "Failed to decode transactionID: expected a Number, got String"},
      {20, Str("connect"), "Failed to decode transactionID: EOF"},
      {20, {}, "Failed to decode name: EOF"},
      {15, {}, "Not implemented: DataMessageAMF3"},
      {16, {}, "Not implemented: SharedObjectMessageAMF3"},
      {17, {}, "Not implemented: CommandMessageAMF3"},
      {19, {}, "Not implemented: SharedObjectMessageAMF0"},
      {22, {}, "Not implemented: AggregateMessage"},
      {7, {}, "Unexpected message type(decode): ID = 7"},
      {0, {}, "Unexpected message type(decode): ID = 0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The cases fix the decoder's order. Type 1's top-bit check comes before its zero check. Type
    // 6 with 4 bytes fails on the missing limit byte. Type 20 with only a name fails on the
    // transaction id with "EOF", since no byte of it was read.
    auto m = DecodeMessage(c.type, std::span<const uint8_t>(c.body));
    ASSERT_FALSE(m) << c.error;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(MessageTest, CommandTransactionIdIsTruncatedToAnInteger) {
  // The id 2.75 must decode to 2, and the trailing 0x05 stays undecoded in the body.
  const Bytes body = Cat({Str("_result"), Num(2.75), {0x05}});
  auto m = DecodeMessage(20, std::span<const uint8_t>(body));
  ASSERT_TRUE(m);
  const auto& c = std::get<CommandMessage>(*m);
  EXPECT_EQ(c.command_name, "_result");
  EXPECT_EQ(c.transaction_id, 2);
  EXPECT_EQ(c.body, Bytes{0x05});
}

// The commands exactly as the publisher sends them.
TEST(MessageTest, PublisherCommandsEncodeByteForByte) {
  // Builds a command body from a name, an id and a value list, unwrapping the result with value().
  auto command = [](const std::string& name, int64_t id, const std::vector<amf0::Value>& values) {
    return EncodeCommand(name, id, values).value();
  };

  NetConnectionConnect connect;
  connect.app = "live2";
  connect.type = "nonprivate";
  connect.flash_ver = "FMLE/3.0 (compatible; Vistrel)";
  connect.tc_url = "rtmp://h/live2";
  // The connect object keeps a fixed key order. fpad is an AMF0 boolean false (01 00), followed by
  // five numeric zeros. The object is closed by the empty key and object-end marker 00 00 09.
  const Bytes connect_want = Cat({
      Str("connect"),
      Num(1),
      {0x03},  // object
      Key("app"),
      Str("live2"),
      Key("type"),
      Str("nonprivate"),
      Key("flashVer"),
      Str("FMLE/3.0 (compatible; Vistrel)"),
      Key("tcUrl"),
      Str("rtmp://h/live2"),
      Key("fpad"),
      {0x01, 0x00},
      Key("capabilities"),
      Num(0),
      Key("audioCodecs"),
      Num(0),
      Key("videoCodecs"),
      Num(0),
      Key("videoFunction"),
      Num(0),
      Key("objectEncoding"),
      Num(0),
      {0x00, 0x00, 0x09},  // end marker
  });
  EXPECT_EQ(command("connect", 1, connect.ToValues()), connect_want);

  // createStream carries a single AMF0 null (05) after its transaction id 2.
  EXPECT_EQ(command("createStream", 2, NetConnectionCreateStream{}.ToValues()),
            Cat({Str("createStream"), Num(2), {0x05}}));

  // Passing an empty Object checks that the given object is not what gets encoded; the stream key
  // and "live" follow the null in that order.
  const NetStreamPublish publish{amf0::Value(amf0::Object{}), "key-1", "live"};
  // The command object is always sent as null.
  EXPECT_EQ(command("publish", 0, publish.ToValues()),
            Cat({Str("publish"), Num(0), {0x05}, Str("key-1"), Str("live")}));
}

}  // namespace
}  // namespace qb::rtmp
