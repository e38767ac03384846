// Threads for the API's connections: a thread is started when a task arrives
// and none is idle, up to a maximum; beyond it tasks wait in order. A thread
// idle for `idle_exit` ends, so a burst does not keep its threads forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qb {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool();  // Shutdown()

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; never blocks. After Shutdown the task runs on the caller.
  void Submit(std::function<void()> task);

  // Runs every queued task, then joins every thread. Idempotent.
  void Shutdown();

  size_t threads() const;

 private:
  void Loop();
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::thread> finished_;  // ended on their own, to be joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qb
