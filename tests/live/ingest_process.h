// The development RTMP ingest (dev/ingest/nginx.conf.in, nginx-rtmp) as a
// child process of a test, logging every RTMP message it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace qb::testing {

// One "RTMP recv" line of the ingest's debug log.
struct ReceivedMessage {
  // nginx's connection number, made unique across restarts: 1000 x the
  // number of earlier runs + the run's own number (1 for its first client).
  int connection = 0;
  std::string type;    // "amf_cmd", "amf_meta", "video", "audio", "chunk_size", ...
  int type_id = 0;
  uint32_t csid = 0;
  uint32_t timestamp = 0;
  uint32_t length = 0;
  uint32_t msid = 0;
};

class IngestProcess {
 public:
  // Renders the config into `dir` (recordings go to `dir`/recordings).
  IngestProcess(std::string dir, int port);
  ~IngestProcess();

  // Starts nginx and waits until it accepts connections; false on time-out.
  // A restart keeps the port, the recordings and the log of earlier runs.
  bool Start();
  // SIGTERM and wait: connections are dropped, recordings closed.
  void Stop();

  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live2"; }
  std::vector<ReceivedMessage> Received() const;
  // Recorded FLV files, oldest first.
  std::vector<std::string> Recordings() const;
  std::string ErrorLog() const;  // of every run so far

 private:
  std::string logPath(int run) const;

  std::string dir_;
  int port_;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

// Polls `done` every 20 ms until it holds or `timeout` passes; for
// conditions of outside processes that nothing notifies us about.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs a command to its end; its standard output and error, and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult RunCommand(std::vector<std::string> argv);

}  // namespace qb::testing
