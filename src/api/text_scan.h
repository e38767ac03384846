// Text helpers for the API: Unicode white space, field splitting, the query
// string of a request and the "%d"-style reading of a count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// White space in the Unicode sense: tab, line feed, vertical tab, form feed,
// carriage return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// `text` without Unicode white space at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// The non-empty runs of `text` between Unicode white space.
std::vector<std::string_view> SplitFields(std::string_view text);

// The first value of `name` in a raw query string ("a=1&b=2"), form-decoded
// ('+' is a blank, %XX a byte). Pairs are separated by '&' only; a pair that
// holds ';' or a malformed %-escape in its name or value is skipped as a
// whole. Absent: empty text.
std::string FirstQueryValue(std::string_view raw_query, std::string_view name);

// Reads a decimal integer the way a "%d" scan conversion does: white space
// other than a line feed is skipped, then an optional sign and at least one
// digit are read up to the first other character, and the rest is ignored.
// Empty when no digit follows, a line feed comes first, or the value does
// not fit a 32-bit int (the camera's word size).
std::optional<int> ScanDecimalInt(std::string_view text);

}  // namespace qb
