// A thread that runs one action at a fixed interval until stopped.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/stop_signal.h"

namespace qb {

class RepeatingTask {
 public:
  // Starts the thread. `action` first runs one `interval` after the start,
  // then after every further interval; it runs on the task's own thread.
  RepeatingTask(std::chrono::milliseconds interval, std::function<void()> action);
  ~RepeatingTask();  // Stop()
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // When it returns, the action is not running and will not run again.
  void Stop();

 private:
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace qb
