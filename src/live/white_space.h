// White-space trimming for texts an operator types (stream keys, URLs), where
// a pasted value may carry non-ASCII blanks such as U+00A0 or U+3000.
#pragma once

#include <string_view>

namespace qb {

// True when `text` is empty or holds only Unicode white space.
bool IsBlank(std::string_view text);

// `text` without leading and trailing Unicode white space (the ASCII blanks
// \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view text);

}  // namespace qb
