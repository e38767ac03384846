// A chunked request body as it arrives on a connection: the reader never
// hands out more than was sent and always ends, with the body or an error.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "api/http_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;  // stays within the socket buffer
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const int stop = eventfd(0, 0);
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fds[1]);
  {
    qb::ConnectionStream stream(fds[0], stop, {});
    qb::HttpRequestHead head;
    head.fields.emplace_back("Transfer-Encoding", "chunked");
    qb::RequestBody body(stream, head, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    char buf[777];
    size_t total = 0;
    for (;;) {
      qb::Result<size_t> n = body.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
      if (total > size) __builtin_trap();
    }
  }
  close(fds[0]);
  close(stop);
  return 0;
}
