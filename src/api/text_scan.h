// Text helpers for the API: field splitting, the query string of a request
// and the "%d"-style reading of a count.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode_space.h"

namespace qb {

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
