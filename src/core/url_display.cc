#include "core/url_display.h"

namespace qb {

std::string UrlWithoutSecrets(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const size_t authority = rest.find("//");
  if (authority == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, authority + 2));
  rest.remove_prefix(authority + 2);
  const std::string_view host_part = rest.substr(0, rest.find('/'));
  if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  out.append(rest);
  return out;
}

}  // namespace qb
