// A PublishStream that records what a Pusher writes and fails on demand.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "live/publish_stream.h"

namespace qb::testing {

struct SentMessage {
  enum class Kind { kMetadata, kVideo, kAudio };
  Kind kind;
  uint32_t ts = 0;
  std::vector<uint8_t> payload;  // video and audio
  StreamMetadata metadata;       // metadata
};

// Shared between the test and the stream the Pusher owns.
struct PublishLog {
  std::vector<SentMessage> sent;
  int fail_at = -1;  // index of the write that fails (counting all kinds), -1 for none
  int writes = 0;
  int closes = 0;
  // What the stream says waits (a test sets it), and how many pictures a
  // withdrawal takes back.
  SendBacklog backlog;
  int64_t withdrawable = 0;
  int withdrawals = 0;
};

class FakePublishStream : public PublishStream {
 public:
  explicit FakePublishStream(std::shared_ptr<PublishLog> log) : log_(std::move(log)) {}

  Status WriteVideo(uint32_t ts, std::span<const uint8_t> payload) override {
    return record({SentMessage::Kind::kVideo, ts, {payload.begin(), payload.end()}, {}});
  }
  Status WriteAudio(uint32_t ts, std::span<const uint8_t> payload) override {
    return record({SentMessage::Kind::kAudio, ts, {payload.begin(), payload.end()}, {}});
  }
  Status WriteMetadata(const StreamMetadata& metadata) override {
    return record({SentMessage::Kind::kMetadata, 0, {}, metadata});
  }
  void Close() override { ++log_->closes; }
  SendBacklog Backlog() const override { return log_->backlog; }
  int64_t WithdrawWaitingPictures() override {
    ++log_->withdrawals;
    return std::exchange(log_->withdrawable, 0);
  }

 private:
  Status record(SentMessage m) {
    if (log_->writes++ == log_->fail_at) return Error("write: broken pipe");
    log_->sent.push_back(std::move(m));
    return Ok();
  }
  std::shared_ptr<PublishLog> log_;
};

}  // namespace qb::testing
