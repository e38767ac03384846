/*
 * Checks the answer decoders and the error texts they produce. The tests build wire bodies from
 * AMF0 values, feed them to DecodeBodyConnectResult and DecodeBodyCreateStreamResult, and compare
 * both the mapped record fields and the exact failure messages, including the argument index and
 * the nested reconstruction contexts. They also check that commands and data messages without a
 * decoder give kUnknownBody errors that list their values, while undecodable bodies give errors of
 * another kind. The last test checks the order of the @setDataFrame values.
 */
#include "rtmp/command_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp_server_messages.h"

namespace qb::rtmp {
namespace {

using amf0::EcmaArray;
using amf0::Null;
using amf0::Object;
using amf0::Value;

// Encodes values into the byte form the decoders read. An encoding failure is reported as a
// non-fatal test failure.
std::vector<uint8_t> Body(const std::vector<Value>& values) {
  auto b = EncodeBodyAnyValues(values);
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

// "FMSVER" fills fms_ver and 31.9 truncates to 31. The null "mode" leaves the default 0, and
// "swfUrl" has no record member, so it is dropped without error.
TEST(CommandBodiesTest, ConnectAnswerMapsMembersByKeyIgnoringCase) {
  const Object props{{{"FMSVER", "f"}, {"Capabilities", 31.9}, {"mode", Null{}}}};
  const Object info{{{"LEVEL", "status"}, {"code", "c"}, {"swfUrl", "ignored"}}};
  auto r = DecodeBodyConnectResult(Body({props, info}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->properties.fms_ver, "f");
  EXPECT_EQ(r->properties.capabilities, 31);
  EXPECT_EQ(r->properties.mode, 0);
  EXPECT_EQ(r->information.level, "status");
  EXPECT_EQ(r->information.code, "c");
}

// "data" arrives as an ECMA array and still maps through Table. The extra objectEncoding member is
// ignored, and the absent "mode" shows as Mode:0 in the rendering.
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
  // Traces each failure path: no values fails at args[0], one object fails at args[1], a null
  // where properties belong fails in Of, and a numeric "code" fails in Text.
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

// The Null in the first position is skipped. Only the second value must be a Number, so the string
// "1" is refused.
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

// Unknown names must yield kUnknownBody so the read loop can skip them. A body that fails to
// decode must produce any other kind, which ends the loop.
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

// The values must come out in the order "onMetaData" first, then the metadata.
TEST(CommandBodiesTest, SetDataFrameSendsOnMetaDataAndItsData) {
  const EcmaArray meta{{{"width", 1920}}};
  const NetStreamSetDataFrame frame{meta};
  EXPECT_EQ(frame.ToValues(), (std::vector<Value>{"onMetaData", meta}));
}

}  // namespace
}  // namespace qb::rtmp
