/*
 * Hands a command's answer from the read task to its waiter through one mutex and condition
 * variable. Each message stream's pending transactions sit in a map under a reader-writer lock:
 * Create before the command is written, At when the answer arrives, Delete afterwards.
 */
#include "rtmp/transactions.h"

namespace qb::rtmp {

void AnswerSignal::Reply(Transaction& t, std::string name, EncodingType encoding,
                         std::vector<uint8_t> body) {
  // The waiter touches none of these before it sees `done`.
  t.commandName = std::move(name);
  t.encoding = encoding;
  t.body = std::move(body);
  // onAnswer runs outside mu_ and before done is set, so its effects are in place before the
  // waiter can resume; a Break meanwhile still wakes the waiter.
  if (t.onAnswer) t.onAnswer(t);
  std::lock_guard lock(mu_);
  t.done = true;
  cv_.notify_all();
}

void AnswerSignal::Break(Error cause) {
  std::lock_guard lock(mu_);
  if (!broken_) broken_ = std::move(cause);
  cv_.notify_all();
}

Status AnswerSignal::Wait(const Transaction& t, int64_t id,
                          std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return t.done || broken_.has_value(); });
  // done is checked first, so an answer given before a break or the deadline still returns Ok.
  if (t.done) return Ok();
  const std::string ids = std::to_string(id);
  if (broken_) {
    return Error::Wrap("Connection ended before the answer: TransactionID = " + ids + ": ",
                       *broken_);
  }
  return Error("Timed out waiting for the answer: TransactionID = " + ids, ErrorKind::kTimeout);
}

Result<std::shared_ptr<Transaction>> Transactions::Create(int64_t id) {
  std::unique_lock lock(mu_);
  if (table_.count(id) != 0) {
    return Error("Transaction already exists: TransactionID = " + std::to_string(id));
  }
  auto t = std::make_shared<Transaction>();
  table_.emplace(id, t);
  return t;
}

Result<std::shared_ptr<Transaction>> Transactions::At(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) {
    return Error("Transaction is not found: TransactionID = " + std::to_string(id));
  }
  return it->second;
}

Status Transactions::Delete(int64_t id) {
  std::unique_lock lock(mu_);
  if (table_.erase(id) == 0) {
    return Error("Transaction not exists: TransactionID = " + std::to_string(id));
  }
  return Ok();
}

}  // namespace qb::rtmp
