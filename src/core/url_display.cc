#include "core/url_display.h"

namespace qb {

std::string UrlWithoutSecrets(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  const size_t authority = url.find("//");
  if (authority != std::string_view::npos && authority < url.find_first_of("?#")) {
    out.append(url.substr(0, authority + 2));
    rest.remove_prefix(authority + 2);
    // The user information ends at the authority's last "@", also when a
    // password typed without escapes holds a "?" or "#".
    if (const size_t at = rest.substr(0, rest.find('/')).rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace qb
