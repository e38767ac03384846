/*
 * Replaces each occurrence of the trimmed stream key in a text with kRedactedKey, scanning left to
 * right.
 */
#include "live/redact_key.h"

#include "core/unicode_space.h"

namespace qb {

std::string RedactKey(std::string text, std::string_view stream_key) {
  const std::string_view key = TrimUnicodeSpace(stream_key);
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), kRedactedKey);
    // Resuming after the placeholder stops a key found inside kRedactedKey from matching again.
    at += std::string_view(kRedactedKey).size();
  }
  return text;
}

}  // namespace qb
