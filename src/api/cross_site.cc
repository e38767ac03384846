/*
 * Decides from request header fields alone whether a state-changing request came from another
 * site. A Sec-Fetch-Site value of "cross-site" or "same-site" refuses at once; otherwise, when
 * Origin fields are present, each must name the same host and port as the first X-Forwarded-Host
 * entry or, without one, the first Host field. The answer is the refusal text, or nullopt to let
 * the request through.
 */
#include "api/cross_site.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qb {
namespace {

// ASCII case folding only; each byte is cast to unsigned char because std::tolower is undefined
// for negative values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct HostPort {
  std::string_view host;  // a bracketed IPv6 literal keeps its brackets
  std::string_view port;  // "" when none was given
};

// "name", "name:port", "[v6]" or "[v6]:port". False when it is none of them.
bool SplitHostPort(std::string_view text, HostPort& out) {
  if (text.empty()) return false;
  size_t host_end = 0;
  if (text.front() == '[') {
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  } else {
    // find gives npos when there is no colon, and the min turns that into the whole text.
    host_end = std::min(text.find(':'), text.size());
  }
  out.host = text.substr(0, host_end);
  std::string_view rest = text.substr(host_end);
  if (rest.empty()) {
    out.port = {};
  } else {
    if (rest.front() != ':') return false;
    out.port = rest.substr(1);
    if (out.port.empty() || out.port.size() > 5 ||
        !std::all_of(out.port.begin(), out.port.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return !out.host.empty();
}

// Any other scheme gives an empty default, so a missing port then matches only another missing
// port.
std::string_view DefaultPort(std::string_view scheme) {
  if (SameText(scheme, "http")) return "80";
  if (SameText(scheme, "https")) return "443";
  return {};
}

// "0080" becomes "80", while "0" stays "0".
std::string_view WithoutLeadingZeros(std::string_view port) {
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port;
}

// True when `origin` ("scheme://host[:port]") names the same host and port
// as `request_host` ("host[:port]", the port defaulting by the origin's scheme).
bool OriginMatches(std::string_view origin, std::string_view request_host) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  HostPort o;
  HostPort h;
  if (!SplitHostPort(origin.substr(sep + 3), o) || !SplitHostPort(request_host, h)) return false;
  const std::string_view fallback = DefaultPort(scheme);
  const std::string_view origin_port = o.port.empty() ? fallback : o.port;
  const std::string_view host_port = h.port.empty() ? fallback : h.port;
  return SameText(o.host, h.host) &&
         WithoutLeadingZeros(origin_port) == WithoutLeadingZeros(host_port);
}

}  // namespace

std::optional<std::string> CrossSiteRefusal(const ApiRequest& req) {
  // One such value refuses even when another Sec-Fetch-Site field says something else.
  for (const std::string_view site : req.FieldValues("Sec-Fetch-Site")) {
    const std::string_view value = TrimBlanks(site);
    if (SameText(value, "cross-site") || SameText(value, "same-site")) {
      return "cross-site request refused (Sec-Fetch-Site: " + std::string(value) + ")";
    }
  }
  const std::vector<std::string_view> origins = req.FieldValues("Origin");
  // No Origin field at all lets the request through.
  if (origins.empty()) return std::nullopt;
  // A forwarding chain lists the host the browser addressed first.
  std::string_view request_host;
  const std::vector<std::string_view> forwarded = req.FieldValues("X-Forwarded-Host");
  if (!forwarded.empty()) {
    // "a.example, b.example" gives "a.example".
    request_host = TrimBlanks(forwarded.front().substr(0, forwarded.front().find(',')));
  } else {
    const std::vector<std::string_view> hosts = req.FieldValues("Host");
    // With neither field the host stays empty, cannot be split, and every Origin is then refused.
    if (!hosts.empty()) request_host = TrimBlanks(hosts.front());
  }
  for (const std::string_view origin : origins) {
    // Every Origin field must match; one mismatch refuses.
    if (!OriginMatches(TrimBlanks(origin), request_host)) {
      return std::string("cross-site request refused (Origin is not this host)");
    }
  }
  return std::nullopt;
}

}  // namespace qb
