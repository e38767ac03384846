/*
 * Runs nginx as a child process for tests. The constructor renders a config template into dir.
 * Start writes a per-run copy that sends the error log to its own file, then waits until the port
 * accepts TCP connections; Stop terminates the process. runs_ counts Start calls and numbers the
 * log files, so Received and ErrorLog read the logs of every run started so far. Received turns
 * RTMP receive lines into ReceivedMessage records, and Recordings lists the FLV files.
 */
#include "ingest_process.h"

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

// A file that cannot be read gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A successful TCP connect on loopback is the readiness test, and the socket is closed straight
// away.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Nothing runs until Start. The recordings directory is made here so that Recordings can iterate
// it before any stream arrives.
IngestProcess::IngestProcess(std::string dir, int port) : dir_(std::move(dir)), port_(port) {
  std::filesystem::create_directories(dir_ + "/recordings");
  std::string conf = readFile(std::string(QUILLBOX_SOURCE_DIR) + "/dev/ingest/nginx.conf.in");
  replaceAll(conf, "@DIR@", dir_);
  replaceAll(conf, "@PORT@", std::to_string(port_));
  replaceAll(conf, "@LOG_LEVEL@", "debug");
  std::ofstream(dir_ + "/nginx.conf") << conf;
}

IngestProcess::~IngestProcess() {
  Stop();
}

std::string IngestProcess::logPath(int run) const {
  return dir_ + "/error-" + std::to_string(run) + ".log";
}

bool IngestProcess::Start() {
  // Each run logs to a file of its own: nginx numbers connections from 1 again.
  std::string conf = readFile(dir_ + "/nginx.conf");
  // The first Start logs to error-0.log and the second to error-1.log. runs_ grows before nginx
  // starts, so readers include this run's file even when the start fails.
  const std::string log = logPath(runs_++);
  std::string rendered = conf;
  // Only the per-run copy is changed; nginx.conf keeps the original path for the next Start to
  // replace.
  replaceAll(rendered, dir_ + "/error.log", log);
  std::ofstream(dir_ + "/nginx-run.conf") << rendered;
  nginx_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/sbin/nginx", "-p", dir_, "-e", log, "-c", dir_ + "/nginx-run.conf"});
  // On time-out, nginx_ stays set, so Stop still terminates the process.
  return PollUntil([this] { return accepts(port_); }, std::chrono::seconds(10));
}

void IngestProcess::Stop() {
  // The guard makes repeated Stop calls, including the one from the destructor, do nothing.
  if (!nginx_)
    return;
  nginx_->Signal(SIGTERM);
  nginx_->Wait(std::chrono::seconds(10));
  nginx_.reset();
}

std::string IngestProcess::ErrorLog() const {
  std::string all;
  for (int run = 0; run < runs_; ++run)
    all += readFile(logPath(run));
  return all;
}

std::vector<ReceivedMessage> IngestProcess::Received() const {
  // "... *3 RTMP recv video (9) csid=6 timestamp=33 mlen=1234 msid=1 nbufs=1"
  static const std::regex line(
      R"(\*(\d+) RTMP recv (\w+) \((\d+)\) csid=(\d+) timestamp=(\d+) mlen=(\d+) msid=(\d+))");
  std::vector<ReceivedMessage> out;
  for (int run = 0; run < runs_; ++run) {
    std::istringstream in(readFile(logPath(run)));
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
      if (!std::regex_search(text, m, line))
        continue;
      ReceivedMessage r;
      // For example, "*3" in the log of run 1 gives 1003.
      r.connection = run * 1000 + std::stoi(m[1]);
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

std::vector<std::string> IngestProcess::Recordings() const {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/recordings")) {
    if (e.path().extension() == ".flv")
      files.push_back(e.path().string());
  }
  // Sorting by the whole path orders one name's files by their seconds value, as long as those
  // values have the same number of digits.
  std::sort(files.begin(), files.end());  // "<name>-<unix seconds>.flv"
  return files;
}

// done is checked before the deadline, so it runs at least once even with a zero timeout.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CommandResult RunCommand(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv));
  CommandResult r;
  // The status is -1 when Wait yields none, as after the two-minute wait runs out.
  r.status = child.Wait(std::chrono::minutes(2)).value_or(-1);
  r.out = child.StdoutText();
  r.err = child.StderrText();
  return r;
}

}  // namespace qb::testing
