// A real HTTP client for the API's process tests: libcurl, one request per
// call, answer headers kept in the order received.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::testing {

struct CurlAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's text when the exchange failed

  // The value of the header, or nullopt when the answer has none.
  std::optional<std::string> Header(const std::string& lower_name) const;
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body = std::nullopt;  // sent as is, also with GET
  long timeout_ms = 20000;
};

CurlAnswer Fetch(const CurlRequest& request);

// Shorthands against http://127.0.0.1:<port>/local/quillbox/api?<query>.
CurlAnswer Get(int port, const std::string& query);
CurlAnswer Send(int port, const std::string& method, const std::string& query,
                const std::optional<std::string>& body);

}  // namespace qb::testing
