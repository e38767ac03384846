// A one-shot stop signal that every wait of a long-running loop honours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qb {

class StopSignal {
 public:
  // Gives the signal; it cannot be taken back. Wakes every waiter.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Sleeps for `d` or until the signal is given. Returns true when stopped.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return stopped_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace qb
