// URLs as logs and API answers show them.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// `url` without the authority's user information and without query and
// fragment, where services put passwords, tokens and signatures; every URL a
// log line, an error text or an API answer shows goes through it:
//   rtmps://user:token@live.example:443/app?auth=x  ->  rtmps://live.example:443/app
// Anything else is kept as written; a stream key in the path is the caller's
// to mask.
std::string UrlWithoutSecrets(std::string_view url);

}  // namespace qb
