// A scripted RTMP server in the test process, for the client's failure cases:
// it accepts one connection per Serve call, runs the server side of the
// handshake (or breaks it on purpose), then hands the connection to a script
// that reads what the client sent and answers as the test wants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/message.h"
#include "rtmp/socket.h"
#include "rtmp_server_messages.h"

namespace qb::testing {

enum class FakeHandshake {
  kNormal,         // S0, S1, S2 echoing C1; reads C2
  kWrongEcho,      // S2 whose random part differs from C1's; reads C2
  kCloseBeforeS0,  // reads C0 and C1, then closes
  kCloseBeforeS1,  // sends S0, then closes
  kCloseBeforeS2,  // sends S0 and S1, then closes
  kSilent,         // reads C0 and C1, sends nothing, waits for the client to go
};

// The server's end of one connection, used by a script on the server thread.
class FakeRtmpPeer {
 public:
  explicit FakeRtmpPeer(rtmp::Socket socket);

  int fd() const { return socket_.fd(); }

  // The handshake records the client sent.
  const std::vector<uint8_t>& c1() const { return c1_; }
  const std::vector<uint8_t>& c2() const { return c2_; }
  // The random part of S1 that this server sent.
  const std::vector<uint8_t>& s1() const { return s1_; }

  // Server side of the handshake per `mode`; false when the mode ends it.
  bool Handshake(FakeHandshake mode);

  // The next complete message from the client. A Set Chunk Size from the
  // client changes how the following chunks are read.
  Result<rtmp::ReceivedMessage> ReadMessage();
  // Reads messages until a command named `name` arrives and returns it.
  Result<rtmp::ReceivedMessage> ReadCommand(const std::string& name);
  // Every byte read from the client after the handshake, in order.
  const std::vector<uint8_t>& raw() const { return source_.raw; }
  // Every message read so far.
  const std::vector<rtmp::ReceivedMessage>& received() const { return received_; }

  // Sends a message as a fmt 0 chunk and fmt 3 continuations, cut at this
  // server's chunk size.
  void Send(uint32_t csid, uint32_t stream_id, uint32_t timestamp, const rtmp::Message& m);
  void SendCommand(uint32_t stream_id, const std::string& name, int64_t transaction_id,
                   const std::vector<rtmp::amf0::Value>& values);
  // Sends Set Chunk Size and uses `size` for the chunks that follow (capped as
  // the client caps it).
  void SendSetChunkSize(uint32_t size);
  void SendRaw(std::span<const uint8_t> bytes);
  // Bytes sent after the handshake.
  uint64_t bytes_sent() const { return bytes_sent_; }

  // Closes with a reset (SO_LINGER 0), so the client's next write fails.
  void Reset();
  void Close() { (void)socket_.Close(); }

 private:
  // Records every byte read.
  struct RecordingSource : rtmp::ByteSource {
    explicit RecordingSource(int fd) : io(fd) {}
    Result<size_t> ReadSome(uint8_t* dst, size_t max) override;
    rtmp::SocketIo io;
    std::vector<uint8_t> raw;
    bool recording = false;
  };

  rtmp::Socket socket_;
  RecordingSource source_;
  std::unique_ptr<rtmp::ChunkReader> reader_;
  uint32_t chunk_size_ = 128;
  uint64_t bytes_sent_ = 0;
  std::vector<uint8_t> c1_, c2_, s1_;
  std::vector<rtmp::ReceivedMessage> received_;
};

class FakeRtmpServer {
 public:
  // Listens on 127.0.0.1 on a port of the system's choice.
  FakeRtmpServer();
  // Waits for the script to end (close the client first).
  ~FakeRtmpServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Accepts one connection on the server thread, runs the handshake per
  // `mode` and then `script` (unless the mode ended the connection).
  void Serve(std::function<void(FakeRtmpPeer&)> script,
             FakeHandshake mode = FakeHandshake::kNormal);
  // Waits for the current script to end.
  void Join();

  // Shrinks the receive buffer of accepted connections (set before Serve), so
  // that a client writing a large message blocks in the kernel.
  void SetReceiveBuffer(int bytes);

 private:
  rtmp::Socket listener_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qb::testing
