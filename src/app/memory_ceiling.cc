#include "app/memory_ceiling.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "core/unique_fd.h"

namespace qb {

size_t ReadResidentBytes() {
  UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[128];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long size_pages = 0, resident_pages = 0;
  if (std::sscanf(buf, "%llu %llu", &size_pages, &resident_pages) != 2) return 0;
  return static_cast<size_t>(resident_pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

MemoryCeiling::MemoryCeiling(Options o) {
  // Every thread that allocates may otherwise get an arena of its own, each
  // holding freed memory that the other threads cannot reuse.
  mallopt(M_ARENA_MAX, 2);
  if (!o.trim) o.trim = [] { malloc_trim(0); };
  const auto threshold = static_cast<size_t>(static_cast<double>(o.ceiling_bytes) * o.trim_at);
  task_ = std::make_unique<RepeatingTask>(
      o.check_interval, [threshold, resident = std::move(o.resident), trim = std::move(o.trim)] {
        if (resident() >= threshold) trim();
      });
}

}  // namespace qb
