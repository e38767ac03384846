// Unicode white space in texts from outside: operator input (stream keys,
// URLs pasted with U+00A0 or U+3000), API requests and /proc files.
#pragma once

#include <cstddef>
#include <string_view>

namespace qb {

// White space in the Unicode sense: tab, line feed, vertical tab, form feed,
// carriage return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Length in bytes of the white-space character that starts `text`, or 0.
// Bytes that are not valid UTF-8 are never white space.
size_t UnicodeSpaceAt(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view text);

// True when `text` is empty or holds only Unicode white space.
bool IsBlank(std::string_view text);

}  // namespace qb
