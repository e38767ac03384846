// Test support: a real nginx with its RTMP module, run as a child process on a
// loopback port, with a configuration written by the test or the development
// ingest's own (dev/ingest/nginx.conf.in). The one launcher of nginx for the
// interoperability tests of the RTMP client, the live push's end-to-end tests
// and the system test.
//
//   NginxRtmp nginx({.app = "live2", .record = true});
//   ASSERT_TRUE(nginx.Start());
//   ... publish to nginx.address() / nginx.url() ...
//   nginx.WaitForLogLine("publish: name=", 10s);
//   nginx.RecordFiles();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // When set, every publish is first put to an HTTP answer (on_publish) that
  // nginx's own http server gives on http_port(): 403 for this stream key,
  // which makes nginx close the connection; any other key is accepted.
  std::string refused_key = {};
  // When set, the development ingest's configuration template
  // (dev/ingest/nginx.conf.in: application live2, every publish recorded into
  // a file of its own) is run instead of a generated configuration, at log
  // level debug so that Received() sees every RTMP message. The options
  // above, except port, do not apply.
  std::string dev_ingest_config = {};
};

// One "RTMP recv" line of nginx's debug log (dev_ingest_config only).
struct ReceivedRtmpMessage {
  // nginx's connection number, made unique across restarts: 1000 x the
  // number of earlier runs + the run's own number (1 for its first client).
  int connection = 0;
  std::string type;  // "amf_cmd", "amf_meta", "video", "audio", "chunk_size", ...
  int type_id = 0;
  uint32_t csid = 0;
  uint32_t timestamp = 0;
  uint32_t length = 0;
  uint32_t msid = 0;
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
  std::string record_dir() const { return dir_.path() + "/recordings"; }

  // nginx's error log at level info (connects, publishes, disconnects; debug
  // with dev_ingest_config) of the current run. Stream names appear in it: test keys
  // only.
  std::optional<std::string> WaitForLogLine(const std::string& needle,
                                            std::chrono::milliseconds timeout);
  // Waits until `count` lines of the log contain `needle`. The log comes
  // through a pipe: a line nginx wrote may not be here yet when a client
  // has already seen the effect of what nginx did next.
  std::optional<std::string> WaitForLogLineCount(const std::string& needle, size_t count,
                                                 std::chrono::milliseconds timeout);
  // The log of the current run.
  std::string LogText() const;
  // The log of every run so far, the current one last.
  std::string AllRunsLogText() const;
  // Every RTMP message that nginx received, in every run so far
  // (dev_ingest_config only).
  std::vector<ReceivedRtmpMessage> Received() const;
  // Files in record_dir(), full paths, sorted ("<name>-<unix seconds>.flv"
  // with dev_ingest_config, so oldest first).
  std::vector<std::string> RecordFiles() const;
  // The stat page's XML (stat_page only); empty on failure.
  std::string FetchStat() const;

 private:
  void WriteConfig() const;
  void WriteDevIngestConfig() const;

  NginxRtmpOptions options_;
  TempDir dir_;
  int port_;
  int http_port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::string> earlier_runs_log_;  // one entry per stopped run
};

// Polls `done` every 20 ms until it holds or `timeout` passes; for conditions
// of outside processes that nothing notifies us about.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs a command to its end; its standard output and error, and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult RunCommand(std::vector<std::string> argv);

}  // namespace qb::testing
