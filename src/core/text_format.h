// Small text helpers for log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// Double-quoted text with escapes, in the style of Go's quoting: \a \b \f \n \r \t
// \v \\ \" as short escapes, other control and non-printable characters as
// \xNN (bytes, including invalid UTF-8) or \uNNNN / \UNNNNNNNN (code points);
// printable Unicode stays as it is.
std::string Quote(std::string_view text);

// `url` without its query part: everything before the first '?'. Pre-signed
// URLs carry their signature there, and it must never reach a log line.
std::string_view WithoutQuery(std::string_view url);

// The system's reason for `err` (an errno value) as the C library words it:
// "Connection refused", "No such file or directory". Safe on any thread.
std::string SystemErrorText(int err);

// SystemErrorText in the lower-case form used inside error texts: "no such
// file or directory", "permission denied".
std::string ErrnoText(int err);

}  // namespace qb
