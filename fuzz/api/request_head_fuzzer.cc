// A request head as a client sends it, line by line: parsing never fails
// hard, and what it takes in stays within what was sent. The cross-site rule
// reads the same fields (Origin, Host, X-Forwarded-Host, Sec-Fetch-Site).
#include <string_view>

#include "api/cross_site.h"
#include "api/http_request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qb::HttpRequestHead head;
  const size_t first_end = text.find('\n');
  if (qb::ParseRequestLine(text.substr(0, first_end), head)) {
    if (head.target.size() > size || head.method.empty()) __builtin_trap();
  }
  while (first_end != std::string_view::npos && !text.empty()) {
    const size_t nl = text.find('\n');
    qb::ParseHeaderLine(text.substr(0, nl), head);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (const auto& [name, value] : head.fields) {
    if (name.size() + value.size() > size) __builtin_trap();
    if (head.FieldCount(name) == 0) __builtin_trap();
  }
  qb::ApiRequest req;
  req.method = "POST";
  req.fields = head.fields;
  // No marks and no Origin: never refused.
  if (head.FieldCount("Sec-Fetch-Site") == 0 && head.FieldCount("Origin") == 0 &&
      qb::CrossSiteRefusal(req)) {
    __builtin_trap();
  }
  return 0;
}
