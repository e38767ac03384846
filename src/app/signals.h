// How the process ends on SIGTERM and SIGINT, and why SIGPIPE never ends it.
#pragma once

#include <chrono>
#include <functional>

namespace qb {

// How long the process's end waits for standard output to take the log's
// last lines.
inline constexpr std::chrono::milliseconds kExitLogFlush{500};

// Blocks SIGTERM and SIGINT in the calling thread. Call it first in main,
// before any thread exists: threads inherit the mask, so the signals stay
// pending until the signal watcher takes them, whichever thread they hit.
void BlockTerminationSignals();

// Ignores SIGPIPE for the whole process. Deliberate: a write to a peer that
// has closed its connection (a socket, a pipe, standard output) then fails
// with EPIPE as an error of that connection, which its owner handles; it never
// ends the process.
void IgnoreBrokenPipe();

// Starts the signal watcher thread. On the first SIGTERM or SIGINT it calls
// `before_exit` (if any; it must bound its own time), logs "received signal
// terminated — shutting down" (or "interrupt") and ends the process with
// status 0 (EndProcess): nothing else is told to stop, nothing else is
// flushed. Requires BlockTerminationSignals() first.
void StartSignalWatcher(std::function<void()> before_exit = {});

// "terminated" for SIGTERM, "interrupt" for SIGINT.
const char* SignalDescription(int signo);

// Ends the process with `status`, without running destructors while other
// threads still use what they would destroy, once standard output has taken
// the log's lines or kExitLogFlush has passed.
[[noreturn]] void EndProcess(int status);

}  // namespace qb
