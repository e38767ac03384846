// Keeping the stream key out of texts that carry outside words: the URL an
// operator typed (the key may have been pasted into it) and what a server
// sends back (it may quote the publishing name).
#pragma once

#include <string>
#include <string_view>

namespace qb {

inline constexpr char kRedactedKey[] = "<stream key>";

// `text` with every occurrence of the (trimmed) stream key replaced by
// kRedactedKey.
std::string RedactKey(std::string text, std::string_view stream_key);

}  // namespace qb
