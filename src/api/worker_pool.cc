#include "api/worker_pool.h"

namespace qb {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void WorkerPool::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : done) t.join();  // each has left Loop already or is about to
  lock.lock();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    task();
    return;
  }
  JoinFinished(lock);
  queue_.push_back(std::move(task));
  // Wake an idle thread if there is one, and start another when the idle
  // ones (some perhaps woken already) are fewer than the waiting tasks.
  if (idle_ > 0) cv_.notify_one();
  if (idle_ < queue_.size() && running_.size() < max_threads_) {
    // The new thread waits for `mu_` before it looks itself up, so the entry
    // exists by then.
    std::thread t(&WorkerPool::Loop, this);
    const auto id = t.get_id();
    running_.emplace(id, std::move(t));
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      cv_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
    }
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    // Idle too long, or stopping with nothing left: hand our thread object to
    // whoever joins next. Shutdown may have taken it already.
    const auto self = running_.find(std::this_thread::get_id());
    if (self != running_.end()) {
      finished_.push_back(std::move(self->second));
      running_.erase(self);
    }
    return;
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : running_) all.push_back(std::move(t));
    running_.clear();
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

}  // namespace qb
