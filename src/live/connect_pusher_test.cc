// ConnectPusher and a Pusher on a real RTMP client connection, against a scripted
// server in the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>

#include "capture/testing/fake_camera.h"
#include "child_process.h"
#include "fake_rtmp_server.h"
#include "live/live_push_run.h"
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

// Every test passes this stream key in and then looks for it in error messages; it is distinctive
// enough that a substring match can only come from the key leaking into the text.
constexpr char kKey[] = "xk9f-2b7q-m3ty-secret";

// Builds the body a server sends after connect; one case also sends it under _error, so the client
// must judge by the command name and not by the body.
std::vector<Value> ConnectSuccess() {
  rtmp::NetConnectionConnectResult r;
  r.information.level = "status";
  r.information.code = "NetConnection.Connect.Success";
  return rtmp::ConnectResultValues(r);
}

// ReadMessage fails once the client closes its socket or the connection ends, so a script that
// drains keeps the peer open until the client is done, and server.Join then waits for that close.
void Drain(FakeRtmpPeer& peer) {
  while (peer.ReadMessage()) {
  }
}

// An onStatus argument list: a null command object followed by the info object that carries level,
// code and description.
std::vector<Value> StatusInfo(std::string level, std::string code, std::string description) {
  rtmp::amf0::Object info;
  info.members = {{"level", std::move(level)},
                  {"code", std::move(code)},
                  {"description", std::move(description)}};
  return {Null{}, info};
}

// connect, createStream (stream id `stream`), publish; then the script's
// answer to publish.
void UpToPublish(FakeRtmpPeer& peer, uint32_t stream = 7) {
  ASSERT_TRUE(peer.ReadCommand("connect"));
  // Transaction ids 1 and 2 answer the client's connect and createStream, which are its first and
  // second transactions.
  peer.SendCommand(0, "_result", 1, ConnectSuccess());
  ASSERT_TRUE(peer.ReadCommand("createStream"));
  // The stream id given here is the one publish and all media must then use, which the tests check
  // against 7.
  peer.SendCommand(0, "_result", 2, {Null{}, stream});
  ASSERT_TRUE(peer.ReadCommand("publish"));
}

void AcceptPublish(FakeRtmpPeer& peer, uint32_t stream = 7) {
  UpToPublish(peer, stream);
  peer.SendCommand(stream, "onStatus", 0,
                   StatusInfo("status", "NetStream.Publish.Start", "Start publishing"));
}

// Returns null for any message that is not a command, so callers can test both the kind and the
// name in one condition.
const rtmp::CommandMessage* AsCommand(const rtmp::ReceivedMessage& m) {
  return std::get_if<rtmp::CommandMessage>(&m.message);
}

TEST(ConnectPusher, ConnectsCreatesAStreamPublishesAndSendsEachKindOnItsChunkStream) {
  FakeRtmpServer server;
  std::promise<std::vector<rtmp::ReceivedMessage>> seen;
  server.Serve([&](FakeRtmpPeer& peer) {
    AcceptPublish(peer);
    Drain(peer);
    seen.set_value(peer.received());
  });
  // The path ends in a slash, yet the expected application is "live2" while tcUrl keeps the URL
  // exactly as given.
  const std::string ingest = "rtmp://" + server.address() + "/live2/";
  // Spaces and a tab around the key must be trimmed: publish is expected to carry the bare key.
  auto pusher = ConnectPusher(ingest, std::string("  ") + kKey + "\t", nullptr);
  ASSERT_TRUE(pusher) << pusher.error().message();
  // Timestamps are in microseconds and go out relative to the first picture: 123'333 - 90'000 =
  // 33'333 µs becomes the 33 ms of the second picture in the trace below.
  ASSERT_TRUE((*pusher)->WriteFrame(testing::KeyFrame(), 90'000, true));
  ASSERT_TRUE((*pusher)->WriteFrame(testing::InterFrame(), 123'333, false));
  (*pusher)->Close();
  // The script sets the promise only after Drain has returned, which happens once Close has shut
  // the socket, so every message the client sent is in the list.
  const std::vector<rtmp::ReceivedMessage> msgs = seen.get_future().get();
  server.Join();

  // connect: the application from the path, tcUrl as given, the encoder's
  // identity.
  ASSERT_GE(msgs.size(), 5u);
  const rtmp::CommandMessage* connect = AsCommand(msgs[0]);
  ASSERT_TRUE(connect && connect->command_name == "connect");
  auto body = rtmp::amf0::DecodeAll(connect->body);
  ASSERT_TRUE(body) << body.error().message();
  rtmp::NetConnectionConnect want;
  want.app = "live2";
  want.type = "nonprivate";
  want.flash_ver = "FMLE/3.0 (compatible; Vistrel)";
  want.tc_url = ingest;
  // Comparing the whole decoded body checks both the field values and that no other fields are
  // present.
  EXPECT_EQ(*body, want.ToValues());

  // Chunk size 4096 is announced before createStream; publish goes on the
  // server's stream with the trimmed key.
  ASSERT_TRUE(std::holds_alternative<rtmp::SetChunkSize>(msgs[1].message));
  // 4096 is announced before createStream, so every later chunk is split at that size.
  EXPECT_EQ(std::get<rtmp::SetChunkSize>(msgs[1].message).chunk_size, 4096u);
  ASSERT_TRUE(AsCommand(msgs[2]) && AsCommand(msgs[2])->command_name == "createStream");
  const rtmp::CommandMessage* publish = AsCommand(msgs[3]);
  ASSERT_TRUE(publish && publish->command_name == "publish");
  EXPECT_EQ(msgs[3].stream_id, 7u);
  auto pub = rtmp::amf0::DecodeAll(publish->body);
  ASSERT_TRUE(pub);
  // The key goes out trimmed, with "live" as the publishing type.
  EXPECT_EQ(*pub, (std::vector<Value>{Null{}, Value(kKey), "live"}));

  // Then metadata, both headers and the pictures with their audio, each kind
  // on its chunk stream of the publishing stream.
  std::vector<std::string> trace;
  // The first four messages are connect, SetChunkSize, createStream and publish; everything from
  // the fifth on is media or metadata.
  for (size_t i = 4; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    EXPECT_EQ(m.stream_id, 7u);
    std::string kind = "?";
    if (std::holds_alternative<rtmp::DataMessage>(m.message)) kind = "M";
    if (std::holds_alternative<rtmp::VideoMessage>(m.message)) kind = "V";
    if (std::holds_alternative<rtmp::AudioMessage>(m.message)) kind = "A";
    // Each entry reads as kind, chunk stream id and timestamp in ms, for example V6@33.
    trace.push_back(kind + std::to_string(m.chunk_stream_id) + "@" + std::to_string(m.timestamp));
  }
  // Metadata on chunk stream 4, video on 6, audio on 5: the first video and audio at 0 are the
  // headers, then the key frame with its audio, then the inter frame 33 ms later.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"M4@0", "V6@0", "A5@0", "V6@0", "A5@0", "V6@33", "A5@23"}));

  const auto& data = std::get<rtmp::DataMessage>(msgs[4].message);
  // The metadata is sent as @setDataFrame wrapping onMetaData and an ECMA array.
  EXPECT_EQ(data.name, "@setDataFrame");
  auto values = rtmp::amf0::DecodeAll(data.body);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], Value("onMetaData"));
  const auto* array = (*values)[1].get_if<rtmp::amf0::EcmaArray>();
  ASSERT_NE(array, nullptr);
  std::map<std::string, Value> entries;
  for (const auto& e : array->entries) entries[e.key] = e.value;
  // The exact count makes sure no entry beyond the checked ones has been added or dropped.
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
  // An AMF0 string is one marker byte and a two-byte length before its text: 1 + 2 + 10 bytes for
  // "onMetaData", so the array marker sits at offset 13.
  const size_t at = 3 + 10;  // string "onMetaData", then the ECMA array marker
  EXPECT_EQ(data.body[at], 0x08);
  // The ECMA array count is four big-endian bytes right after the marker; 13 fits in the last of
  // them.
  EXPECT_EQ(data.body[at + 4], 13);
}

TEST(ConnectPusher, PublishIsDoneOnlyWhenTheServerSaysStart) {
  struct Case {
    const char* name;
    std::function<void(FakeRtmpPeer&)> answer;  // after publish has arrived
    // Only a prefix is compared, because some errors end in text that comes from the socket layer.
    std::string error;                          // "" for a connected pusher; else its prefix
  };
  // A server description that repeats the key must reach the error with the key replaced by a
  // placeholder.
  const std::string quoting = std::string("Stream key ") + kKey + " is not live";
  const std::vector<Case> cases = {
      {"Start, after other notices",
       [](FakeRtmpPeer& peer) {
         // Notices that are not about publishing are passed over while the client waits for Start.
         peer.SendCommand(7, "onStatus", 0, StatusInfo("status", "NetStream.Play.Reset", ""));
         peer.SendCommand(7, "onStatus", 0,
                          StatusInfo("status", "NetStream.Publish.Start", "Start publishing"));
       },
       ""},
      {"BadName",
       [](FakeRtmpPeer& peer) {
         peer.SendCommand(7, "onStatus", 0,
                          StatusInfo("error", "NetStream.Publish.BadName", "Already publishing"));
       },
       "youtube: publish rejected: NetStream.Publish.BadName — Already publishing"},
      {"a description that quotes the key",
       [&quoting](FakeRtmpPeer& peer) {
         peer.SendCommand(7, "onStatus", 0,
                          StatusInfo("error", "NetStream.Publish.Denied", quoting));
       },
       "youtube: publish rejected: NetStream.Publish.Denied — Stream key <stream key> is not "
       "live"},
      {"a status other than Start",
       [](FakeRtmpPeer& peer) {
         peer.SendCommand(7, "onStatus", 0, StatusInfo("status", "NetStream.Publish.Idle", ""));
       },
       "youtube: publish rejected: NetStream.Publish.Idle"},
      {"_error to publish", [](FakeRtmpPeer& peer) { peer.SendCommand(7, "_error", 0, {Null{}}); },
       "youtube: publish rejected: _error"},
      // What the server says reaches the log as one bounded line.
      {"a description with line breaks and a terminal escape",
       [](FakeRtmpPeer& peer) {
         // Line breaks and the escape byte must come out as literal backslash sequences, so that a
         // forged timestamp and message cannot begin a line of their own in the log.
         peer.SendCommand(7, "onStatus", 0,
                          StatusInfo("error", "NetStream.Publish.BadName",
                                     "bad\n2024/03/05 14:07:09.042 youtube: connected to "
                                     "rtmp://forged\r\x1b[2J"));
       },
       "youtube: publish rejected: NetStream.Publish.BadName \xE2\x80\x94 "
       R"(bad\n2024/03/05 14:07:09.042 youtube: connected to rtmp://forged\r\x1b[2J)"},
      {"a description of 60,000 bytes",
       [](FakeRtmpPeer& peer) {
         // A long description is cut to 509 characters plus an ellipsis, which keeps the whole
         // message within the 1024 bytes checked below.
         peer.SendCommand(
             7, "onStatus", 0,
             StatusInfo("error", "NetStream.Publish.BadName", std::string(60000, 'd')));
       },
       "youtube: publish rejected: NetStream.Publish.BadName \xE2\x80\x94 " +
           std::string(509, 'd') + "\xE2\x80\xA6"},
      // Larger than any command a publisher needs: refused from its header.
      {"an onStatus of 16 MiB",
       [](FakeRtmpPeer& peer) {
         // Only a chunk header and a short run of bytes are sent, so the client must refuse the
         // message from the length its header announces, without waiting for a body that never
         // comes.
         const std::vector<uint8_t> header = {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 7, 0, 0, 0};
         peer.SendRaw(header);
         peer.SendRaw(std::vector<uint8_t>(128, 0x05));
       },
       "youtube: publish: Connection ended before the publish status: Exceeded configured max "
       "command message size: Limit = 65536, Value = 16777215"},
      {"an onStatus nested 16,000 deep",
       [](FakeRtmpPeer& peer) {
         std::vector<uint8_t> body = {0x05};  // the command object, then the nesting
         // Each pass adds one level of nesting; 16,000 levels take 64,001 bytes, under the
         // 65,536-byte command limit, so the message is refused by the decoder's depth check and
         // not by its size.
         for (int i = 0; i < 16000; ++i) body.insert(body.end(), {0x03, 0x00, 0x01, 'a'});
         peer.Send(3, 7, 0,
                   rtmp::CommandMessage{"onStatus", 0, rtmp::EncodingType::kAMF0, std::move(body)});
       },
       "youtube: publish: Connection ended before the publish status: AMF0 value is nested too "
       "deeply"},
      {"closed instead of an answer", [](FakeRtmpPeer& peer) { peer.Close(); },
       "youtube: publish: Connection ended before the publish status: "},
      {"no answer", nullptr, "youtube: publish: Timed out waiting for the publish status"},
  };
  for (const Case& c : cases) {
    FakeRtmpServer server;
    server.Serve([&](FakeRtmpPeer& peer) {
      UpToPublish(peer);
      if (c.answer) c.answer(peer);
      Drain(peer);
    });
    // A 300 ms limit on the publish answer keeps the "no answer" case short.
    auto pusher = ConnectPusher(
        "rtmp://" + server.address() + "/live2", kKey, nullptr,
        PushLimits{.publish_answer = std::chrono::milliseconds(300), .congestion = {}});
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is never read from
      // a pusher that connected.
      EXPECT_TRUE(pusher) << c.name << ": " << pusher.error().message();
      if (pusher) (*pusher)->Close();
    } else {
      ASSERT_FALSE(pusher) << c.name;
      EXPECT_THAT(pusher.error().message(), StartsWith(c.error)) << c.name;
      EXPECT_THAT(pusher.error().message(), Not(HasSubstr(kKey))) << c.name;
      // The error must be a single line and must not leak the key, whatever the server sent.
      EXPECT_EQ(pusher.error().message().find_first_of("\r\n"), std::string::npos) << c.name;
      EXPECT_LE(pusher.error().message().size(), 1024u) << c.name;
    }
    server.Join();  // Drain ends only once the client has closed its socket
  }
}

// A server that refuses the key, on the real client: one line per attempt,
// and the attempts 1, 2, 4, 8 s apart on the run's (injected) waits.
TEST(ConnectPusher, RejectedKeyIsLoggedAndRetriedWithTheDoublingBackOff) {
  FakeRtmpServer server;
  auto refuse = [](FakeRtmpPeer& peer) {
    UpToPublish(peer);
    peer.SendCommand(7, "onStatus", 0,
                     StatusInfo("error", "NetStream.Publish.BadName", "Invalid stream key"));
    Drain(peer);
  };
  server.Serve(refuse);
  StopSignal stop;
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> waits;
  LivePushRunDeps deps;
  // A camera with no frames: each attempt fails at publish before any picture is needed.
  deps.open_camera = [&stop]() -> std::unique_ptr<FrameFeed> {
    return std::make_unique<testing::FakeCamera>(std::deque<FetchResult>{}, stop, nullptr,
                                                 "youtube: ");
  };
  deps.new_pusher = [](std::string_view url, std::string_view key, LogSink logf) {
    return ConnectPusher(url, key, std::move(logf));
  };
  // Each wait records its delay, waits for the server to finish the last attempt and either serves
  // the next one or, after the fourth, stops the run, so exactly four attempts fail.
  deps.wait = [&](const StopSignal& s, std::chrono::milliseconds d) {
    waits.push_back(d);
    server.Join();
    if (waits.size() < 4) {
      server.Serve(refuse);
    } else {
      stop.Stop();
    }
    return s.stopped();
  };
  deps.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  // A fixed clock keeps time-dependent output out of the log lines.
  deps.now_ms = [] { return int64_t{0}; };
  RunLivePush(stop, "rtmp://" + server.address() + "/live2", kKey, deps);

  using namespace std::chrono_literals;
  // The delay doubles after each failed attempt: 1, 2, 4, then 8 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  std::vector<std::string> want;
  for (const char* d : {"1s", "2s", "4s", "8s"}) {
    want.push_back(std::string("youtube: connect failed (retry in ") + d +
                   "): youtube: publish rejected: NetStream.Publish.BadName — Invalid stream key");
  }
  EXPECT_EQ(lines, want);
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
         // A success body sent under _error: the client must reject it by the command name.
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
         // A createStream result naming stream 0 is refused, since 0 is the connection's own
         // stream.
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
  // A port nothing listens on makes the dial be refused; the key also sits in the URL path, and
  // the error must still leave it out.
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
      {"rtmpt://a.rtmp.youtube.com/live2", kKey,
       R"(youtube: only rtmp:// and rtmps:// ingest is supported (got "rtmpt"))"},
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
