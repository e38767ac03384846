// One message stream of a connection and the waits for its commands' answers.
// Stream 0 is the control stream (connect, createStream, Set Chunk Size,
// acknowledgements), the others carry what the client publishes. Writes may
// come from any task; Handle is called by the read task for every message on
// its stream.
//
// Transactions pair a command with its "_result" or "_error" answer. The
// caller creates one, writes the command and waits; the read task hands the
// answer over (Reply). Answer waits of a whole connection share one
// AnswerSignal so that closing the connection or the end of its read task
// wakes every waiter at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rtmp/amf0.h"
#include "rtmp/command_bodies.h"
#include "rtmp/message.h"

namespace qb::rtmp {

// Transaction ids this client uses.
inline constexpr int64_t kConnectTransactionID = 1;
inline constexpr int64_t kCreateStreamTransactionID = 2;
inline constexpr int64_t kPublishTransactionID = 0;

// One pending command. The read task fills in the answer, runs `on_answer`,
// then gives `done` (AnswerSignal::Reply); the waiter reads the answer only
// after its wait has seen `done`.
struct Transaction {
  std::string command_name;  // of the answer: "_result" or "_error"
  EncodingType encoding = EncodingType::kAMF0;
  std::vector<uint8_t> body;  // the answer's values after the transaction id
  // Runs on the read task before the waiter wakes, so that its effects are in
  // place before the next incoming message is dispatched. Given to
  // Transactions::Create and fixed from then on: the read task finds the
  // transaction under the table's lock, which orders it after this was set.
  std::function<void(Transaction&)> on_answer;
  std::optional<Error> answer_err;  // set by on_answer
  bool done = false;                // guarded by the AnswerSignal's lock
};

class AnswerSignal {
 public:
  // Runs `update` under the signal's lock and wakes every waiter, for answers
  // that are not transactions (publish's onStatus). Read task only.
  void Post(const std::function<void()>& update);
  // Waits until `ready` (called under the lock) holds, the connection breaks
  // or `deadline` passes. Errors: "Connection ended before <what>: " around
  // the break cause; "Timed out waiting for <what>" (kTimeout).
  Status WaitFor(const std::function<bool()>& ready, std::string_view what,
                 std::chrono::steady_clock::time_point deadline);
  // Records the answer, runs the transaction's on_answer and wakes its waiter.
  // Read task only.
  void Reply(Transaction& t, std::string name, EncodingType encoding, std::vector<uint8_t> body);
  // The connection broke (closed, or its read task ended): every wait, current
  // or later, ends with `cause`. The first cause is kept.
  void Break(Error cause);
  // Waits for `t`'s answer until `deadline`. Errors: "Connection ended before
  // the answer: TransactionID = <n>: " around the break cause; "Timed out
  // waiting for the answer: TransactionID = <n>" (kTimeout).
  Status Wait(const Transaction& t, int64_t id, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> broken_;
};

// The transactions of one message stream.
class Transactions {
 public:
  // A transaction that runs `on_answer` (may be empty) when its answer
  // arrives. "Transaction already exists: TransactionID = <id>".
  Result<std::shared_ptr<Transaction>> Create(
      int64_t id, std::function<void(Transaction&)> on_answer = nullptr);
  // "Transaction is not found: TransactionID = <n>".
  Result<std::shared_ptr<Transaction>> At(int64_t id) const;
  // "Transaction not exists: TransactionID = <n>".
  Status Delete(int64_t id);

 private:
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Transaction>> table_;
};

class Conn;
class ConnHandler;

// The server's answer to publish: the info object of the first "onStatus"
// whose code begins with "NetStream.Publish.", or of an "_error" with
// publish's transaction id 0. Texts are as the server sent them (they may
// quote the publishing name).
struct PublishStatus {
  std::string level;  // "status", "error", "warning"
  std::string code;   // "NetStream.Publish.Start", "NetStream.Publish.BadName", ...
  std::string description;
  bool error = false;  // an "_error" answer, or level "error"
};

class Stream {
 public:
  Stream(uint32_t stream_id, Conn& conn) : stream_id_(stream_id), conn_(conn) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t StreamId() const { return stream_id_; }

  // "connect" with transaction id 1 on chunk stream 3; waits for the answer.
  // Errors: the write's; the wait's (time-out, connection ended); "Failed to
  // decode result: ..." around the answer decoder's error; for an "_error"
  // answer "Connect is rejected: TransactionID = 1, Result = <answer>".
  Result<NetConnectionConnectResult> Connect(const NetConnectionConnect& body = {});

  // When `chunk_size` is not 0 and differs from the outgoing chunk size: logs
  // "Changing chunkSize <old>-><new>" on standard error and sends Set Chunk
  // Size (chunk stream 2), which takes effect for every chunk formed after it.
  // Then "createStream" with transaction id 2 on chunk stream 3, and waits.
  // The read task registers the new stream as soon as the "_result" arrives,
  // before it dispatches anything the server sends next on that stream.
  // Errors as Connect, "CreateStream is rejected: TransactionID = 2, Result =
  // <answer>" for "_error", then the registry's ("Stream already exists:
  // StreamID = 0" when the server returned 0).
  Result<NetConnectionCreateStreamResult> CreateStream(const NetConnectionCreateStream& body,
                                                       uint32_t chunk_size);

  // "publish" with transaction id 0 on chunk stream 3; no answer is awaited.
  Status Publish(const NetStreamPublish& body = {});

  // Waits for the server's answer to publish (PublishStatus), which the read
  // task keeps from the moment the stream exists, so it may already be there.
  // Errors are AnswerSignal::WaitFor's with <what> "the publish status".
  Result<PublishStatus> WaitPublishStatus(std::chrono::steady_clock::time_point deadline);

  // A data message (AMF0): `name`, then `values`.
  Status WriteDataMessage(uint32_t csid, uint32_t timestamp, std::string_view name,
                          std::span<const amf0::Value> values);

  // Set Chunk Size on chunk stream 2, timestamp 0. "chunksize < 1",
  // "chunksize > 0x7fffffff" for sizes out of range.
  Status WriteSetChunkSize(uint32_t size);

  // Queues `msg` on chunk stream `csid` of this message stream, waiting at most
  // the connection's write limit (5 s) for the previous message of that chunk
  // stream (ChunkWriter::Write).
  Status Write(uint32_t csid, uint32_t timestamp, Message msg);

  // Read task: dispatches one incoming message of this stream.
  Status Handle(uint32_t csid, uint32_t timestamp, Message msg);

  // Gives this stream the state of a client's control stream, NotConnected
  // (Client): messages nobody below handles go to `handler`. Streams without
  // it end the read task on such messages.
  void SetClientControlState(ConnHandler* handler);

 private:
  Status WriteCommandMessage(uint32_t csid, uint32_t timestamp, std::string_view name,
                             int64_t transaction_id, std::span<const amf0::Value> values);
  Result<std::shared_ptr<Transaction>> Request(
      std::string_view name, int64_t transaction_id, std::span<const amf0::Value> values,
      std::function<void(Transaction&)> on_answer = nullptr);
  Status HandleAnswer(CommandMessage& cmd);
  // An onStatus, or publish's refusal (an "_error" with transaction id 0,
  // which no transaction waits for): keeps the first publish answer. An
  // onStatus then ends as an unknown body (logged and skipped), a refusal
  // with no error.
  Status HandleStatus(const CommandMessage& cmd, bool publish_refused);
  Status ToStateHandler(uint32_t timestamp, const Message& msg);

  const uint32_t stream_id_;
  const EncodingType enc_ty_ = EncodingType::kAMF0;
  Transactions transactions_;
  Conn& conn_;
  std::optional<PublishStatus> publish_status_;  // guarded by the AnswerSignal's lock
  std::mutex handler_mu_;
  ConnHandler* state_handler_ = nullptr;
};

}  // namespace qb::rtmp
