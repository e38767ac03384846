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
#include <string>
#include <vector>

#include "core/error.h"
#include "rtmp/message.h"

namespace qb::rtmp {

// Transaction ids this client uses.
inline constexpr int64_t kConnectTransactionID = 1;
inline constexpr int64_t kCreateStreamTransactionID = 2;
inline constexpr int64_t kPublishTransactionID = 0;

class AnswerSignal;

// One pending command. The read task fills in the answer, runs `onAnswer`,
// then gives `done` (AnswerSignal::Reply); the waiter reads the answer only
// after its wait has seen `done`.
struct Transaction {
  std::string commandName;  // of the answer: "_result" or "_error"
  EncodingType encoding = EncodingType::kAMF0;
  std::vector<uint8_t> body;  // the answer's values after the transaction id
  // Runs on the read task before the waiter wakes, so that its effects are in
  // place before the next incoming message is dispatched. Set before the
  // command is written.
  std::function<void(Transaction&)> onAnswer;
  std::optional<Error> answerErr;  // set by onAnswer
  bool done = false;  // guarded by the AnswerSignal's lock
};

class AnswerSignal {
 public:
  // Records the answer, runs the transaction's onAnswer and wakes its waiter.
  // Read task only.
  void Reply(Transaction& t, std::string name, EncodingType encoding, std::vector<uint8_t> body);
  // The connection broke (closed, or its read task ended): every wait, current
  // or later, ends with `cause`. The first cause is kept.
  void Break(Error cause);
  // Waits for `t`'s answer until `deadline`. Errors: "Connection ended before
  // the answer: TransactionID = %d: " around the break cause; "Timed out
  // waiting for the answer: TransactionID = %d" (kTimeout).
  Status Wait(const Transaction& t, int64_t id, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> broken_;
};

// The transactions of one message stream.
class Transactions {
 public:
  // "Transaction already exists: TransactionID = %d".
  Result<std::shared_ptr<Transaction>> Create(int64_t id);
  // "Transaction is not found: TransactionID = %d".
  Result<std::shared_ptr<Transaction>> At(int64_t id) const;
  // "Transaction not exists: TransactionID = %d".
  Status Delete(int64_t id);

 private:
  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Transaction>> table_;
};

}  // namespace qb::rtmp
