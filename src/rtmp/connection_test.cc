/*
 * Tests the RTMP publisher client against a scripted fake server that runs on its own task. Each
 * test hands the server a script, dials it and drives the client, then compares what the server
 * received (decoded messages or raw bytes) with what the client returned. Scripts pass results
 * back through promises, so each check waits until the server has seen the traffic. The fixture's
 * destructor drops the client before joining the server, because scripts that end in Drain only
 * return once the client's socket goes away.
 */
#include "rtmp/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_rtmp_server.h"

namespace qb::rtmp {
namespace {

using namespace std::chrono_literals;
using amf0::Null;
using amf0::Object;
using amf0::Value;
using testing::FakeHandshake;
using testing::FakeRtmpPeer;
using testing::FakeRtmpServer;

// Long enough that a wait which should end at once hangs the test instead of
// passing by running out of time.
constexpr auto kNoLimit = std::chrono::hours(1);

// A deadline an hour ahead: a wait that returns means the client ended it, not the deadline.
std::chrono::steady_clock::time_point Forever() {
  return std::chrono::steady_clock::now() + kNoLimit;
}

// Connect arguments as a publisher sends them; only their encoding matters to these tests, not
// their values.
NetConnectionConnect PublisherConnect() {
  NetConnectionConnect c;
  c.app = "live2";
  c.type = "nonprivate";
  c.flash_ver = "FMLE/3.0 (compatible; Vistrel)";
  c.tc_url = "rtmp://127.0.0.1/live2";
  return c;
}

// A successful connect answer (properties, then the information object) that the client decodes.
std::vector<Value> ConnectSuccess() {
  NetConnectionConnectResult r;
  r.properties.fms_ver = "FMS/3,0,1,123";
  r.properties.capabilities = 31;
  r.information.level = "status";
  r.information.code = "NetConnection.Connect.Success";
  return ConnectResultValues(r);
}

// Answers with transaction id 1 on message stream 0, which is what Connect waits for.
void AnswerConnect(FakeRtmpPeer& peer) {
  ASSERT_TRUE(peer.ReadCommand("connect"));
  peer.SendCommand(0, "_result", 1, ConnectSuccess());
}

// Answers createStream's transaction id 2 with a null command object, then `id` as the new stream
// id; tests that don't pass an id get 1.
void AnswerCreateStream(FakeRtmpPeer& peer, uint32_t id = 1) {
  ASSERT_TRUE(peer.ReadCommand("createStream"));
  peer.SendCommand(0, "_result", 2, {Null{}, id});
}

// Reads until the client goes away.
void Drain(FakeRtmpPeer& peer) {
  // ReadMessage returns nothing once the client closes or resets the socket; every message up to
  // then is recorded in received().
  while (peer.ReadMessage()) {
  }
}

// Throws std::bad_variant_access if the message is not a command, which fails the test.
const CommandMessage& Command(const ReceivedMessage& m) {
  return std::get<CommandMessage>(m.message);
}

class ClientConnTest : public ::testing::Test {
 protected:
  // Order matters: Join would hang on a script still draining an open connection.
  ~ClientConnTest() override {
    client_.reset();
    server_.Join();
  }

  Result<std::unique_ptr<Connection>> Dial() {
    return Connection::Dial(server_.address(), options_);
  }
  // Dials and connects; the server script must answer connect.
  void DialAndConnect() {
    auto c = Dial();
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    Status s = client_->Connect(PublisherConnect());
    ASSERT_TRUE(s) << s.error().message();
  }
  // Video always goes on chunk stream 6, as in the header's example.
  Status WriteVideo(uint32_t stream, uint32_t ts, const std::vector<uint8_t>& payload) {
    return client_->Write(6, ts, stream, TypeID::kVideoMessage, payload);
  }

  FakeRtmpServer server_;
  ConnOptions options_;
  std::unique_ptr<Connection> client_;
};

TEST_F(ClientConnTest, ServerSeesTheCommandsInOrderOnTheirChunkStreams) {
  std::promise<std::vector<ReceivedMessage>> seen;
  std::promise<std::vector<uint8_t>> raw;
  // The script records what it received only after Drain, that is after the client's Close.
  server_.Serve([&](FakeRtmpPeer& peer) {
    AnswerConnect(peer);
    AnswerCreateStream(peer);
    Drain(peer);
    seen.set_value(peer.received());
    raw.set_value(peer.raw());
  });
  DialAndConnect();
  auto stream = client_->CreateStream(4096);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(*stream, 1u);
  // The publishing name is the second argument after the null command object; the test only checks
  // command name and transaction id.
  ASSERT_TRUE(client_->Publish(*stream, {Null{}, "key-1", "live"}));
  ASSERT_TRUE(WriteVideo(*stream, 40, std::vector<uint8_t>(10000, 7)));
  // Close sends no RTMP message, so the server sees exactly the five messages below.
  ASSERT_TRUE(client_->Close());

  const auto msgs = seen.get_future().get();
  // connect, Set Chunk Size (4096 differs from the initial size, so it is sent), createStream,
  // publish, video.
  ASSERT_EQ(msgs.size(), 5u);
  struct Want {
    uint32_t csid, stream;
    TypeID type;
  };
  const Want want[] = {{3, 0, TypeID::kCommandMessageAMF0},
                       {2, 0, TypeID::kSetChunkSize},
                       {3, 0, TypeID::kCommandMessageAMF0},
                       {3, 1, TypeID::kCommandMessageAMF0},
                       {6, 1, TypeID::kVideoMessage}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(msgs[i].chunk_stream_id, want[i].csid) << i;
    EXPECT_EQ(msgs[i].stream_id, want[i].stream) << i;
    EXPECT_EQ(TypeIDOf(msgs[i].message), want[i].type) << i;
  }
  EXPECT_EQ(Command(msgs[0]).transaction_id, 1);
  EXPECT_EQ(std::get<SetChunkSize>(msgs[1].message).chunk_size, 4096u);
  EXPECT_EQ(Command(msgs[2]).command_name, "createStream");
  EXPECT_EQ(Command(msgs[2]).transaction_id, 2);
  // 0x05 is the AMF0 null marker: the command object createStream sends after its transaction id.
  EXPECT_EQ(Command(msgs[2]).body, std::vector<uint8_t>{0x05});
  EXPECT_EQ(Command(msgs[3]).command_name, "publish");
  EXPECT_EQ(Command(msgs[3]).transaction_id, 0);
  EXPECT_EQ(msgs[4].timestamp, 40u);

  // On the wire: Set Chunk Size right before createStream, and the video in
  // chunks of 4096 bytes.
  // clang-format off
  const std::vector<uint8_t> set_chunk_size = {
      0x02, /*ts*/ 0, 0, 0, /*len*/ 0, 0, 4, /*type*/ 0x01, /*stream*/ 0, 0, 0, 0,
      0x00, 0x00, 0x10, 0x00};
  // clang-format on
  const auto bytes = raw.get_future().get();
  // The last four bytes of the pattern are the payload 0x00001000 = 4096.
  auto at = std::search(bytes.begin(), bytes.end(), set_chunk_size.begin(), set_chunk_size.end());
  ASSERT_NE(at, bytes.end());
  // createStream follows at once: csid 3, fmt 1 (new length), so basic header 0x43.
  EXPECT_EQ(*(at + static_cast<long>(set_chunk_size.size())), 0x43);
  // The video is the last thing written: a 12-byte header with 4096 bytes, then two 1-byte
  // continuation headers. 10000 = 4096 + 4096 + 1808, so the message starts 12 + 4096 + 1 + 4096 +
  // 1 + 1808 = 10014 bytes before the end.
  const size_t video_header_at = bytes.size() - (12 + 4096 + 1 + 4096 + 1 + 1808);
  // 0x06 is fmt 0 on chunk stream 6: the first message on that chunk stream carries a full header.
  EXPECT_EQ(bytes[video_header_at], 0x06);
  // 0xC6 is fmt 3 (0xC0) on chunk stream 6: a continuation chunk of the same message, header byte
  // only.
  EXPECT_EQ(bytes[video_header_at + 12 + 4096], 0xC6);
  EXPECT_EQ(bytes[video_header_at + 12 + 4096 + 1 + 4096], 0xC6);
}

TEST_F(ClientConnTest, HandshakeFailuresNameTheirStep) {
  struct Case {
    FakeHandshake mode;
    std::string error;
  };
  const Case cases[] = {
      {FakeHandshake::kCloseBeforeS0, "Failed to handshake: Failed to decode s0: EOF"},
      {FakeHandshake::kCloseBeforeS1, "Failed to handshake: Failed to decode s1: EOF"},
      {FakeHandshake::kCloseBeforeS2, "Failed to handshake: Failed to decode s2: EOF"},
      {FakeHandshake::kSilent, "Failed to handshake: Failed to decode s0: read: i/o timeout"},
  };
  // Short enough that the silent server's case fails quickly through the handshake limit instead
  // of the default 10 s.
  options_.handshake = 50ms;
  for (const auto& c : cases) {
    // Each case gets a fresh server script and is joined before the next case starts.
    server_.Serve([](FakeRtmpPeer&) {}, c.mode);
    auto conn = Dial();
    ASSERT_FALSE(conn) << c.error;
    EXPECT_EQ(conn.error().message(), c.error);
    server_.Join();
  }
}

TEST_F(ClientConnTest, WrongEchoFailsAfterC2WasSent) {
  std::promise<bool> c2_echoes_s1;
  server_.Serve(
      [&](FakeRtmpPeer& peer) {
        const auto& c2 = peer.c2();
        // C2 must carry C1's time field in its first 4 bytes and echo S1's random part from byte 8
        // on. The check shows the client sent a correct C2 before it rejected the server's wrong
        // S2.
        const bool same_time = std::equal(c2.begin(), c2.begin() + 4, peer.c1().begin());
        c2_echoes_s1.set_value(same_time &&
                               std::equal(peer.s1().begin(), peer.s1().end(), c2.begin() + 8));
      },
      FakeHandshake::kWrongEcho);
  auto conn = Dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "Failed to handshake: Random echo is not matched");
  EXPECT_TRUE(c2_echoes_s1.get_future().get());
}

TEST_F(ClientConnTest, DialReportsConnectErrors) {
  // A port that FreeTcpPort reports free, so the connect is expected to be refused.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  auto refused = Connection::Dial(closed, options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + closed + ": connect: Connection refused");

  // No port, so the dial fails before any connect and names the missing port.
  auto no_port = Connection::Dial("127.0.0.1", options_);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().message(), "dial tcp 127.0.0.1: missing port in address");
}

TEST_F(ClientConnTest, RejectedOrUnreadableAnswersFailTheCommand) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Value> values;
    std::string error;
  };
  const Case cases[] = {
      {"connect rejected",
       "_error",
       {Object{{{"fmsVer", "FMS/3"}}}, Object{{{"level", "error"}, {"code", "Rejected"}}}},
       "Connect is rejected: TransactionID = 1, Result = NetConnectionConnectResult{"
       "Properties:NetConnectionConnectResultProperties{FMSVer:\"FMS/3\", Capabilities:0, "
       "Mode:0}, Information:NetConnectionConnectResultInformation{Level:\"error\", "
       "Code:\"Rejected\", Description:\"\", Data:{}}}"},
      {"null properties",
       "_result",
       {Null{}, Object{}},
       "Failed to decode result: Failed to reconstruct 'connect.result': Failed to mapping "
       "NetConnectionConnectResultProperties: expected an Object, got Null"},
  };
  // The script captures `c` by reference; it stays valid because server_.Join ends each iteration.
  for (const auto& c : cases) {
    std::promise<size_t> messages_after;
    server_.Serve([&](FakeRtmpPeer& peer) {
      ASSERT_TRUE(peer.ReadCommand("connect"));
      peer.SendCommand(0, c.answer, 1, c.values);
      Drain(peer);
      messages_after.set_value(peer.received().size());
    });
    auto conn = Dial();
    ASSERT_TRUE(conn) << conn.error().message();
    Status s = (*conn)->Connect(PublisherConnect());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    ASSERT_TRUE((*conn)->Close());
    // Only connect reached the server: a failed Connect sends nothing more, and Close sends no
    // RTMP message.
    EXPECT_EQ(messages_after.get_future().get(), 1u) << c.name << ": nothing else is sent";
    server_.Join();
  }
}

TEST_F(ClientConnTest, CreateStreamFailures) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Value> values;
    std::string error;
  };
  // A createStream answer of 0 is refused because 0 is the control stream every connection already
  // has.
  const Case cases[] = {
      {"stream id 0", "_result", {Null{}, 0}, "Stream already exists: StreamID = 0"},
      {"rejected",
       "_error",
       {Null{}, 1},
       "CreateStream is rejected: TransactionID = 2, Result = "
       "NetConnectionCreateStreamResult{StreamID:1}"},
      {"no stream id",
       "_result",
       {Null{}},
       "Failed to decode result: Failed to decode 'createStream.result' args[1]: EOF"},
  };
  for (const auto& c : cases) {
    server_.Serve([&](FakeRtmpPeer& peer) {
      AnswerConnect(peer);
      ASSERT_TRUE(peer.ReadCommand("createStream"));
      peer.SendCommand(0, c.answer, 2, c.values);
      Drain(peer);
    });
    DialAndConnect();
    // Chunk size 0 skips Set Chunk Size, so createStream is the next command the script reads.
    auto stream = client_->CreateStream(0);
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().message(), c.error) << c.name;
    // Resetting closes the connection so the draining script returns before Join.
    client_.reset();
    server_.Join();
  }
}

TEST_F(ClientConnTest, SkipsUnknownCommandsAndDataAndReadsOn) {
  std::promise<uint32_t> ack;
  server_.Serve([&](FakeRtmpPeer& peer) {
    ASSERT_TRUE(peer.ReadCommand("connect"));
    // Neither onBWDone nor the onFI data message is answered by anyone here; they are skipped as
    // unknown bodies instead of ending the read task.
    peer.SendCommand(0, "onBWDone", 0, {Null{}});
    peer.Send(4, 0, 0, DataMessage{"onFI", EncodingType::kAMF0, {0x05}});
    peer.SendCommand(0, "_result", 1, ConnectSuccess());
    AnswerCreateStream(peer);
    ASSERT_TRUE(peer.ReadCommand("publish"));
    // Sent on message stream 1, which the client created, with publish's transaction id 0.
    peer.SendCommand(1, "onStatus", 0,
                     {Null{}, Object{{{"level", "status"}, {"code", "NetStream.Publish.Start"}}}});
    // Proof that the read task went on: it acknowledges what follows.
    peer.Send(2, 0, 0, WinAckSize{100});
    peer.Send(4, 0, 0, AudioMessage{std::vector<uint8_t>(100, 0)});
    // Waits for the first Ack; the loop returns if the client goes away without one.
    for (;;) {
      auto m = peer.ReadMessage();
      if (!m) return;
      if (const auto* a = std::get_if<Ack>(&m->message)) {
        ack.set_value(a->sequence_number);
        break;
      }
    }
    Drain(peer);
  });
  DialAndConnect();
  auto stream = client_->CreateStream(0);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(client_->Publish(*stream, {Null{}, "key-1", "live"}));
  // The Ack reports the bytes received so far, all traffic before it included, so it exceeds the
  // 100-byte window; the read task must have kept reading past the skipped messages.
  EXPECT_GT(ack.get_future().get(), 100u);
  EXPECT_FALSE(client_->LastError());
  // The onStatus arrived before this call; the read task kept it, so the wait returns at once.
  auto status = client_->WaitPublishStatus(Forever());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, "NetStream.Publish.Start");
}

TEST_F(ClientConnTest, AcknowledgesAfterHalfTheWindowWithTheBytesReceived) {
  std::promise<uint32_t> ack;
  std::promise<uint64_t> first_total_over_half;
  server_.Serve([&](FakeRtmpPeer& peer) {
    AnswerConnect(peer);
    // A chunk size above 60000 keeps each audio message in one chunk, so the byte count moves in
    // whole messages.
    peer.SendSetChunkSize(65536);
    peer.Send(2, 0, 0, WinAckSize{2500000});
    bool crossed = false;
    // 60000-byte messages until 2,000,000 bytes: enough to cross half the 2,500,000 window
    // (1,250,000) once.
    while (peer.bytes_sent() < 2000000) {
      peer.Send(4, 0, 0, AudioMessage{std::vector<uint8_t>(60000, 1)});
      // Records the count after the first message that reaches 1,250,000, which the client's Ack
      // must report exactly.
      if (!crossed && peer.bytes_sent() >= 1250000) {
        crossed = true;
        first_total_over_half.set_value(peer.bytes_sent());
      }
    }
    for (;;) {
      auto m = peer.ReadMessage();
      if (!m) return;
      if (const auto* a = std::get_if<Ack>(&m->message)) {
        // Acknowledgements go on the protocol-control chunk stream 2 of message stream 0.
        EXPECT_EQ(m->chunk_stream_id, 2u);
        EXPECT_EQ(m->stream_id, 0u);
        return ack.set_value(a->sequence_number);
      }
    }
  });
  DialAndConnect();
  EXPECT_EQ(ack.get_future().get(), first_total_over_half.get_future().get());
}

TEST_F(ClientConnTest, CapsAHugeServerChunkSize) {
  std::promise<uint32_t> ack;
  server_.Serve([&](FakeRtmpPeer& peer) {
    // A chunk size so large that the 70000-byte message below comes as one chunk.
    peer.SendSetChunkSize(0x7FFFFFFF);
    peer.Send(4, 0, 0, AudioMessage{std::vector<uint8_t>(70000, 3)});  // one chunk
    // Read whole, the read task goes on and acknowledges what follows.
    peer.Send(2, 0, 0, WinAckSize{100});
    peer.Send(4, 0, 0, AudioMessage{std::vector<uint8_t>(100, 0)});
    // Stops at the first Ack, then drains until the fixture's destructor closes the client.
    for (auto m = peer.ReadMessage(); m; m = peer.ReadMessage()) {
      if (const auto* a = std::get_if<Ack>(&m->message)) {
        ack.set_value(a->sequence_number);
        break;
      }
    }
    Drain(peer);
  });
  // No connect: the read task starts with Dial, so this only exercises reading.
  auto c = Dial();
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
  // More than 70000 shows the read task read the whole one-chunk message and reached the later
  // window.
  EXPECT_GT(ack.get_future().get(), 70000u);
  EXPECT_FALSE(client_->LastError());
}

TEST_F(ClientConnTest, ReadTaskEndsOnMessagesItCannotDispatch) {
  struct Case {
    const char* name;
    std::function<void(FakeRtmpPeer&)> send;
    std::string error;
  };
  const Case cases[] = {
      {"answer to a transaction nobody waits for",
       [](FakeRtmpPeer& p) { p.SendCommand(0, "_result", 5, {Null{}}); },
       "Got response to the unexpected transaction: Transaction is not found: TransactionID = 5"},
      {"message stream not created", [](FakeRtmpPeer& p) { p.Send(4, 7, 0, AudioMessage{{1}}); },
       "Specified stream is not created yet: StreamID = 7"},
      {"unknown user control event",
       [](FakeRtmpPeer& p) {
         // A 12-byte header on chunk stream 2 (type 0x04, length 6), then the 6-byte body whose
         // first two bytes give an event type the decoder rejects with TypeID = 5.
         p.SendRaw(std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 6, 0x04, 0, 0, 0, 0,  //
                                        0x00, 0x05, 0, 0, 0, 1});
       },
       "Failed to decode UserCtrl: Unsupported type for UserCtrl: TypeID = 5"},
  };
  for (const auto& c : cases) {
    std::promise<std::vector<ReceivedMessage>> after;
    std::promise<void> broken;
    server_.Serve([&](FakeRtmpPeer& peer) {
      AnswerConnect(peer);
      AnswerCreateStream(peer);
      c.send(peer);
      // Keeps the socket open until the client has read its error, so the read task ends on the
      // bad message and not on EOF.
      broken.get_future().wait();
      Drain(peer);
      after.set_value(peer.received());
    });
    DialAndConnect();
    auto stream = client_->CreateStream(0);
    ASSERT_TRUE(stream) << stream.error().message();
    // Returns once the read task has ended; its error is the message it could not dispatch.
    auto err = client_->WaitLastError(Forever());
    broken.set_value();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.error) << c.name;

    // Commands now fail at once; streams already created still write.
    Status again = client_->Connect(PublisherConnect());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Client is in error state: " + c.error);
    // Writes go straight to the socket, so a stream created before the break still writes.
    ASSERT_TRUE(WriteVideo(*stream, 0, {0x17, 0x01}));
    client_.reset();
    const auto msgs = after.get_future().get();
    // The server's last message is that video, received after the read task had ended.
    EXPECT_EQ(TypeIDOf(msgs.back().message), TypeID::kVideoMessage) << c.name;
    server_.Join();
  }
}

TEST_F(ClientConnTest, AnswerWaitsEndAtOnceWhenTheConnectionEnds) {
  // With no answer limit, only the connection's end can end the wait.
  options_.answer = kNoLimit;
  // The server goes away while the client waits.
  server_.Serve([](FakeRtmpPeer& peer) {
    ASSERT_TRUE(peer.ReadCommand("connect"));
    // Closing the server's side makes the read task see EOF, which ends Connect's wait with that
    // cause.
    peer.Close();
  });
  auto c = Dial();
  ASSERT_TRUE(c);
  Status s = (*c)->Connect(PublisherConnect());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Connection ended before the answer: TransactionID = 1: EOF");
  c->reset();
  server_.Join();

  // The client is closed from another task while it waits.
  std::promise<void> asked;
  server_.Serve([&](FakeRtmpPeer& peer) {
    ASSERT_TRUE(peer.ReadCommand("connect"));
    asked.set_value();
    Drain(peer);
  });
  auto c2 = Dial();
  ASSERT_TRUE(c2);
  // Connect runs on another task so Close can be called while it waits.
  auto waiting = std::async(std::launch::async, [&] { return (*c2)->Connect(PublisherConnect()); });
  // The server has read connect, so the client has sent it and is waiting or about to wait.
  asked.get_future().wait();
  ASSERT_TRUE((*c2)->Close());
  Status closed = waiting.get();
  ASSERT_FALSE(closed);
  // The wait ends with the closed state's error, of kind kClosed, not with a timeout.
  EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(closed.error().message(),
            "Connection ended before the answer: TransactionID = 1: Connection is closed");
}

TEST_F(ClientConnTest, AnswerWaitIsBounded) {
  options_.answer = 20ms;
  // The server reads but never answers, so only the 20 ms limit ends the wait.
  server_.Serve([](FakeRtmpPeer& peer) { Drain(peer); });
  auto c = Dial();
  ASSERT_TRUE(c);
  client_ = std::move(*c);
  Status s = client_->Connect(PublisherConnect());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(s.error().message(), "Timed out waiting for the answer: TransactionID = 1");
}

TEST_F(ClientConnTest, SocketBreakingMidMessageFailsThatAndEveryLaterWrite) {
  // No write limit: only the socket breaking can end the blocked write.
  options_.write = kNoLimit;
  // A small receive buffer on the server side makes the client's write fill the socket and block.
  server_.SetReceiveBuffer(4096);
  std::promise<void> writing;
  server_.Serve([&](FakeRtmpPeer& peer) {
    AnswerConnect(peer);
    AnswerCreateStream(peer);
    ASSERT_TRUE(peer.ReadCommand("publish"));
    writing.get_future().wait();
    // Resets the connection while the big write is blocked in the socket.
    peer.Reset();
  });
  DialAndConnect();
  auto stream = client_->CreateStream(4096);
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(client_->Publish(*stream, {Null{}, "key-1", "live"}));
  // Far more than the socket buffers hold: the write blocks inside the socket.
  auto big = std::async(std::launch::async,
                        [&] { return WriteVideo(*stream, 0, std::vector<uint8_t>(0xFFFFFF, 0)); });
  writing.set_value();
  Status broken = big.get();
  ASSERT_FALSE(broken);
  // Only the "write: " prefix is checked; the cause after it depends on how the socket reports the
  // reset.
  EXPECT_EQ(broken.error().message().rfind("write: ", 0), 0u) << broken.error().message();

  Status video = WriteVideo(*stream, 33, {0x27, 0x01});
  ASSERT_FALSE(video);
  // Later writes on any chunk stream fail with the first write's error instead of touching the
  // socket again.
  EXPECT_EQ(video.error().message(), broken.error().message());
  Status audio = client_->Write(5, 23, *stream, TypeID::kAudioMessage, std::vector<uint8_t>{0xAF});
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), broken.error().message());
  (void)client_->Close();
}

TEST_F(ClientConnTest, WriteThatMakesNoProgressFailsAfterTheWriteLimit) {
  options_.write = 20ms;
  server_.SetReceiveBuffer(4096);
  std::promise<void> done;
  server_.Serve([&](FakeRtmpPeer& peer) {
    AnswerConnect(peer);
    done.get_future().wait();  // reads nothing more
  });
  DialAndConnect();
  // Stream 0 needs no createStream; the write fails on the write limit alone because the server
  // stops reading.
  Status stalled = WriteVideo(0, 0, std::vector<uint8_t>(0xFFFFFF, 0));
  done.set_value();
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(ErrorKind::kTimeout));
  // Once the write limit passes without the socket taking more bytes, the write fails with kind
  // kTimeout.
  EXPECT_EQ(stalled.error().message(), "write: i/o timeout");
}

TEST_F(ClientConnTest, CloseTwiceDoesNothingTheSecondTime) {
  server_.Serve([](FakeRtmpPeer& peer) { Drain(peer); });
  auto c = Dial();
  ASSERT_TRUE(c);
  client_ = std::move(*c);
  EXPECT_TRUE(client_->Close());
  EXPECT_TRUE(client_->Close());
  // Close waited for the read task, so its error is set by now.
  auto err = client_->LastError();
  ASSERT_TRUE(err);
  // Commands and writes after Close fail at once.
  Status s = client_->Connect(PublisherConnect());
  EXPECT_FALSE(s);
  Status w = WriteVideo(1, 0, {0x17});
  ASSERT_FALSE(w);
  // A write after Close fails at once with kind kClosed.
  EXPECT_TRUE(w.error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace qb::rtmp
