/*
 * A scripted RTMP server for tests. FakeRtmpServer listens on a kernel-chosen loopback port; each
 * Serve accepts one client on its own thread, wraps it in a FakeRtmpPeer and runs the handshake
 * before the test's script. The peer reads through RecordingSource, which feeds a ChunkReader and
 * copies every byte consumed after the handshake into raw. ReadMessage follows the client's
 * chunk-size changes. Sends encode a message and split it into chunks of the peer's own chunk
 * size. FakeHandshake modes stop the handshake at chosen steps or corrupt the echo.
 */
#include "fake_rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "rtmp/chunk_header.h"
#include "rtmp/command_bodies.h"
#include "rtmp/handshake.h"
#include "rtmp/io.h"

namespace qb::testing {
namespace {

// Write failures are ignored here, so a script keeps going after the client goes away.
void SendAll(int fd, const uint8_t* p, size_t n) {
  rtmp::SocketIo io(fd);
  iovec iov{const_cast<uint8_t*>(p), n};
  (void)io.WriteV(&iov, 1);
}

}  // namespace

Result<size_t> FakeRtmpPeer::RecordingSource::ReadSome(uint8_t* dst, size_t max) {
  auto n = io.ReadSome(dst, max);
  // Bytes are copied only once recording is set, after the handshake, so raw holds the chunk
  // stream alone.
  if (n && recording) raw.insert(raw.end(), dst, dst + *n);
  return n;
}

FakeRtmpPeer::FakeRtmpPeer(rtmp::Socket socket)
    : socket_(std::move(socket)), source_(socket_.fd()) {
  // Reads byte by byte so that raw() holds exactly what was consumed.
  reader_ = std::make_unique<rtmp::ChunkReader>(source_, 16, rtmp::StreamControlStateConfig{});
}

bool FakeRtmpPeer::Handshake(FakeHandshake mode) {
  rtmp::SocketIo& io = source_.io;
  uint8_t c0;
  // C1 is kept because S2 must echo it.
  c1_.assign(rtmp::kHandshakeRecordSize, 0);
  if (!rtmp::ReadFull(io, &c0, 1) || !rtmp::ReadFull(io, c1_.data(), c1_.size())) return false;
  // Returning false ends the server thread, and the peer's socket closes with it.
  if (mode == FakeHandshake::kCloseBeforeS0) return false;
  if (mode == FakeHandshake::kSilent) {
    uint8_t b;
    // In silent mode the server reads until the client closes and never answers.
    while (rtmp::ReadFull(io, &b, 1)) {
    }
    return false;
  }
  const uint8_t s0 = 3;
  SendAll(fd(), &s0, 1);
  if (mode == FakeHandshake::kCloseBeforeS1) return false;
  std::vector<uint8_t> s1(rtmp::kHandshakeRecordSize, 0);
  (void)rtmp::SecureRandom(s1.data() + 8, rtmp::kHandshakeRandomSize);
  s1_.assign(s1.begin() + 8, s1.end());
  SendAll(fd(), s1.data(), s1.size());
  if (mode == FakeHandshake::kCloseBeforeS2) return false;
  std::vector<uint8_t> s2 = c1_;
  // Flipping one byte of the echo makes the client's check of S2 against C1 fail.
  if (mode == FakeHandshake::kWrongEcho) s2[100] ^= 0xFF;
  SendAll(fd(), s2.data(), s2.size());
  c2_.assign(rtmp::kHandshakeRecordSize, 0);
  if (!rtmp::ReadFull(io, c2_.data(), c2_.size())) return false;
  // Recording starts right after C2, so raw begins at the first chunk.
  source_.recording = true;
  return true;
}

Result<rtmp::ReceivedMessage> FakeRtmpPeer::ReadMessage() {
  auto m = reader_->Read();
  if (!m) return m;
  // The new size is applied to the reader so that later chunks are parsed with it.
  if (const auto* c = std::get_if<rtmp::SetChunkSize>(&m->message)) {
    (void)reader_->SetChunkSize(c->chunk_size);
  }
  received_.push_back(*m);
  return m;
}

// Messages that are skipped are still kept in received_ by ReadMessage.
Result<rtmp::ReceivedMessage> FakeRtmpPeer::ReadCommand(const std::string& name) {
  for (;;) {
    auto m = ReadMessage();
    if (!m) return m;
    const auto* c = std::get_if<rtmp::CommandMessage>(&m->message);
    if (c != nullptr && c->command_name == name) return m;
  }
}

void FakeRtmpPeer::Send(uint32_t csid, uint32_t stream_id, uint32_t timestamp,
                        const rtmp::Message& m) {
  auto body = rtmp::EncodeMessage(m);
  if (!body) throw std::runtime_error(body.error().message());
  rtmp::ChunkHeaderFields h;
  h.timestamp = timestamp;
  h.message_length = static_cast<uint32_t>(body->size());
  h.message_type_id = static_cast<uint8_t>(rtmp::TypeIDOf(m));
  h.message_stream_id = stream_id;
  std::vector<uint8_t> out;
  size_t off = 0;
  uint8_t fmt = 0;
  do {
    uint8_t header[rtmp::kMaxChunkHeaderSize];
    auto n = rtmp::EncodeChunkHeader(fmt, csid, h, header);
    if (!n) throw std::runtime_error(n.error().message());
    out.insert(out.end(), header, header + *n);
    // A 10000-byte body at chunk size 4096 gives chunks of 4096, 4096 and 1808: a fmt 0 header
    // first, then fmt 3. An empty body still gets one header.
    const size_t take = std::min<size_t>(chunk_size_, body->size() - off);
    out.insert(out.end(), body->begin() + static_cast<long>(off),
               body->begin() + static_cast<long>(off + take));
    off += take;
    fmt = 3;
  } while (off < body->size());
  SendRaw(out);
}

void FakeRtmpPeer::SendCommand(uint32_t stream_id, const std::string& name, int64_t transaction_id,
                               const std::vector<rtmp::amf0::Value>& values) {
  auto body = rtmp::EncodeBodyAnyValues(values);
  if (!body) throw std::runtime_error(body.error().message());
  // Commands go on chunk stream 3 with timestamp 0.
  Send(3, stream_id, 0,
       rtmp::CommandMessage{name, transaction_id, rtmp::EncodingType::kAMF0, std::move(*body)});
}

void FakeRtmpPeer::SendSetChunkSize(uint32_t size) {
  Send(2, 0, 0, rtmp::SetChunkSize{size});
  // The size changes only after the SetChunkSize message itself has gone out at the old size, and
  // it is capped at kChunkSizeCeiling.
  chunk_size_ = std::min(size, rtmp::kChunkSizeCeiling);
}

void FakeRtmpPeer::SendRaw(std::span<const uint8_t> bytes) {
  SendAll(fd(), bytes.data(), bytes.size());
  bytes_sent_ += bytes.size();
}

void FakeRtmpPeer::Reset() {
  // Lingering with zero time makes close send a reset instead of an orderly FIN.
  linger l{1, 0};
  setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  (void)socket_.Close();
}

FakeRtmpServer::FakeRtmpServer() {
  listener_ = rtmp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port asks the kernel for a free one, which getsockname then reads back.
  if (bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.fd(), 8) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

FakeRtmpServer::~FakeRtmpServer() { Join(); }

void FakeRtmpServer::SetReceiveBuffer(int bytes) {
  // Set on the listener, the size is inherited by accepted sockets, so it must be set before Serve
  // accepts.
  setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void FakeRtmpServer::Serve(std::function<void(FakeRtmpPeer&)> script, FakeHandshake mode) {
  // Only one client is served at a time: a previous script finishes before the next starts.
  Join();
  thread_ = std::thread([this, script = std::move(script), mode] {
    // A safety net for a broken test: never hang on a client that never comes.
    pollfd p{listener_.fd(), POLLIN, 0};
    // If no client connects within 30 s, the thread returns without running the script.
    if (poll(&p, 1, 30000) != 1) return;
    rtmp::Socket s(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) return;
    const int one = 1;
    // TCP_NODELAY sends small writes at once instead of holding them back.
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FakeRtmpPeer peer(std::move(s));
    if (!peer.Handshake(mode)) return;
    script(peer);
  });
}

void FakeRtmpServer::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace qb::testing
