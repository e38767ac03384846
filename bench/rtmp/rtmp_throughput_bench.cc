// Pushes 60 s of a 1080p30 stream at about 4 Mbit/s (one key frame every 2 s)
// with the silent audio cadence (43 messages of 8 bytes per second) through a
// Connection to a loopback sink that only reads, and the same payloads with
// one plain send() per message, alternately, and prints the ratio of the two
// throughputs (median of the runs). Target: at least 0.8. The client adds the
// chunk headers and cuts the video into 4096-byte chunks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "fake_rtmp_server.h"
#include "rtmp/connection.h"

namespace {

using Clock = std::chrono::steady_clock;
using qb::rtmp::amf0::Null;

struct Msg {
  bool video;
  uint32_t timestamp;
  std::vector<uint8_t> payload;
};

// The messages of 60 s, in the order the publisher writes them.
std::vector<Msg> MakeStream() {
  std::vector<Msg> out;
  constexpr int kFrames = 60 * 30;
  constexpr size_t kKeySize = 120000;
  // 4 Mbit/s over a 2 s group of 60 frames: 1,000,000 bytes.
  constexpr size_t kInterSize = (1000000 - kKeySize) / 59;
  int64_t samples = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto ts = static_cast<uint32_t>(i * 1000 / 30);
    const bool key = i % 60 == 0;
    std::vector<uint8_t> frame(key ? kKeySize : kInterSize, static_cast<uint8_t>(i));
    frame[0] = key ? 0x17 : 0x27;
    out.push_back({true, ts, std::move(frame)});
    while (samples * 1000 / 44100 <= ts) {
      out.push_back({false,
                     static_cast<uint32_t>(samples * 1000 / 44100),
                     {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}});
      samples += 1024;
    }
  }
  return out;
}

uint64_t DrainFd(int fd) {
  std::vector<uint8_t> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

uint64_t PayloadBytes(const std::vector<Msg>& stream) {
  uint64_t n = 0;
  for (const Msg& m : stream) n += m.payload.size();
  return n;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rtmp bench: %s\n", what);
    std::exit(1);
  }
}

// Seconds from the first write until the sink has read everything.
double RunClient(const std::vector<Msg>& stream) {
  qb::testing::FakeRtmpServer server;
  std::promise<Clock::time_point> drained;
  uint64_t received = 0;
  server.Serve([&](qb::testing::FakeRtmpPeer& peer) {
    (void)peer.ReadCommand("connect");
    peer.SendCommand(0, "_result", 1, qb::rtmp::ConnectResultValues({}));
    (void)peer.ReadCommand("createStream");
    peer.SendCommand(0, "_result", 2, {Null{}, 1});
    (void)peer.ReadCommand("publish");
    received = DrainFd(peer.fd());
    drained.set_value(Clock::now());
  });
  auto conn = qb::rtmp::Connection::Dial(server.address(), {});
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  (void)(*conn)->Connect({});
  auto s = (*conn)->CreateStream(4096);
  if (!s) {
    std::fprintf(stderr, "createStream: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  (void)(*conn)->Publish(*s, {Null{}, "bench", "live"});
  const auto start = Clock::now();
  for (const Msg& m : stream) {
    qb::Status st = (*conn)->Write(
        m.video ? 6 : 5, m.timestamp, *s,
        m.video ? qb::rtmp::TypeID::kVideoMessage : qb::rtmp::TypeID::kAudioMessage, m.payload);
    if (!st) {
      std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  (void)(*conn)->Close();
  const auto end = drained.get_future().get();
  server.Join();
  // Every payload byte, plus at least one header byte per chunk.
  Check(received > PayloadBytes(stream) + 10000, "the sink missed bytes of the client");
  return std::chrono::duration<double>(end - start).count();
}

double RunPlain(const std::vector<Msg>& stream) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  uint64_t received = 0;
  auto drained = std::async(std::launch::async, [listener, &received] {
    const int fd = accept(listener, nullptr, nullptr);
    received = DrainFd(fd);
    const auto end = Clock::now();
    close(fd);
    return end;
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const auto start = Clock::now();
  for (const Msg& m : stream) {
    size_t off = 0;
    while (off < m.payload.size()) {
      const ssize_t n = send(fd, m.payload.data() + off, m.payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
  }
  shutdown(fd, SHUT_WR);
  const auto end = drained.get();
  close(fd);
  close(listener);
  Check(received == PayloadBytes(stream), "the sink missed bytes of plain send()");
  return std::chrono::duration<double>(end - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto stream = MakeStream();
  const uint64_t bytes = PayloadBytes(stream);
  size_t video = 0, audio = 0, chunks = 0;
  for (const Msg& m : stream) {
    (m.video ? video : audio)++;
    chunks += (m.payload.size() + 4095) / 4096;
  }
  constexpr int kRuns = 15;
  std::vector<double> client, plain;
  for (int i = 0; i < kRuns; ++i) {
    plain.push_back(RunPlain(stream));
    client.push_back(RunClient(stream));
  }
  const double c = Median(client), p = Median(plain);
  std::printf(
      "rtmp: %zu video + %zu audio messages, %.1f MB payload, %zu chunks of <= 4096 bytes\n", video,
      audio, static_cast<double>(bytes) / 1e6, chunks);
  std::printf(
      "rtmp: plain send(): %.1f ms (%.0f MB/s), Connection: %.1f ms (%.0f MB/s), median of %d\n",
      p * 1e3, static_cast<double>(bytes) / p / 1e6, c * 1e3, static_cast<double>(bytes) / c / 1e6,
      kRuns);
  std::printf("rtmp: throughput ratio Connection / plain send() = %.2f (target >= 0.80)\n", p / c);
  return 0;
}
