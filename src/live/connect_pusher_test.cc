// ConnectPusher and a Pusher on a real RTMP client connection, against a scripted
// server in the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "child_process.h"
#include "fake_rtmp_server.h"
#include "live/pusher.h"
#include "live/testing/h264_fixture.h"
#include "rtmp/command_bodies.h"

namespace qb {
namespace {

using rtmp::amf0::Null;
using rtmp::amf0::Value;
using testing::FakeHandshake;
using testing::FakeRtmpPeer;
using testing::FakeRtmpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "xk9f-2b7q-m3ty-secret";

std::vector<Value> ConnectSuccess() {
  rtmp::NetConnectionConnectResult r;
  r.information.level = "status";
  r.information.code = "NetConnection.Connect.Success";
  return r.ToValues();
}

void Drain(FakeRtmpPeer& peer) {
  while (peer.ReadMessage()) {
  }
}

const rtmp::CommandMessage* AsCommand(const rtmp::ReceivedMessage& m) {
  return std::get_if<rtmp::CommandMessage>(&m.message);
}

TEST(ConnectPusher, ConnectsCreatesAStreamPublishesAndSendsEachKindOnItsChunkStream) {
  FakeRtmpServer server;
  std::promise<std::vector<rtmp::ReceivedMessage>> seen;
  server.Serve([&](FakeRtmpPeer& peer) {
    ASSERT_TRUE(peer.ReadCommand("connect"));
    peer.SendCommand(0, "_result", 1, ConnectSuccess());
    ASSERT_TRUE(peer.ReadCommand("createStream"));
    peer.SendCommand(0, "_result", 2, {Null{}, 7});
    Drain(peer);
    seen.set_value(peer.received());
  });
  const std::string ingest = "rtmp://" + server.address() + "/live2/";
  auto pusher = ConnectPusher(ingest, std::string("  ") + kKey + "\t", nullptr);
  ASSERT_TRUE(pusher) << pusher.error().message();
  ASSERT_TRUE((*pusher)->WriteFrame(testing::KeyFrame(), 90'000, true));
  ASSERT_TRUE((*pusher)->WriteFrame(testing::InterFrame(), 123'333, false));
  (*pusher)->Close();
  const std::vector<rtmp::ReceivedMessage> msgs = seen.get_future().get();
  server.Join();

  // connect: the application from the path, tcUrl as given, the encoder's
  // identity.
  ASSERT_GE(msgs.size(), 5u);
  const rtmp::CommandMessage* connect = AsCommand(msgs[0]);
  ASSERT_TRUE(connect && connect->command_name == "connect");
  auto body = rtmp::DecodeBodyConnect(connect->body);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->command.app, "live2");
  EXPECT_EQ(body->command.tc_url, ingest);
  EXPECT_EQ(body->command.type, "nonprivate");
  EXPECT_EQ(body->command.flash_ver, "FMLE/3.0 (compatible; Vistrel)");
  EXPECT_FALSE(body->command.fpad);

  // Chunk size 4096 is announced before createStream; publish goes on the
  // server's stream with the trimmed key.
  ASSERT_TRUE(std::holds_alternative<rtmp::SetChunkSize>(msgs[1].message));
  EXPECT_EQ(std::get<rtmp::SetChunkSize>(msgs[1].message).chunk_size, 4096u);
  ASSERT_TRUE(AsCommand(msgs[2]) && AsCommand(msgs[2])->command_name == "createStream");
  const rtmp::CommandMessage* publish = AsCommand(msgs[3]);
  ASSERT_TRUE(publish && publish->command_name == "publish");
  EXPECT_EQ(msgs[3].stream_id, 7u);
  auto pub = rtmp::DecodeBodyPublish(publish->body);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->publishing_name, kKey);
  EXPECT_EQ(pub->publishing_type, "live");

  // Then metadata, both headers and the pictures with their audio, each kind
  // on its chunk stream of the publishing stream.
  std::vector<std::string> trace;
  for (size_t i = 4; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    EXPECT_EQ(m.stream_id, 7u);
    std::string kind = "?";
    if (std::holds_alternative<rtmp::DataMessage>(m.message)) kind = "M";
    if (std::holds_alternative<rtmp::VideoMessage>(m.message)) kind = "V";
    if (std::holds_alternative<rtmp::AudioMessage>(m.message)) kind = "A";
    trace.push_back(kind + std::to_string(m.chunk_stream_id) + "@" + std::to_string(m.timestamp));
  }
  EXPECT_EQ(trace,
            (std::vector<std::string>{"M4@0", "V6@0", "A5@0", "V6@0", "A5@0", "V6@33", "A5@23"}));

  const auto& data = std::get<rtmp::DataMessage>(msgs[4].message);
  EXPECT_EQ(data.name, "@setDataFrame");
  auto values = rtmp::amf0::DecodeAll(data.body);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], Value("onMetaData"));
  const auto* array = (*values)[1].get_if<rtmp::amf0::EcmaArray>();
  ASSERT_NE(array, nullptr);
  std::map<std::string, Value> entries;
  for (const auto& e : array->entries) entries[e.key] = e.value;
  EXPECT_EQ(array->entries.size(), 13u);
  EXPECT_EQ(entries["width"], Value(64));
  EXPECT_EQ(entries["height"], Value(48));
  EXPECT_EQ(entries["videocodecid"], Value(7));
  EXPECT_EQ(entries["audiocodecid"], Value(10));
  EXPECT_EQ(entries["audiosamplerate"], Value(44100));
  EXPECT_EQ(entries["stereo"], Value(true));
  EXPECT_EQ(entries["encoder"], Value("Vistrel quillbox"));
  EXPECT_EQ(entries["framerate"], Value(30));
  // The count field on the wire says 13 as well.
  ASSERT_GT(data.body.size(), 18u);
  const size_t at = 3 + 10;  // string "onMetaData", then the ECMA array marker
  EXPECT_EQ(data.body[at], 0x08);
  EXPECT_EQ(data.body[at + 4], 13);
}

TEST(ConnectPusher, FailuresCarryTheStepAndNeverTheKeyAndLeaveNothingOpen) {
  struct Case {
    const char* name;
    FakeHandshake handshake;
    std::function<void(FakeRtmpPeer&)> script;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"handshake broken", FakeHandshake::kCloseBeforeS1, nullptr, "youtube: dial 127.0.0.1:"},
      {"connect rejected", FakeHandshake::kNormal,
       [](FakeRtmpPeer& peer) {
         ASSERT_TRUE(peer.ReadCommand("connect"));
         peer.SendCommand(0, "_error", 1, ConnectSuccess());
         Drain(peer);
       },
       "youtube: rtmp connect: Connect is rejected"},
      {"createStream rejected", FakeHandshake::kNormal,
       [](FakeRtmpPeer& peer) {
         ASSERT_TRUE(peer.ReadCommand("connect"));
         peer.SendCommand(0, "_result", 1, ConnectSuccess());
         ASSERT_TRUE(peer.ReadCommand("createStream"));
         peer.SendCommand(0, "_error", 2, {Null{}, 1});
         Drain(peer);
       },
       "youtube: createStream: CreateStream is rejected"},
      {"stream id 0", FakeHandshake::kNormal,
       [](FakeRtmpPeer& peer) {
         ASSERT_TRUE(peer.ReadCommand("connect"));
         peer.SendCommand(0, "_result", 1, ConnectSuccess());
         ASSERT_TRUE(peer.ReadCommand("createStream"));
         peer.SendCommand(0, "_result", 2, {Null{}, 0});
         Drain(peer);
       },
       "youtube: createStream: Stream already exists: StreamID = 0"},
  };
  for (const Case& c : cases) {
    FakeRtmpServer server;
    server.Serve(
        c.script ? c.script : [](FakeRtmpPeer&) {}, c.handshake);
    auto pusher = ConnectPusher("rtmp://" + server.address() + "/live2", kKey, nullptr);
    ASSERT_FALSE(pusher) << c.name;
    EXPECT_THAT(pusher.error().message(), StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(pusher.error().message(), Not(HasSubstr(kKey))) << c.name;
    // The script's Drain ends only when the client has closed its socket.
    server.Join();
  }
}

TEST(ConnectPusher, RefusedDialNamesOnlyTheAddress) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  auto pusher = ConnectPusher("rtmp://" + address + "/live2/" + kKey, kKey, nullptr);
  ASSERT_FALSE(pusher);
  EXPECT_THAT(pusher.error().message(), StartsWith("youtube: dial " + address + ": "));
  EXPECT_THAT(pusher.error().message(), Not(HasSubstr(kKey)));
}

TEST(ConnectPusher, InputIsCheckedBeforeAnythingIsDialled) {
  struct Case {
    std::string url, key, error;
  };
  const Case cases[] = {
      {"rtmp://[::1", " \u3000\t", "youtube: empty stream key"},  // key first
      {"rtmps://a.rtmp.youtube.com/live2", kKey,
       R"(youtube: only rtmp:// ingest is supported (got "rtmps"))"},
      {"rtmp://h:port/live2", kKey, R"(youtube: bad ingest url: invalid port ":port" after host)"},
  };
  for (const Case& c : cases) {
    auto pusher = ConnectPusher(c.url, c.key, nullptr);
    ASSERT_FALSE(pusher) << c.url;
    EXPECT_EQ(pusher.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qb
