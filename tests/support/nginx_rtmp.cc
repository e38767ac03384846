/*
 * Runs nginx with its RTMP module as a child process in a temporary directory, using a
 * configuration either generated from NginxRtmpOptions or taken from the development ingest
 * template with its placeholders filled in. Start writes the configuration, launches nginx and
 * waits for its startup line; Stop ends it and saves that run's log into earlier_runs_log_, so
 * Received and AllRunsLogText cover restarts. Ports are fixed in the constructor, so a Start after
 * Stop comes back on the same ones. Received parses debug log lines, RecordFiles lists recordings,
 * and FetchStat reads the stat page over a raw HTTP/1.0 request.
 */
#include "nginx_rtmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qb::testing {
namespace {

// Where Debian's libnginx-mod-rtmp puts the module.
std::string RtmpModulePath() {
  // When neither candidate exists the first path is still returned, and it goes into the
  // load_module line as is.
  for (const char* p : {"/usr/lib/nginx/modules/ngx_rtmp_module.so",
                        "/usr/share/nginx/modules/ngx_rtmp_module.so"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "/usr/lib/nginx/modules/ngx_rtmp_module.so";
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "nginx";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// The RTMP port is options.port or a free one; an HTTP port is taken only when the stat page or
// the on_publish check needs nginx's http server.
NginxRtmp::NginxRtmp(NginxRtmpOptions options)
    : options_(std::move(options)), port_(options_.port != 0 ? options_.port : FreeTcpPort()) {
  if (options_.stat_page || !options_.refused_key.empty()) http_port_ = FreeTcpPort();
  std::filesystem::create_directories(record_dir());
  // The temp folder holds the http block's temporary paths written by WriteConfig.
  std::filesystem::create_directories(dir() + "/temp");
}

NginxRtmp::~NginxRtmp() { Stop(); }

void NginxRtmp::WriteDevIngestConfig() const {
  std::string conf = ReadFile(options_.dev_ingest_config);
  // @DIR@ goes first: the error-log replacement below matches the already expanded path dir() +
  // "/error.log".
  ReplaceAll(conf, "@DIR@", dir());
  ReplaceAll(conf, "@PORT@", std::to_string(port_));
  ReplaceAll(conf, "@LOG_LEVEL@", "debug");
  // The error log goes to standard output, where the test can wait for lines
  // and every run's lines are kept apart (nginx numbers connections from 1
  // again in each).
  ReplaceAll(conf, dir() + "/error.log", "/dev/stdout");
  std::ofstream(dir() + "/nginx.conf") << conf;
}

void NginxRtmp::WriteConfig() const {
  // With the template set, everything generated below is skipped, so only the port option still
  // has an effect.
  if (!options_.dev_ingest_config.empty()) return WriteDevIngestConfig();
  const std::string d = dir();
  std::ofstream f(d + "/nginx.conf");
  // daemon off and master_process off keep nginx as one process in the foreground, so the child
  // the test signals and reads is nginx itself.
  f << "load_module " << RtmpModulePath() << ";\n"
    << "daemon off;\n"
    << "master_process off;\n"
    << "pid " << d
    << "/nginx.pid;\n"
    // The error log goes to standard output, where the test can wait for lines.
    << "error_log /dev/stdout info;\n"
    << "events { worker_connections 256; }\n"
    << "rtmp {\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port_ << ";\n"
    << "    chunk_size " << options_.chunk_size << ";\n"
    << "    application " << options_.app << " {\n"
    << "      live on;\n";
  // The callback targets the http server written below, which exists whenever refused_key is set.
  if (!options_.refused_key.empty()) {
    // GET puts the publish's fields (name=<key>) into the query.
    f << "      notify_method get;\n"
      << "      on_publish http://127.0.0.1:" << http_port_ << "/on_publish;\n";
  }
  if (options_.record) {
    f << "      record all;\n"
      << "      record_path " << record_dir() << ";\n";
  }
  f << "    }\n"
    << "  }\n"
    << "}\n";
  // Same condition as the constructor's choice of http_port_, so the block is only written when
  // that port was picked.
  if (options_.stat_page || !options_.refused_key.empty()) {
    f << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << d << "/temp/body;\n"
      << "  proxy_temp_path " << d << "/temp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/temp/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << http_port_ << ";\n"
      << "    location /stat { rtmp_stat all; }\n"
      << "    location /on_publish {\n"
      << "      if ($arg_name = \"" << options_.refused_key << "\") { return 403; }\n"
      << "      return 204;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
  }
}

// Stop first saves the previous run's log and frees the port for the new process.
bool NginxRtmp::Start(std::chrono::milliseconds timeout) {
  Stop();
  WriteConfig();
  // "-e stderr": messages from before the configuration is read must not go
  // to the system's log file.
  child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      NginxBinary(), "-c", dir() + "/nginx.conf", "-p", dir() + "/", "-e", "stderr"});
  // nginx reports its limits once the configuration has been applied, and the
  // listening sockets are opened while it is applied.
  return child_->WaitForLine("getrlimit(RLIMIT_NOFILE)", timeout).has_value();
}

// SIGTERM first, SIGKILL after 10 s. The log is saved before child_ is reset because LogText reads
// it from the child; with no child nothing is appended, so calling Stop twice adds no empty run.
void NginxRtmp::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  if (!child_->Wait(std::chrono::seconds(10))) {
    child_->Signal(SIGKILL);
    (void)child_->Wait(std::chrono::seconds(10));
  }
  earlier_runs_log_.push_back(LogText());
  child_.reset();
}

std::optional<std::string> NginxRtmp::WaitForLogLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  return child_->WaitForLine(needle, timeout);
}

// Gives nullopt when nginx is not running; `count` lets a caller wait for the nth matching line.
std::optional<std::string> NginxRtmp::WaitForLogLineCount(const std::string& needle, size_t count,
                                                          std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  return child_->WaitForLineCount(needle, count, timeout);
}

std::string NginxRtmp::LogText() const {
  if (!child_) return {};
  return child_->StdoutText() + child_->StderrText();
}

std::string NginxRtmp::AllRunsLogText() const {
  std::string all;
  for (const std::string& run : earlier_runs_log_) all += run;
  return all + LogText();
}

// Each run's log is parsed on its own and the connection number is offset by the run's index:
// connection *3 in the second run (index 1) becomes 1 * 1000 + 3 = 1003. Lines that do not match
// are skipped.
std::vector<ReceivedRtmpMessage> NginxRtmp::Received() const {
  // "... *3 RTMP recv video (9) csid=6 timestamp=33 mlen=1234 msid=1 nbufs=1"
  static const std::regex kLine(
      R"(\*(\d+) RTMP recv (\w+) \((\d+)\) csid=(\d+) timestamp=(\d+) mlen=(\d+) msid=(\d+))");
  std::vector<std::string> runs = earlier_runs_log_;
  if (child_) runs.push_back(LogText());
  std::vector<ReceivedRtmpMessage> out;
  for (size_t run = 0; run < runs.size(); ++run) {
    std::istringstream in(runs[run]);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
      if (!std::regex_search(text, m, kLine)) continue;
      ReceivedRtmpMessage r;
      r.connection = static_cast<int>(run) * 1000 + std::stoi(m[1]);
      r.type = m[2];
      r.type_id = std::stoi(m[3]);
      r.csid = static_cast<uint32_t>(std::stoul(m[4]));
      r.timestamp = static_cast<uint32_t>(std::stoul(m[5]));
      r.length = static_cast<uint32_t>(std::stoul(m[6]));
      r.msid = static_cast<uint32_t>(std::stoul(m[7]));
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The error_code overload makes a missing folder give an empty list instead of throwing; sorting
// is by full path string.
std::vector<std::string> NginxRtmp::RecordFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(record_dir(), ec)) {
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Gives "" when there is no http server or when the socket, connect or send fails. HTTP/1.0 makes
// nginx close the connection after its answer, so the recv loop runs to end of stream; the headers
// are then cut at the first blank line.
std::string NginxRtmp::FetchStat() const {
  if (http_port_ == 0) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(http_port_));
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /stat HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// done() is checked before the deadline, so a condition that already holds returns true even with
// a zero timeout.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// status is -1 when Wait gives no exit status within two minutes.
CommandResult RunCommand(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv));
  CommandResult r;
  r.status = child.Wait(std::chrono::minutes(2)).value_or(-1);
  r.out = child.StdoutText();
  r.err = child.StderrText();
  return r;
}

}  // namespace qb::testing
