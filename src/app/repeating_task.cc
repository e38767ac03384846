/*
 * The thread waits one interval before each run; Stop ends that wait and joins the thread.
 */
#include "app/repeating_task.h"

namespace qb {

RepeatingTask::RepeatingTask(std::chrono::milliseconds interval, std::function<void()> action)
    : thread_([this, interval, action = std::move(action)] {
        while (!stop_.WaitFor(interval)) action();
      }) {}

RepeatingTask::~RepeatingTask() { Stop(); }

void RepeatingTask::Stop() {
  stop_.Stop();
  // The joinable check makes a second Stop do nothing.
  if (thread_.joinable()) thread_.join();
}

}  // namespace qb
