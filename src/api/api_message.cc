/*
 * Looks up request header fields and sets or reads response headers by name, matching names
 * without regard to ASCII letter case. All three methods scan their pair vectors linearly.
 * FieldValues returns every match in the order sent, SetHeader overwrites the first match in place
 * or appends a new pair at the end, and Header returns the first match.
 */
#include "api/api_message.h"

#include <algorithm>
#include <cctype>

namespace qb {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The size check comes first, so names of different length fail without a character loop; each
  // byte is cast to unsigned char before std::tolower because passing a negative char value is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string_view> ApiRequest::FieldValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields) {
    // The views point into the request's own strings, so they stay valid only while the request's
    // fields are not changed.
    if (SameName(n, name)) values.emplace_back(v);
  }
  return values;
}

void ApiResponse::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (SameName(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* ApiResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace qb
