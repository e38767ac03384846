/*
 * Turns an ingest text into what an RTMP client dials. ParseUrl splits scheme, authority and path
 * by generic URL syntax, and ParseHost checks the port suffix and decodes the host. ParseIngestUrl
 * then uses UrlHostname and UrlPort to split that host again into name and port. Query and
 * fragment are cut off, user information is screened and dropped, and percent escapes are decoded
 * in host and path. Errors quote at most the offending piece (an escape, a character, a port or a
 * scheme), never the whole URL.
 */
#include "live/ingest_url.h"

#include "core/config.h"
#include "core/text_format.h"
#include "core/unicode_space.h"

namespace qb {
namespace {

constexpr std::string_view kDefaultPort = "1935";
constexpr std::string_view kDefaultTlsPort = "443";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Returns the value of one hex digit, or -1, so callers can reject a bad escape with one
// comparison.
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ":" followed by digits only, or nothing at all.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A ":" with no digits passes too; UrlPort then yields an empty port, and ParseIngestUrl falls
  // back to the default.
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Characters a host may hold as they are (besides "%" escapes).
bool HostChar(char c) {
  // Space and backslash fall through to false, which is how "h h" and "h\a" are refused.
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

bool UserinfoChar(char c) {
  // '%' and '@' count as plain characters here: the user part is only screened for stray
  // characters such as space, never decoded, because it is dropped.
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

Error BadEscape(std::string_view s, size_t i) {
  // Quotes the '%' and at most the two characters after it, so the error shows the bad escape and
  // nothing more of the URL.
  return Error("invalid URL escape " + Quote(s.substr(i, 3)));
}

// Decodes "%XX" escapes. In a host only bytes of 0x80 and above may be
// escaped (besides "%25"), and characters outside HostChar are refused.
Result<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two hex digits must follow '%': for "a%2", i + 2 equals the size, so the escape is
      // refused.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return BadEscape(s, i);
      // In a host the first hex digit must be 8 or more, so only bytes of 0x80 and above may be
      // escaped. "%41" is refused, while "%25" stays allowed for the zone in "[fe80::1%25eth0]".
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return BadEscape(s, i);
      out.push_back(static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    // Bytes of 0x80 and above pass unescaped, so raw non-ASCII text is kept; only ASCII is checked
    // against HostChar.
    if (host && static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

Result<std::string> ParseHost(std::string_view host) {
  // A bracketed literal ends at the last ']'. What follows must be empty or ":digits", so "[::1]x"
  // is refused with "x" quoted as the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, /*host=*/true);
}

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Letters may start a scheme, but digits, '+', '-' and '.' may only follow one, so "1a:b" has
    // no scheme.
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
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
    // Any other character, such as '/' or a space, ends the scan without a scheme, and the whole
    // text becomes the rest.
    break;
  }
  return std::pair{std::string(), raw};
}

}  // namespace

Result<ParsedURL> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    // Control characters, tab and newline included, are refused before anything is cut, so one
    // inside a query or fragment still fails.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  // The fragment is cut before the scheme is read. The query is cut only after the scheme split.
  raw = raw.substr(0, raw.find('#'));
  auto scheme = SplitScheme(raw);
  if (!scheme) return scheme.error();
  ParsedURL url;
  url.scheme = std::move(scheme->first);
  std::string_view rest = scheme->second;
  rest = rest.substr(0, rest.find('?'));

  if (rest.empty() || rest[0] != '/') {
    // With a scheme and no leading '/', the URL is opaque: "rtmp:x" returns with an empty host and
    // path.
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
    // The last '@' splits off the user information, so "u@@h" leaves host h. A '/' before the '@'
    // has already ended the authority, so "u/p@h" gives host u.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!UserinfoChar(c)) return Error("invalid userinfo");
      }
      authority.remove_prefix(at + 1);
    }
    auto host = ParseHost(authority);
    if (!host) return host.error();
    url.host = std::move(*host);
  }
  // The path keeps its slashes and dot segments; escapes are decoded, so "%2F" becomes a plain
  // '/'.
  auto path = Unescape(rest, /*host=*/false);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

std::string_view UrlHostname(std::string_view host) {
  // Only a valid ":digits" or bare ":" suffix counts as a port; for "::1" the name left is ":".
  // Brackets are removed afterwards, and only when both ends have them.
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view UrlPort(std::string_view host) {
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    return host.substr(colon + 1);
  }
  return {};
}

Result<IngestTarget> ParseIngestUrl(std::string_view ingest_url) {
  IngestTarget target;
  // Blank text means the default URL. Any other text is kept exactly, spaces included, because it
  // is sent as tcUrl.
  target.tc_url = IsBlank(ingest_url) ? std::string(kDefaultIngestURL) : std::string(ingest_url);
  auto url = ParseUrl(target.tc_url);
  if (!url) return Error::Wrap("youtube: bad ingest url: ", url.error());
  if (url->scheme != "rtmp" && url->scheme != "rtmps") {
    return Error("youtube: only rtmp:// and rtmps:// ingest is supported (got " +
                 Quote(url->scheme) + ")");
  }
  target.tls = url->scheme == "rtmps";
  const std::string_view name = UrlHostname(url->host);
  target.host = std::string(name);
  // With a port, the host is dialled as written, brackets kept; for "::1" that is the whole
  // address.
  if (!UrlPort(url->host).empty()) {
    target.address = url->host;
  } else {
    const std::string_view port = target.tls ? kDefaultTlsPort : kDefaultPort;
    // A name holding a colon is an IPv6 literal whose brackets were stripped, so they are put back
    // before the default port is added.
    if (name.find(':') != std::string_view::npos) {
      target.address = "[" + std::string(name) + "]:" + std::string(port);
    } else {
      target.address = std::string(name) + ":" + std::string(port);
    }
  }
  // Every leading and trailing '/' goes, so "//a/b//" becomes "a/b"; doubled slashes inside stay.
  std::string_view app = url->path;
  while (!app.empty() && app.front() == '/') app.remove_prefix(1);
  while (!app.empty() && app.back() == '/') app.remove_suffix(1);
  target.app = std::string(app);
  return target;
}

}  // namespace qb
