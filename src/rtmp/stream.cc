/*
 * Implements a connection's message streams: writing commands and control messages, dispatching
 * what the read task receives, and the waits that join the two. Request adds a transaction to the
 * stream's table before it writes the command, then blocks on the connection-wide AnswerSignal.
 * Handle sends Set Chunk Size and window messages to the peer's StreamControlState,
 * "_result"/"_error" to HandleAnswer (which calls Reply and removes the entry), onStatus and
 * publish refusals to HandleStatus, and everything else to the state handler. Reply, Post and
 * Break all notify under the signal's one mutex, and Break makes every current and later wait fail
 * with the first cause.
 */
#include "rtmp/stream.h"

#include <chrono>
#include <string>

#include "rtmp/connection.h"

namespace qb::rtmp {
namespace {

// Set Chunk Size goes out on chunk stream 2; every command this file writes goes out on 3.
constexpr uint32_t kControlChunkStreamID = 2;
constexpr uint32_t kCommandChunkStreamID = 3;

Error DecodeResultError(Error cause) {
  return Error::WithContext("Failed to decode result", std::move(cause));
}

constexpr std::string_view kPublishCodePrefix = "NetStream.Publish.";

// The info object of an onStatus or "_error" body (values after the
// transaction id: a null command object, then the info object). Members that
// are missing or not texts stay empty.
PublishStatus StatusOf(std::span<const amf0::Value> values) {
  PublishStatus st;
  for (const amf0::Value& v : values) {
    const auto* obj = v.get_if<amf0::Object>();
    if (obj == nullptr) continue;
    for (const amf0::Member& m : obj->members) {
      const auto* text = m.value.get_if<std::string>();
      if (text == nullptr) continue;
      if (m.key == "level") st.level = *text;
      if (m.key == "code") st.code = *text;
      if (m.key == "description") st.description = *text;
    }
    // Only the first object counts. For [null, {level: "error", code:
    // "NetStream.Publish.BadName"}] the null is skipped, the object is read, and error becomes
    // true.
    break;
  }
  // This reflects only the level; HandleStatus sets error separately for a refused publish.
  st.error = st.level == "error";
  return st;
}

}  // namespace

void Stream::SetClientControlState(ConnHandler* handler) {
  // The read task reads this pointer in ToStateHandler, so setting it from another task needs the
  // lock.
  std::lock_guard lock(handler_mu_);
  state_handler_ = handler;
}

Status Stream::Write(uint32_t csid, uint32_t timestamp, Message msg) {
  // Every outgoing message goes through the connection's one chunk writer, tagged with this
  // stream's id.
  return conn_.streamer().Write(conn_.config().limits.write, csid, timestamp,
                                ChunkMessage{stream_id_, std::move(msg)});
}

Status Stream::WriteCommandMessage(uint32_t csid, uint32_t timestamp, std::string_view name,
                                   int64_t transaction_id, std::span<const amf0::Value> values) {
  // An encoding failure returns before anything is queued.
  auto body = EncodeBodyAnyValues(values);
  if (!body) return body.error();
  return Write(csid, timestamp,
               CommandMessage{std::string(name), transaction_id, enc_ty_, std::move(*body)});
}

Status Stream::WriteDataMessage(uint32_t csid, uint32_t timestamp, std::string_view name,
                                std::span<const amf0::Value> values) {
  auto body = EncodeBodyAnyValues(values);
  if (!body) return body.error();
  return Write(csid, timestamp, DataMessage{std::string(name), enc_ty_, std::move(*body)});
}

Status Stream::WriteSetChunkSize(uint32_t size) {
  // 0 fails here, and so does any value with the top bit set, such as 0x80000000.
  if (size < 1) return Error("chunksize < 1");
  if (size > 0x7FFFFFFF) return Error("chunksize > 0x7fffffff");
  return Write(kControlChunkStreamID, 0, SetChunkSize{size});
}

Result<std::shared_ptr<Transaction>> Stream::Request(std::string_view name, int64_t transaction_id,
                                                     std::span<const amf0::Value> values,
                                                     std::function<void(Transaction&)> on_answer) {
  // The entry must exist before the write, or an answer arriving straight after the write would
  // find no transaction. A second Request with the same id, including one after a failed write,
  // gets "already exists".
  auto t = transactions_.Create(transaction_id, std::move(on_answer));
  if (!t) return t.error();
  // A transaction whose command could not be written stays in the table.
  if (Status s = WriteCommandMessage(kCommandChunkStreamID, 0, name, transaction_id, values); !s) {
    return s.error();
  }
  // The answer limit is counted from after the write, so time spent queuing does not use it up.
  const auto deadline = std::chrono::steady_clock::now() + conn_.config().limits.answer;
  if (Status s = conn_.answers().Wait(**t, transaction_id, deadline); !s) return s.error();
  return t;
}

Result<NetConnectionConnectResult> Stream::Connect(const NetConnectionConnect& body) {
  auto t = Request("connect", kConnectTransactionID, body.ToValues());
  if (!t) return t.error();
  // The answer is decoded before the "_error" check, so an undecodable rejection is reported as a
  // decode failure.
  auto result = DecodeBodyConnectResult((*t)->body);
  if (!result) return DecodeResultError(result.error());
  if ((*t)->command_name == "_error") {
    return Error("Connect is rejected: TransactionID = " + std::to_string(kConnectTransactionID) +
                 ", Result = " + DebugString(*result));
  }
  return result;
}

Result<NetConnectionCreateStreamResult> Stream::CreateStream(const NetConnectionCreateStream& body,
                                                             uint32_t chunk_size) {
  const uint32_t current = conn_.streamer().SelfState().ChunkSize();
  // With the outgoing size at 128, a chunk_size of 4096 logs "128->4096" and sends Set Chunk Size;
  // 0 or 128 sends nothing.
  if (chunk_size != 0 && chunk_size != current) {
    DiagnosticInfo("Changing chunkSize " + std::to_string(current) + "->" +
                   std::to_string(chunk_size));
    if (Status s = WriteSetChunkSize(chunk_size); !s) return s.error();
  }
  // The hook runs on the read task inside Reply, before the waiter wakes. A decode failure is
  // ignored here because the waiter decodes the body again and reports that error itself.
  auto register_stream = [&streams = conn_.streams()](Transaction& t) {
    if (t.command_name != "_result") return;
    auto r = DecodeBodyCreateStreamResult(t.body);
    if (!r) return;
    if (auto s = streams.Create(r->stream_id); !s) t.answer_err = s.error();
  };
  auto t = Request("createStream", kCreateStreamTransactionID, body.ToValues(), register_stream);
  if (!t) return t.error();
  auto result = DecodeBodyCreateStreamResult((*t)->body);
  if (!result) return DecodeResultError(result.error());
  if ((*t)->command_name == "_error") {
    return Error("CreateStream is rejected: TransactionID = " +
                 std::to_string(kCreateStreamTransactionID) + ", Result = " + DebugString(*result));
  }
  // A registration failure is checked only after the decode and rejection checks, so those errors
  // take precedence.
  if ((*t)->answer_err) return *(*t)->answer_err;
  return result;
}

Status Stream::Publish(const NetStreamPublish& body) {
  // This is not a Request. The answer comes as an onStatus, or as an "_error" with id 0, which
  // Handle sends to HandleStatus; both are picked up by WaitPublishStatus.
  return WriteCommandMessage(kCommandChunkStreamID, 0, "publish", kPublishTransactionID,
                             body.ToValues());
}

Result<PublishStatus> Stream::WaitPublishStatus(std::chrono::steady_clock::time_point deadline) {
  // The predicate runs under the signal's lock, the same lock Post sets publish_status_ under.
  if (Status s = conn_.answers().WaitFor([this] { return publish_status_.has_value(); },
                                         "the publish status", deadline);
      !s) {
    return s.error();
  }
  return *publish_status_;  // set once, before the wait saw it
}

Status Stream::HandleStatus(const CommandMessage& cmd, bool publish_refused) {
  // Decoded once, for the status and for the notice of an unknown body.
  auto values = amf0::DecodeAll(cmd.body);
  // A refusal whose body does not decode still counts: it gets an empty status with error true. An
  // onStatus that does not decode is returned to the read task as an error.
  if (!values && !publish_refused) return values.error();
  PublishStatus st = values ? StatusOf(*values) : PublishStatus{};
  if (publish_refused) st.error = true;
  // Another onStatus (play, unpublish notices) is not publish's answer.
  if (publish_refused || st.code.starts_with(kPublishCodePrefix)) {
    // Post runs the update synchronously, so capturing st by reference is sufficient. Only the
    // first publish answer is kept; a later NetStream.Publish notice does not replace it.
    conn_.answers().Post([&] {
      if (!publish_status_) publish_status_ = std::move(st);
    });
  }
  if (publish_refused) return Ok();
  // values is present here, because a decode failure without a refusal has already returned.
  return UnknownCommandBodyError(cmd.command_name, cmd.transaction_id, *values);
}

Status Stream::HandleAnswer(CommandMessage& cmd) {
  auto t = transactions_.At(cmd.transaction_id);
  if (!t) return Error::WithContext("Got response to the unexpected transaction", t.error());
  // Reply comes before Delete; the waiter holds its own shared_ptr, so removing the table entry
  // does not free the answer it reads.
  conn_.answers().Reply(**t, cmd.command_name, cmd.encoding, std::move(cmd.body));
  if (Status s = transactions_.Delete(cmd.transaction_id); !s) {
    return Error::WithContext("Unexpected behavior: transaction is not found", s.error());
  }
  return Ok();
}

Status Stream::ToStateHandler(uint32_t timestamp, const Message& msg) {
  // The pointer is copied under the lock and the call is made outside it, so a handler that calls
  // SetClientControlState does not deadlock on the non-recursive mutex.
  ConnHandler* handler;
  {
    std::lock_guard lock(handler_mu_);
    handler = state_handler_;
  }
  if (handler == nullptr) {
    return Error("Unexpected message on a stream without a handler: StreamID = " +
                 std::to_string(stream_id_) + ", MessageType = " + std::string(KindName(msg)));
  }
  if (const auto* c = std::get_if<CommandMessage>(&msg)) {
    return handler->OnUnknownCommandMessage(timestamp, *c);
  }
  if (const auto* d = std::get_if<DataMessage>(&msg)) {
    return handler->OnUnknownDataMessage(timestamp, *d);
  }
  return handler->OnUnknownMessage(timestamp, msg);
}

Status Stream::Handle(uint32_t /*csid*/, uint32_t timestamp, Message msg) {
  if (const auto* c = std::get_if<SetChunkSize>(&msg)) {
    // Announcements change the peer's state (how incoming chunks are split), not this side's. A
    // value over the configured limits returns an error to the read task.
    return conn_.streamer().PeerState().SetChunkSize(c->chunk_size);
  }
  if (const auto* w = std::get_if<WinAckSize>(&msg)) {
    return conn_.streamer().PeerState().SetAckWindowSize(w->size);
  }
  if (auto* cmd = std::get_if<CommandMessage>(&msg)) {
    // Publish has no transaction: its refusal is an "_error" with its id.
    const bool publish_refused =
        cmd->command_name == "_error" && cmd->transaction_id == kPublishTransactionID;
    if (publish_refused || cmd->command_name == "onStatus") {
      return HandleStatus(*cmd, publish_refused);
    }
    // An "_error" with any id other than 0 is treated as an ordinary transaction answer.
    if (cmd->command_name == "_result" || cmd->command_name == "_error") return HandleAnswer(*cmd);
    // The decoded body is only a check and is discarded: a malformed body returns an error before
    // it reaches the handler, which then gets the original message.
    auto body = DecodeCommandBody(cmd->command_name, cmd->transaction_id, cmd->body);
    if (!body) return body.error();
    return ToStateHandler(timestamp, msg);
  }
  if (const auto* data = std::get_if<DataMessage>(&msg)) {
    auto body = DecodeDataBody(data->name, data->body);
    if (!body) return body.error();
    return ToStateHandler(timestamp, msg);
  }
  return ToStateHandler(timestamp, msg);
}

void AnswerSignal::Reply(Transaction& t, std::string name, EncodingType encoding,
                         std::vector<uint8_t> body) {
  // The waiter touches none of these before it sees `done`.
  t.command_name = std::move(name);
  t.encoding = encoding;
  t.body = std::move(body);
  // The hook runs outside mu_ and before done, so the waiter cannot wake until the hook's effects
  // (a registered stream, answer_err) are in place.
  if (t.on_answer) t.on_answer(t);
  std::lock_guard lock(mu_);
  // done is set under mu_, so a waiter cannot check its predicate and then sleep through this
  // notify.
  t.done = true;
  cv_.notify_all();
}

void AnswerSignal::Post(const std::function<void()>& update) {
  std::lock_guard lock(mu_);
  update();
  cv_.notify_all();
}

Status AnswerSignal::WaitFor(const std::function<bool()>& ready, std::string_view what,
                             std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate form also absorbs spurious wake-ups. When readiness and a break coincide, the
  // check below reports success.
  cv_.wait_until(lock, deadline, [&] { return ready() || broken_.has_value(); });
  if (ready()) return Ok();
  if (broken_) return Error::Wrap("Connection ended before " + std::string(what) + ": ", *broken_);
  return Error("Timed out waiting for " + std::string(what), ErrorKind::kTimeout);
}

void AnswerSignal::Break(Error cause) {
  std::lock_guard lock(mu_);
  // Later causes are dropped, but they still wake the waiters.
  if (!broken_) broken_ = std::move(cause);
  cv_.notify_all();
}

Status AnswerSignal::Wait(const Transaction& t, int64_t id,
                          std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return t.done || broken_.has_value(); });
  // As in WaitFor, an answer that arrived before the break still counts as success.
  if (t.done) return Ok();
  const std::string ids = std::to_string(id);
  if (broken_) {
    return Error::Wrap("Connection ended before the answer: TransactionID = " + ids + ": ",
                       *broken_);
  }
  return Error("Timed out waiting for the answer: TransactionID = " + ids, ErrorKind::kTimeout);
}

Result<std::shared_ptr<Transaction>> Transactions::Create(
    int64_t id, std::function<void(Transaction&)> on_answer) {
  std::unique_lock lock(mu_);
  // The check and the insert share one exclusive lock, so two creators with the same id cannot
  // both succeed.
  if (table_.count(id) != 0) {
    return Error("Transaction already exists: TransactionID = " + std::to_string(id));
  }
  auto t = std::make_shared<Transaction>();
  t->on_answer = std::move(on_answer);
  table_.emplace(id, t);
  return t;
}

Result<std::shared_ptr<Transaction>> Transactions::At(int64_t id) const {
  // Lookups from the read task take the shared lock and can run alongside each other.
  std::shared_lock lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) {
    return Error("Transaction is not found: TransactionID = " + std::to_string(id));
  }
  return it->second;
}

Status Transactions::Delete(int64_t id) {
  std::unique_lock lock(mu_);
  // erase returns how many entries it removed; 0 means the id was absent.
  if (table_.erase(id) == 0) {
    return Error("Transaction not exists: TransactionID = " + std::to_string(id));
  }
  return Ok();
}

}  // namespace qb::rtmp
