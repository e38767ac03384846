// Where a live push goes: the ingest URL turned into what the RTMP client
// needs to dial, connect and publish.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qb {

struct IngestTarget {
  std::string tc_url;   // the ingest text as given (or the default URL): connect's tcUrl
  std::string address;  // host:port to dial; port 1935 (rtmp) or 443 (rtmps) when the URL has none
  std::string app;      // the URL's path without leading and trailing "/"
  bool tls = false;     // rtmps: RTMP inside TLS
  std::string host;     // the host name without port and brackets: TLS server name
};

// Blank (empty or white space only) means the default ingest URL; any other
// text is used unchanged. The schemes rtmp and rtmps (in any letter case) are
// accepted. Errors:
//   "youtube: bad ingest url: <reason>"   the text is not a URL
//   "youtube: only rtmp:// and rtmps:// ingest is supported (got \"<scheme>\")"
// The reasons never repeat the URL, which an operator may have pasted with
// the stream key in it.
Result<IngestTarget> ParseIngestUrl(std::string_view ingest_url);

// The parts of a URL that the ingest needs, with the rules of the generic
// URL syntax (scheme, authority with optional userinfo and port, bracketed
// IPv6 literals, percent-decoded host and path). `scheme` is lower-cased.
struct ParsedURL {
  std::string scheme;
  std::string host;  // host part as written after decoding, port included
  std::string path;  // decoded; empty for opaque URLs ("rtmp:x")
};
Result<ParsedURL> ParseUrl(std::string_view raw);

// The URL's host part without its port and without IPv6 brackets, and its
// port ("" when none or empty).
std::string_view UrlHostname(std::string_view host);
std::string_view UrlPort(std::string_view host);

}  // namespace qb
