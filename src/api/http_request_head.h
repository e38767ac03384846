// The request line and header fields of an API request, and the head of
// its answer. Parsing follows HTTP/1.1 message syntax as far as the API
// needs it and is lenient where clients are known to be sloppy: header
// lines may end in a bare LF, and lines that are not fields are skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb {

// Longest request line, and longest header line, in bytes with the line
// end. A longer request line is answered 414, a longer header line 400.
inline constexpr size_t kMaxRequestLineBytes = 8192;
inline constexpr size_t kMaxHeaderLineBytes = 8192;

struct HttpRequestHead {
  std::string method;   // one of the methods HTTP/1.1 defines, as sent
  std::string target;   // as sent, without a "#fragment"
  bool http10 = false;  // "HTTP/1.0"; else "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;  // in order; values without outer blanks

  // Names compare without regard to ASCII letter case.
  size_t FieldCount(std::string_view name) const;
  // The `index`th value of the field, or "" when there is none.
  std::string_view Field(std::string_view name, size_t index = 0) const;
};

// Parses a request line without its line end ("GET /x HTTP/1.1"): method,
// target and version separated by blanks. False when it is not one.
bool ParseRequestLine(std::string_view line, HttpRequestHead& head);

// Whether `bytes`, the start of what a connection received for its next
// request, settle how its head is taken without waiting for more: the head
// ends in them (the first line that is exactly CRLF after the request line),
// or they already decide a refusal (a request line that is too long, not
// CRLF-terminated or not one; a header line that is too long), or they fill
// the head's budget of `max_head_bytes`.
bool HeadIsSettled(std::string_view bytes, size_t max_head_bytes);

// Adds the field of one header line without its line end ("Name: value").
// A line without a colon is not a field and is skipped.
void ParseHeaderLine(std::string_view line, HttpRequestHead& head);

// The reason phrase the status line gives for `status`.
std::string_view ReasonPhrase(int status);

// An answer's status line and header block, blank line included: the given
// headers, "Content-Type: text/plain" when there is a body but no type,
// Content-Length, then either "Connection: close" when
// `close` or Keep-Alive with the given figures, all ordered by name without
// regard to letter case (equal names keep their order); a HEAD answer also
// carries "Accept-Ranges: bytes".
struct AnswerFraming {
  bool head_request = false;
  bool close = false;
  long keep_alive_seconds = 5;
  size_t keep_alive_max = 1000;
};
std::string EncodeAnswerHead(int status,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             size_t content_length, const AnswerFraming& framing);

}  // namespace qb
