// The recording's network operations on a Sender: asking the presign service
// for pre-signed object URLs, and PUTting bytes to such a URL. They keep no
// state and may be called from several threads on one Sender. Only status 200
// counts as success; no URL query (the signature) ever reaches an error text
// or a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "recording/presign_messages.h"
#include "recording/sender.h"

namespace qb {

// Largest presign answer read. The recording asks for at most one init, one
// segment and one manifest target per request: three URLs of up to 8 KiB (a
// pre-signed URL with a session token is 1.5 to 3 KiB) and their keys, well
// under 32 KiB, so twice that leaves room for a service's extra members. A
// longer answer is refused unparsed and read no further, so a broken service
// costs neither the memory of its body nor that of a parse. An error answer
// is quoted only up to kPresignErrorQuote.
inline constexpr size_t kMaxPresignAnswer = 64 * 1024;
inline constexpr size_t kPresignErrorQuote = 256;
inline constexpr size_t kUploadErrorQuote = 512;

// POSTs the request body to `presign_url` and decodes the answer; logs
// "recording: signed url ts=<ts> <url>" for each segment target, the URL
// without user information and query (UrlWithoutSecrets).
// Errors: "recording: no presign_url configured" (no request made), the HTTP
// client's error unchanged, "createSignedUrl <status>: <first 256 bytes>" (PeerText),
// "presign answer longer than 64 KiB — not parsed", or the decoder's error
// unchanged.
Result<PresignResponse> RecordingPresign(const Sender& sender, const std::string& presign_url,
                                         int64_t run_start_ms, int64_t init_ts,
                                         std::optional<std::span<const int64_t>> segment_ts);

// PUTs `body` (sent from the caller's memory, not copied) with this
// Content-Type. Limited by progress, not by time: it fails only when the
// upload stalls (the client's low-speed limit), however long it takes, or
// when `cancel` (may be null) is given. Errors: "create put request:
// <cause>" when the URL cannot be made into a request, "s3 put: <cause>" when no response arrives,
// "s3 put <status>: <first 512 bytes of the body>" (PeerText) for any status but 200.
Status PutToS3(const Sender& sender, const std::string& url, std::span<const uint8_t> body,
               std::string_view content_type, const StopSignal* cancel = nullptr);

// PutToS3 with Content-Type "application/json", within the client's total
// time limit.
Status PutManifest(const Sender& sender, const std::string& url, std::string_view body);

}  // namespace qb
