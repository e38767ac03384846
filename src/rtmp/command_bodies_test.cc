#include "rtmp/command_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::rtmp {
namespace {

using amf0::EcmaArray;
using amf0::Null;
using amf0::Object;
using amf0::Value;

std::vector<uint8_t> Body(const std::vector<Value>& values) {
  auto b = EncodeBodyAnyValues(values);
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

TEST(CommandBodiesTest, EveryRegisteredCommandNameHasItsDecoder) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    size_t kind;  // index into CommandBody
  };
  const Case cases[] = {
      {"connect", {Object{{{"app", "live2"}}}}, 0},
      {"createStream", {Null{}}, 1},
      {"deleteStream", {Null{}, 1}, 2},
      {"publish", {Null{}, "k"}, 3},
      {"play", {Null{}, "k"}, 4},
      {"releaseStream", {Null{}, "k"}, 5},
      {"FCPublish", {Null{}, "k"}, 6},
      {"FCUnpublish", {Null{}, "k"}, 7},
      {"getStreamLength", {Null{}, "k"}, 8},
      {"ping", {}, 9},
      {"closeStream", {}, 10},
  };
  for (const auto& c : cases) {
    auto r = DecodeCommandBody(c.name, 0, Body(c.values));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->index(), c.kind) << c.name;
  }
}

TEST(CommandBodiesTest, PublishTypeDefaultsToLive) {
  auto p = DecodeBodyPublish(Body({Null{}, "key"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->publishing_name, "key");
  EXPECT_EQ(p->publishing_type, "live");

  auto r = DecodeBodyPublish(Body({Null{}, "key", "record"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->publishing_type, "record");
}

TEST(CommandBodiesTest, NamesTheArgumentThatCannotBeRead) {
  struct Case {
    std::string error;
    Result<CommandBody> got;
  };
  const Case cases[] = {
      {"Failed to decode 'publish' args[1]: EOF", DecodeCommandBody("publish", 0, Body({Null{}}))},
      {"Failed to decode 'publish' args[1]: expected a String, got Number",
       DecodeCommandBody("publish", 0, Body({Null{}, 5}))},
      {"Failed to decode 'publish' args[2]: expected a String, got Null",
       DecodeCommandBody("publish", 0, Body({Null{}, "k", Null{}}))},
      {"Failed to decode 'connect' args[0]: EOF", DecodeCommandBody("connect", 0, {})},
      {"Failed to reconstruct 'connect': expected an Object, got Null",
       DecodeCommandBody("connect", 0, Body({Null{}}))},
      {"Failed to reconstruct 'connect': 'app' expected a String, got Number",
       DecodeCommandBody("connect", 0, Body({Object{{{"app", 5}}}}))},
      {"Failed to decode 'deleteStream' args[1]: EOF",
       DecodeCommandBody("deleteStream", 0, Body({Null{}}))},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error().message(), c.error);
  }
}

TEST(CommandBodiesTest, ConnectMapsMembersByKeyIgnoringCase) {
  const Object o{{{"APP", "a"},
                  {"flashver", "f"},
                  {"fpad", true},
                  {"audioCodecs", 3175.9},
                  {"objectEncoding", 3},
                  {"swfUrl", "ignored"},
                  {"type", Null{}}}};
  auto c = DecodeBodyConnect(Body({o}));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->command.app, "a");
  EXPECT_EQ(c->command.flash_ver, "f");
  EXPECT_TRUE(c->command.fpad);
  EXPECT_EQ(c->command.audio_codecs, 3175);
  EXPECT_EQ(c->command.object_encoding, EncodingType::kAMF3);
  EXPECT_EQ(c->command.type, "");
}

TEST(CommandBodiesTest, DecodesTheConnectAnswerOfARealServer) {
  // What nginx-rtmp answers: properties, then information with extra members.
  const std::vector<Value> answer = {
      Object{{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}}},
      Object{{{"level", "status"},
              {"code", "NetConnection.Connect.Success"},
              {"description", "Connection succeeded."},
              {"objectEncoding", 0},
              {"data", EcmaArray{{{"version", "3,5,7,7009"}}}}}},
  };
  auto r = DecodeBodyConnectResult(Body(answer));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->properties.fms_ver, "FMS/3,0,1,123");
  EXPECT_EQ(r->properties.capabilities, 31);
  EXPECT_EQ(r->information.code, "NetConnection.Connect.Success");
  ASSERT_EQ(r->information.data.size(), 1u);
  EXPECT_EQ(r->information.data[0].key, "version");
  EXPECT_EQ(DebugString(*r),
            "NetConnectionConnectResult{Properties:NetConnectionConnectResultProperties{"
            "FMSVer:\"FMS/3,0,1,123\", Capabilities:31, Mode:0}, "
            "Information:NetConnectionConnectResultInformation{Level:\"status\", "
            "Code:\"NetConnection.Connect.Success\", Description:\"Connection succeeded.\", "
            "Data:{version:\"3,5,7,7009\"}}}");
}

TEST(CommandBodiesTest, ConnectAnswerThatDoesNotFitFails) {
  const std::pair<std::vector<Value>, std::string> cases[] = {
      {{}, "Failed to decode 'connect.result' args[0]: EOF"},
      {{Object{}}, "Failed to decode 'connect.result' args[1]: EOF"},
      {{Null{}, Object{}},
       "Failed to reconstruct 'connect.result': Failed to mapping "
       "NetConnectionConnectResultProperties: expected an Object, got Null"},
      {{Object{}, Object{{{"code", 1}}}},
       "Failed to reconstruct 'connect.result': Failed to mapping "
       "NetConnectionConnectResultInformation: 'code' expected a String, got Number"},
  };
  for (const auto& [values, text] : cases) {
    auto r = DecodeBodyConnectResult(Body(values));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST(CommandBodiesTest, DecodesTheCreateStreamAnswer) {
  auto r = DecodeBodyCreateStreamResult(Body({Null{}, 1}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stream_id, 1u);
  EXPECT_EQ(DebugString(*r), "NetConnectionCreateStreamResult{StreamID:1}");

  auto missing = DecodeBodyCreateStreamResult(Body({Null{}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to decode 'createStream.result' args[1]: EOF");
  auto text = DecodeBodyCreateStreamResult(Body({Null{}, "1"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "Failed to decode 'createStream.result' args[1]: expected a Number, got String");
}

TEST(CommandBodiesTest, UnknownNamesGiveSkippableErrorsWithTheirValues) {
  auto cmd = DecodeCommandBody("onStatus", 0,
                               Body({Null{}, Object{{{"level", "status"}, {"code", "X"}}}}));
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().kind(), ErrorKind::kUnknownBody);
  EXPECT_EQ(cmd.error().message(),
            "UnknownCommandMessageDecodeError: Name = onStatus, TransactionID = 0, "
            "Objs = [null {level:\"status\" code:\"X\"}]");

  auto data = DecodeDataBody("onMetaData", Body({EcmaArray{{{"width", 1280}}}}));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), ErrorKind::kUnknownBody);
  EXPECT_EQ(data.error().message(),
            "UnknownDataBodyDecodeError: Name = onMetaData, Objs = [ecma{width:1280}]");

  // An unknown name whose values do not decode is a decoding failure.
  auto bad = DecodeCommandBody("onStatus", 0, std::vector<uint8_t>{0x02, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().kind(), ErrorKind::kUnknownBody);
}

TEST(CommandBodiesTest, SetDataFrameKeepsTheEncodedPayload) {
  const EcmaArray meta{{{"width", 1920}}};
  auto f = DecodeBodyAtSetDataFrame(Body({"onMetaData", meta}));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->amf_data, Value(meta));
  EXPECT_EQ(f->payload, Body({meta}));
  const NetStreamSetDataFrame frame{{}, meta};
  EXPECT_EQ(frame.ToValues(), (std::vector<Value>{"onMetaData", meta}));
}

}  // namespace
}  // namespace qb::rtmp
