// One API request and its answer, independent of the HTTP server that
// carries them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qb {

// The request body, read on demand from the connection. Only the handler
// that needs the body reads it; the server deals with any rest.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body. An error when the
  // body cannot be read (connection closed or too slow, bad framing).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

struct ApiRequest {
  std::string method;          // as sent, e.g. "GET"
  std::string raw_query;       // the request target after the first '?', undecoded
  BodySource* body = nullptr;  // never null while a handler runs
  // Header fields in the order sent, values without outer blanks.
  std::vector<std::pair<std::string, std::string>> fields = {};

  // Values of the header field `name` (compared without regard to ASCII
  // letter case), in the order sent.
  std::vector<std::string_view> FieldValues(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::string body;

  // Sets a header, replacing any earlier value of the same name (names
  // compare without regard to ASCII letter case).
  void SetHeader(std::string_view name, std::string_view value);
  // The header's value, or nullptr.
  const std::string* Header(std::string_view name) const;
};

}  // namespace qb
