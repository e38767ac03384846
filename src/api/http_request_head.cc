/*
 * Turns the lines of a request head into an HttpRequestHead and builds the status line and header
 * block of an answer. Field names compare with ASCII letters folded, and fields stay in arrival
 * order, so repeats can be counted and read by index. HeadIsSettled applies the server's line
 * checks for reading a head to bytes already received. A caller can then tell whether a full head
 * or a certain refusal is already in hand.
 */
#include "api/http_request_head.h"

#include <algorithm>

namespace qb {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// Orders names with ASCII letters folded to lower case: "Content-Length" sorts before
// "content-type", since the two agree up to 'l' against 't'.
bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Exact, case-sensitive match: "get" is not a method.
bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

}  // namespace

size_t HttpRequestHead::FieldCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields.begin(), fields.end(),
                                           [&](const auto& f) { return SameName(f.first, name); }));
}

// index drops only on matching names. With fields Origin a, Host b, Origin c, Field("origin", 1)
// passes a (index 1 becomes 0), skips b and returns c.
std::string_view HttpRequestHead::Field(std::string_view name, size_t index) const {
  for (const auto& [n, v] : fields) {
    if (SameName(n, name) && index-- == 0) return v;
  }
  return {};
}

// Only spaces split, so a tab stays inside a part. "GET  /x HTTP/1.1 " gives GET, /x and HTTP/1.1;
// a fourth part fails, and the version must match exactly, case included.
bool ParseRequestLine(std::string_view line, HttpRequestHead& head) {
  // Runs of blanks separate the three parts; blanks at either end are ignored.
  std::string_view parts[3];
  size_t count = 0;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const size_t end = std::min(line.find(' ', i), line.size());
    if (count == 3) return false;
    parts[count++] = line.substr(i, end - i);
    i = end;
  }
  if (count != 3 || !KnownMethod(parts[0])) return false;
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return false;
  // A NUL cannot be part of a target; clients that send one are not HTTP clients.
  if (parts[1].find('\0') != std::string_view::npos) return false;
  head.method = std::string(parts[0]);
  head.target = std::string(parts[1].substr(0, parts[1].find('#')));
  head.http10 = parts[2] == "HTTP/1.0";
  return true;
}

// E.g. "GET / HTTP/1.1\r\nHost: a\r\n" is not settled, and one more "\r\n" settles it. "GET /\n"
// is settled at once, since a request line without CRLF is refused. Lengths count the line end, as
// the limits do.
bool HeadIsSettled(std::string_view bytes, size_t max_head_bytes) {
  if (bytes.size() >= max_head_bytes) return true;
  size_t begin = 0;
  for (bool first = true;; first = false) {
    const size_t nl = bytes.find('\n', begin);
    if (nl == std::string_view::npos) return false;
    const std::string_view line = bytes.substr(begin, nl + 1 - begin);
    begin = nl + 1;
    const bool crlf = line.ends_with("\r\n");
    if (first) {
      HttpRequestHead head;
      if (line.size() > kMaxRequestLineBytes || !crlf ||
          !ParseRequestLine(line.substr(0, line.size() - 2), head)) {
        return true;
      }
      continue;
    }
    // Only CRLF lines can end the head or refuse it; a line ending in a bare LF is passed over,
    // just as the server skips it.
    if (crlf && (line.size() == 2 || line.size() > kMaxHeaderLineBytes)) return true;
  }
}

// Splits at the first colon, so "Host: cam:8080" keeps "cam:8080" as its value; the value loses
// outer blanks, while the name keeps everything before the colon.
void ParseHeaderLine(std::string_view line, HttpRequestHead& head) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // The name is taken as sent: "Content-Length : 3" names another field.
  head.fields.emplace_back(std::string(line.substr(0, colon)),
                           std::string(TrimBlanks(line.substr(colon + 1))));
}

// Any status not listed, whatever its class, gets the text "Internal Server Error".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

// Works on a copy of the given headers. E.g. headers {X-A: 1}, a 3-byte body and close give
// Connection: close, Content-Length: 3, Content-Type: text/plain, X-A: 1, in that order.
// Content-Length is written even when 0, and a HEAD answer carries the length it was given.
std::string EncodeAnswerHead(int status,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             size_t content_length, const AnswerFraming& framing) {
  std::vector<std::pair<std::string, std::string>> all = headers;
  const bool typed = std::any_of(all.begin(), all.end(),
                                 [](const auto& h) { return SameName(h.first, "Content-Type"); });
  if (content_length > 0 && !typed) all.emplace_back("Content-Type", "text/plain");
  all.emplace_back("Content-Length", std::to_string(content_length));
  if (framing.head_request) all.emplace_back("Accept-Ranges", "bytes");
  if (framing.close) {
    all.emplace_back("Connection", "close");
  } else {
    all.emplace_back("Keep-Alive", "timeout=" + std::to_string(framing.keep_alive_seconds) +
                                       ", max=" + std::to_string(framing.keep_alive_max));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return NameLess(a.first, b.first); });
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
  for (const auto& [name, value] : all) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace qb
