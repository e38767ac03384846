#include "live/queued_publish_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

// The stream below: a socket that takes a message only while it is open (a
// test opens and shuts it), fails the write numbered `fail_at`, and whose
// Close ends a write blocked in it, as a socket's shutdown does.
struct Socket {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool closed = false;
  int fail_at = -1;
  int writes = 0;
  std::vector<std::string> seen;  // "V12:3" kind, timestamp, payload size

  Status Take(char kind, uint32_t ts, size_t size) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open || closed; });
    if (closed) return Error("write: broken pipe");
    if (writes++ == fail_at) return Error("write: connection reset by peer");
    seen.push_back(kind + std::to_string(ts) + ":" + std::to_string(size));
    cv.notify_all();
    return Ok();
  }
  void SetOpen(bool value) {
    std::lock_guard lock(mu);
    open = value;
    cv.notify_all();
  }
  std::vector<std::string> WaitSeen(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
    return seen;
  }
};

class Below : public PublishStream {
 public:
  explicit Below(Socket& s) : s_(s) {}
  Status WriteVideo(uint32_t ts, std::span<const uint8_t> p) override {
    return s_.Take('V', ts, p.size());
  }
  Status WriteAudio(uint32_t ts, std::span<const uint8_t> p) override {
    return s_.Take('A', ts, p.size());
  }
  Status WriteMetadata(const StreamMetadata& md) override { return s_.Take('M', 0, md.size()); }
  void Close() override {
    std::lock_guard lock(s_.mu);
    s_.closed = true;
    s_.cv.notify_all();
  }

 private:
  Socket& s_;
};

const std::vector<uint8_t> kPicture = {0x27, 0x01, 0, 0, 0, 0xAA, 0xBB};  // AVC NALU packet
const std::vector<uint8_t> kHeader = {0x17, 0x00, 0, 0, 0, 0x01};         // AVC sequence header
const std::vector<uint8_t> kAudio = {0xAF, 0x01, 0x21};

TEST(QueuedPublishStream, WritesReturnAtOnceWhileTheSocketIsStuckAndGoOutInOrder) {
  Socket socket;
  socket.SetOpen(false);
  QueuedPublishStream q(std::make_unique<Below>(socket));
  ASSERT_TRUE(q.WriteMetadata(StreamMetadata(2)));
  ASSERT_TRUE(q.WriteVideo(0, kHeader));
  for (uint32_t ts = 0; ts < 300; ts += 33) {
    ASSERT_TRUE(q.WriteVideo(ts, kPicture));
    ASSERT_TRUE(q.WriteAudio(ts, kAudio));
  }
  // Behind is how long the oldest has waited, on the wall clock: the
  // messages' own timestamps span 297 ms, whatever the time they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  SendBacklog b = q.Backlog();
  EXPECT_EQ(b.oldest_ts, 0u);
  EXPECT_EQ(b.bytes, static_cast<int64_t>(kHeader.size() + 10 * (kPicture.size() + kAudio.size())));
  EXPECT_GE(b.oldest_wait_ms, 400);

  socket.SetOpen(true);
  const std::vector<std::string> seen = socket.WaitSeen(22);
  ASSERT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen[0], "M0:2");
  EXPECT_EQ(seen[1], "V0:6");
  EXPECT_EQ(seen[2], "V0:7");
  EXPECT_EQ(seen[3], "A0:3");
  EXPECT_EQ(seen[21], "A297:3");
  q.Close();
  EXPECT_FALSE(q.Backlog().oldest_ts);
  EXPECT_EQ(q.Backlog().bytes, 0);
}

TEST(QueuedPublishStream, WithdrawsOnlyWaitingPicturesBehindTheOneOnItsWay) {
  Socket socket;
  socket.SetOpen(false);
  QueuedPublishStream q(std::make_unique<Below>(socket));
  ASSERT_TRUE(q.WriteVideo(0, kPicture));  // taken by the sender: stays
  ASSERT_TRUE(q.WriteVideo(0, kHeader));
  ASSERT_TRUE(q.WriteAudio(10, kAudio));
  ASSERT_TRUE(q.WriteVideo(33, kPicture));
  ASSERT_TRUE(q.WriteAudio(33, kAudio));
  ASSERT_TRUE(q.WriteVideo(66, kPicture));
  EXPECT_EQ(q.WithdrawWaitingPictures(), 2);
  EXPECT_EQ(q.WithdrawWaitingPictures(), 0);
  EXPECT_EQ(q.Backlog().bytes,
            static_cast<int64_t>(kPicture.size() + kHeader.size() + 2 * kAudio.size()));
  ASSERT_TRUE(q.WriteVideo(100, kPicture));
  socket.SetOpen(true);
  EXPECT_EQ(socket.WaitSeen(5),
            (std::vector<std::string>{"V0:7", "V0:6", "A10:3", "A33:3", "V100:7"}));
}

TEST(QueuedPublishStream, AFailedWriteComesBackWithALaterMessageAndNothingAfterItGoesOut) {
  Socket socket;
  socket.fail_at = 1;
  QueuedPublishStream q(std::make_unique<Below>(socket));
  ASSERT_TRUE(q.WriteVideo(0, kPicture));
  Status st = Ok();
  for (uint32_t ts = 1; ts < 1000 && st; ++ts) {
    st = q.WriteAudio(ts, kAudio);
    if (st) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: connection reset by peer");
  EXPECT_FALSE(q.WriteVideo(5000, kPicture));
  EXPECT_EQ(q.Backlog().bytes, 0);
  q.Close();
  EXPECT_EQ(socket.WaitSeen(1).size(), 1u);
}

TEST(QueuedPublishStream, CloseEndsAWriteStuckInTheSocketInBoundedTime) {
  Socket socket;
  socket.SetOpen(false);
  QueuedPublishStream q(std::make_unique<Below>(socket), 50ms);
  ASSERT_TRUE(q.WriteVideo(0, kPicture));
  ASSERT_TRUE(q.WriteVideo(33, kPicture));
  const auto t0 = std::chrono::steady_clock::now();
  q.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(socket.seen.empty());
  Status st = q.WriteVideo(66, kPicture);
  ASSERT_FALSE(st);
  q.Close();  // again: nothing
}

TEST(QueuedPublishStream, CloseLetsWhatWaitsGoOutFirst) {
  Socket socket;
  {
    QueuedPublishStream q(std::make_unique<Below>(socket));
    for (uint32_t ts = 0; ts < 50; ++ts) ASSERT_TRUE(q.WriteAudio(ts, kAudio));
  }  // the destructor closes
  EXPECT_EQ(socket.seen.size(), 50u);
  EXPECT_TRUE(socket.closed);
}

}  // namespace
}  // namespace qb
