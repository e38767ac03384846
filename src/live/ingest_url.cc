#include "live/ingest_url.h"

#include "core/config.h"
#include "core/text_format.h"
#include "core/unicode_space.h"

namespace qb {
namespace {

constexpr std::string_view kDefaultPort = "1935";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as they are (besides "%" escapes).
bool hostChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoChar(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$':
    case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

Error badEscape(std::string_view s, size_t i) {
  return Error("invalid URL escape " + Quote(s.substr(i, 3)));
}

// Decodes "%XX" escapes. In a host only bytes of 0x80 and above may be
// escaped (besides "%25"), and characters outside hostChar are refused.
Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return badEscape(s, i);
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return badEscape(s, i);
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return unescape(host, /*host=*/true);
}

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return std::pair{std::move(scheme), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  raw = raw.substr(0, raw.find('#'));
  auto scheme = splitScheme(raw);
  if (!scheme) return scheme.error();
  ParsedURL url;
  url.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;
  rest = rest.substr(0, rest.find('?'));

  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) return url;  // opaque: no host, no path
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!userinfoChar(c)) return Error("invalid userinfo");
      }
      authority.remove_prefix(at + 1);
    }
    auto host = parseHost(authority);
    if (!host) return host.error();
    url.host = std::move(*host);
  }
  auto path = unescape(rest, /*host=*/false);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

std::string_view urlHostname(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view urlPort(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

Result<IngestTarget> parseIngestURL(std::string_view ingest_url) {
  IngestTarget target;
  target.tc_url = IsBlank(ingest_url) ? std::string(kDefaultIngestURL) : std::string(ingest_url);
  auto url = parseURL(target.tc_url);
  if (!url) return Error::Wrap("youtube: bad ingest url: ", url.error());
  if (url->scheme != "rtmp") {
    return Error("youtube: only rtmp:// ingest is supported (got " + Quote(url->scheme) + ")");
  }
  if (!urlPort(url->host).empty()) {
    target.address = url->host;
  } else {
    const std::string_view name = urlHostname(url->host);
    if (name.find(':') != std::string_view::npos) {
      target.address = "[" + std::string(name) + "]:" + std::string(kDefaultPort);
    } else {
      target.address = std::string(name) + ":" + std::string(kDefaultPort);
    }
  }
  std::string_view app = url->path;
  while (!app.empty() && app.front() == '/') app.remove_prefix(1);
  while (!app.empty() && app.back() == '/') app.remove_suffix(1);
  target.app = std::string(app);
  return target;
}

}  // namespace qb
