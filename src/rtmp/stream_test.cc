#include "rtmp/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qb::rtmp {
namespace {

using namespace std::chrono_literals;

// The read task may find a transaction the moment it is in the table, without
// any other ordering with the task that created it (an answer can race ahead of
// everything but the table's lock). Its answer hook must therefore already be
// in place; ThreadSanitizer reports a hook set after Create.
TEST(TransactionsTest, AnAnswerRacingTheCreatorStillRunsTheHook) {
  for (int round = 0; round < 50; ++round) {
    Transactions transactions;
    AnswerSignal answers;
    std::atomic<bool> hook_ran{false};
    std::thread read_task([&] {
      for (;;) {
        auto t = transactions.At(1);
        if (!t) {
          std::this_thread::yield();
          continue;
        }
        answers.Reply(**t, "_result", EncodingType::kAMF0, {});
        return;
      }
    });
    auto t = transactions.Create(1, [&](Transaction& answered) {
      EXPECT_EQ(answered.command_name, "_result");
      hook_ran = true;
    });
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(answers.Wait(**t, 1, std::chrono::steady_clock::now() + 1h).ok());
    read_task.join();
    EXPECT_TRUE(hook_ran);
  }
}

TEST(TransactionsTest, RefusesASecondTransactionWithTheSameId) {
  Transactions transactions;
  ASSERT_TRUE(transactions.Create(2).ok());
  auto again = transactions.Create(2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Transaction already exists: TransactionID = 2");
  ASSERT_TRUE(transactions.Delete(2).ok());
  EXPECT_EQ(transactions.At(2).error().message(), "Transaction is not found: TransactionID = 2");
  EXPECT_EQ(transactions.Delete(2).error().message(), "Transaction not exists: TransactionID = 2");
}

}  // namespace
}  // namespace qb::rtmp
