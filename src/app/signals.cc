/*
 * Turns SIGTERM and SIGINT into an ordinary exit taken on a dedicated thread rather than in an
 * asynchronous handler. The signals are blocked first. A detached thread then sigwaits for either
 * one, runs the caller's hook, logs the signal and ends through EndProcess, which bounds the log
 * flush before exiting. SIGPIPE is ignored for the whole process.
 */
#include "app/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/log_buffer.h"

namespace qb {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

const char* SignalDescription(int signo) {
  switch (signo) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

[[noreturn]] void EndProcess(int status) {
  // The last lines ("received signal ...", "API error: ...") belong on
  // standard output, but a stalled one must not keep the process alive.
  ProcessLog().Flush(std::chrono::steady_clock::now() + kExitLogFlush);
  // _exit runs no atexit handlers or static destructors, so objects that other threads still use
  // are never torn down under them.
  _exit(status);
}

void StartSignalWatcher(std::function<void()> before_exit) {
  std::thread([before_exit = std::move(before_exit)] {
    const sigset_t set = TerminationSignals();
    for (;;) {
      int signo = 0;
      // sigwait reports failure through its return value; on any failure the loop simply waits
      // again, so the watcher never ends by itself.
      if (sigwait(&set, &signo) != 0) continue;
      if (before_exit) before_exit();
      Log(std::string("received signal ") + SignalDescription(signo) +
          " \xE2\x80\x94 shutting down");
      EndProcess(0);
    }
  }).detach();
}

}  // namespace qb
