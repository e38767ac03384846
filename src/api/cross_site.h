// The rule that keeps a web page on another site from changing the settings
// through an operator's logged-in browser. Browsers mark where a request comes
// from (Sec-Fetch-Site, Origin); scripts and curl send neither, so they are
// never refused.
#pragma once

#include <optional>
#include <string>

#include "api/api_message.h"

namespace qb {

// Why `req` must be refused as a cross-site change, or nullopt when it may
// go on. Refused: any Sec-Fetch-Site of "cross-site" or "same-site"; any
// Origin whose host and port differ from the request's host, which is the
// first name in X-Forwarded-Host when that is present (the camera's web
// server forwards requests) and else Host. An Origin of "null", one that
// cannot be read, or one without a request host to compare with is refused.
std::optional<std::string> CrossSiteRefusal(const ApiRequest& req);

}  // namespace qb
