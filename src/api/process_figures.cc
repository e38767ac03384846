#include "api/process_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/unique_fd.h"

namespace qb {
namespace {

// A small /proc file whole (they are a few hundred bytes); empty on failure.
std::string ReadSmall(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  return out;
}

// The `index`th blank-separated field of `text` (0-based); empty when absent.
std::string_view Field(std::string_view text, int index) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return {};
    const size_t end = std::min(text.find(' ', at), text.size());
    if (i == index) return text.substr(at, end - at);
    at = end;
  }
}

int64_t ToInt(std::string_view text) {
  const std::string s(text);
  return s.empty() ? 0 : std::strtoll(s.c_str(), nullptr, 10);
}

int64_t CountEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

ProcessFigures ParseProcessFigures(const std::string& stat, const std::string& statm,
                                   const std::string& uptime, int64_t page_bytes,
                                   int64_t ticks_per_second) {
  ProcessFigures f;
  f.resident_bytes = ToInt(Field(statm, 1)) * page_bytes;
  // The command name (field 2) is in parentheses and may hold blanks: the
  // fields are counted from the last ')'. After it, state is field 3,
  // num_threads field 20 and starttime field 22.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    const std::string_view rest = std::string_view(stat).substr(close + 1);
    f.threads = ToInt(Field(rest, 20 - 3));
    const int64_t start_ticks = ToInt(Field(rest, 22 - 3));
    const std::string up(Field(uptime, 0));
    if (!up.empty() && ticks_per_second > 0) {
      const double since_boot = std::strtod(up.c_str(), nullptr);
      const double started =
          static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
      if (since_boot > started) f.uptime_seconds = since_boot - started;
    }
  }
  return f;
}

ProcessFigures ReadProcessFigures(const std::string& proc) {
  ProcessFigures f = ParseProcessFigures(
      ReadSmall(proc + "/self/stat"), ReadSmall(proc + "/self/statm"), ReadSmall(proc + "/uptime"),
      ::sysconf(_SC_PAGESIZE), ::sysconf(_SC_CLK_TCK));
  f.open_fds = CountEntries(proc + "/self/fd");
  // An emulator (qemu's user mode, which runs the ARM builds' tests) writes
  // /proc/self/stat itself and leaves most fields 0; the task entries are
  // the kernel's.
  if (f.threads == 0) f.threads = CountEntries(proc + "/self/task");
  return f;
}

}  // namespace qb
