// Test support: runs a program (usually build/quillbox) as a child with its own
// environment, collects its standard output and error, and waits for lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with `env` added to (or replacing in) the current environment.
  // An entry whose value is std::nullopt removes that variable.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {});
  ~ChildProcess();  // kills the child if it still runs

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line of standard output contains `needle`; returns that line.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout);
  // Waits until `count` lines of standard output contain `needle`; returns the
  // last of them.
  std::optional<std::string> WaitForLineCount(const std::string& needle, size_t count,
                                              std::chrono::milliseconds timeout);
  // Number of standard-output lines so far that contain `needle`.
  size_t CountLines(const std::string& needle) const;
  std::vector<std::string> StdoutLines() const;
  std::string StdoutText() const;
  std::string StderrText() const;

  void Signal(int signo);
  // Waits for the child to end; returns its exit status, or -signal when killed
  // by a signal, or std::nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void ReadLoop(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_;
  std::string out_partial_;
  std::string err_text_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Path of the quillbox binary of the build tree that the test belongs to.
std::string QuillboxBinary();

// The command that starts the quillbox binary of the build tree that the test
// belongs to: the binary alone, or behind the emulator of a cross build.
std::vector<std::string> QuillboxCommand();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qb::testing
