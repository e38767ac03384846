// Small text helpers for log lines and error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

// Double-quoted text with escapes, in the style of Go's quoting: \a \b \f \n \r \t
// \v \\ \" as short escapes, other control and non-printable characters as
// \xNN (bytes, including invalid UTF-8) or \uNNNN / \UNNNNNNNN (code points);
// printable Unicode stays as it is.
std::string Quote(std::string_view text);

// The most bytes a peer's text takes in one of our log lines or error texts.
inline constexpr size_t kPeerTextMaxBytes = 512;

// A text that a server or store sent, fit to be part of one log line: every
// character Quote would escape is escaped the same way (line breaks, other
// controls, terminal escapes, bidirectional and invisible marks, invalid
// UTF-8), except that `"` and `\` stay as sent so that an XML error body
// reads as it came; the result is cut to at most `max_bytes` bytes, ending
// in "…" when cut. No peer can thus forge a line or fill the log.
std::string PeerText(std::string_view text, size_t max_bytes = kPeerTextMaxBytes);

// The system's reason for `err` (an errno value) as the C library words it:
// "Connection refused", "No such file or directory". Safe on any thread.
std::string SystemErrorText(int err);

// SystemErrorText in the lower-case form used inside error texts: "no such
// file or directory", "permission denied".
std::string ErrnoText(int err);

// `thousandths` / 1000 rounded to one decimal, without a trailing ".0":
// 8000 -> "8", 8249 -> "8.2", 250 -> "0.3", -1500 -> "-1.5".
std::string OneDecimal(int64_t thousandths);

}  // namespace qb
