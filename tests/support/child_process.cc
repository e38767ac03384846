/*
 * Starts a child program with posix_spawn, giving it a merged environment and connecting its
 * standard output and error to pipes that two reader threads drain. The stdout reader splits the
 * text into lines under mu_ and notifies cv_, which WaitForLine and WaitForLineCount wait on;
 * stderr is kept as one string. Wait polls waitpid, records the exit status once, then joins the
 * readers. The destructor kills a child that has not been reaped and then joins. The file also
 * holds helpers for the quillbox command, a free loopback port and a temporary directory.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace qb::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env) {
  // The map keeps one value per name, with overrides winning, so the child gets a sorted
  // environment with no duplicate names.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers point into env_strings and into argv, which this constructor owns by value, so
  // they stay valid until posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except the two copies dup2 places on fds 1 and
  // 2. Otherwise a stray write end would keep a reader from ever seeing end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets default signal dispositions and an empty mask, whatever the test runner has.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The defaults and mask set above take effect only when these flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends so that each reader sees end of file once the child's
  // copies close.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  }
  // The threads capture this, which is sound only because the object can be neither copied nor
  // moved.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd, true); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadLoop(fd, false); });
}

ChildProcess::~ChildProcess() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    // Wait reaps the child and joins the readers. If it times out, the joins below still wait for
    // the pipes to close.
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::ReadLoop(int fd, bool is_stdout) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // EINTR is retried; 0 (end of file) or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    if (!is_stdout) {
      err_text_.append(buf, static_cast<size_t>(n));
      continue;
    }
    out_partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // For example, reading "a\nb" stores line "a" and keeps "b" until a newline or end of file
    // arrives.
    while ((nl = out_partial_.find('\n')) != std::string::npos) {
      out_lines_.push_back(out_partial_.substr(0, nl));
      out_partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Text with no final newline becomes the last line at end of file, so waiters can still match
  // it.
  if (is_stdout && !out_partial_.empty()) {
    out_lines_.push_back(out_partial_);
    out_partial_.clear();
  }
  cv_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& needle,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // seen keeps each line from being scanned again across wake-ups, and the loop also absorbs
  // spurious wake-ups.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < out_lines_.size(); ++seen) {
      if (out_lines_[seen].find(needle) != std::string::npos) return out_lines_[seen];
    }
    // New lines may have arrived while waiting, so one last scan runs before reporting a time-out.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < out_lines_.size(); ++seen) {
        if (out_lines_[seen].find(needle) != std::string::npos) return out_lines_[seen];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::WaitForLineCount(const std::string& needle, size_t count,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  size_t found = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < out_lines_.size(); ++seen) {
      // Matches count from the first line, including those present before the call. With count 5
      // and 3 matches already seen, the call waits for 2 more.
      if (out_lines_[seen].find(needle) != std::string::npos && ++found >= count) {
        return out_lines_[seen];
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < out_lines_.size(); ++seen) {
        if (out_lines_[seen].find(needle) != std::string::npos && ++found >= count) {
          return out_lines_[seen];
        }
      }
      return std::nullopt;
    }
  }
}

size_t ChildProcess::CountLines(const std::string& needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& l : out_lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> ChildProcess::StdoutLines() const {
  std::lock_guard lock(mu_);
  return out_lines_;
}

std::string ChildProcess::StdoutText() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (auto& l : out_lines_) all.append(l).push_back('\n');
  // Any unfinished line is appended without a newline.
  return all + out_partial_;
}

std::string ChildProcess::StderrText() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

void ChildProcess::Signal(int signo) {
  // No signal is sent once the child is reaped, so a pid reused by another process is never hit.
  if (!exit_status_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit with code 3 gives 3; death by SIGKILL gives -9.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling every 10 ms lets the time-out hold, where a blocking waitpid would not.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string QuillboxBinary() { return std::string(QUILLBOX_BINARY_DIR) + "/quillbox"; }

std::vector<std::string> QuillboxCommand() {
  std::vector<std::string> command;
  // When QUILLBOX_EMULATOR is non-empty, it comes before the binary, which becomes its argument.
  if (*QUILLBOX_EMULATOR != '\0') command.emplace_back(QUILLBOX_EMULATOR);
  command.push_back(QuillboxBinary());
  return command;
}

int FreeTcpPort() {
  // Binding to port 0 lets the kernel choose. The socket closes before returning, so another
  // process may take the port before the caller binds it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing Xs in place, which is why it is given the string's own buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillbox-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qb::testing
