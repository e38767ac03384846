// Test support: a real nginx with its RTMP module, run as a child process on a
// loopback port with a configuration written by the test. Used for
// interoperability and end-to-end tests of the RTMP client and the publisher.
//
//   NginxRtmp nginx({.app = "live2", .record = true});
//   ASSERT_TRUE(nginx.Start());
//   ... publish to nginx.address() / nginx.url() ...
//   nginx.WaitForLogLine("publish: name=", 10s);
//   nginx.RecordFiles();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace qb::testing {

struct NginxRtmpOptions {
  std::string app = "live2";  // the application that accepts publishing
  bool record = false;        // "record all" into record_dir()
  int port = 0;               // RTMP port; 0 picks a free one
  int chunk_size = 4096;      // the server's outgoing chunk size
  bool stat_page = false;     // serve rtmp_stat at http://127.0.0.1:<http_port()>/stat
};

class NginxRtmp {
 public:
  explicit NginxRtmp(NginxRtmpOptions options = {});
  ~NginxRtmp();  // stops nginx; the temporary directory goes with it
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Starts nginx and waits until it serves the port. Can be called again after
  // Stop: the server comes back on the same port. False when nginx did not
  // come up within `timeout` (its output is in LogText()).
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stops nginx at once (SIGTERM) and waits for it; connected clients see the
  // connection drop.
  void Stop();
  bool running() const { return child_ != nullptr; }

  int port() const { return port_; }
  int http_port() const { return http_port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "rtmp://" + address() + "/" + options_.app; }
  const std::string& dir() const { return dir_.path(); }
  std::string record_dir() const { return dir_.path() + "/record"; }

  // nginx's error log at level info (connects, publishes, disconnects) of the
  // current run. Stream names appear in it: test keys only.
  std::optional<std::string> WaitForLogLine(const std::string& needle,
                                            std::chrono::milliseconds timeout);
  std::string LogText() const;
  // Files in record_dir(), full paths, sorted.
  std::vector<std::string> RecordFiles() const;
  // The stat page's XML (stat_page only); empty on failure.
  std::string FetchStat() const;

 private:
  void WriteConfig() const;

  NginxRtmpOptions options_;
  TempDir dir_;
  int port_;
  int http_port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace qb::testing
