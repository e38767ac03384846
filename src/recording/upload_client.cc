/*
 * Carries out the recording's HTTP calls on a Sender's client: RecordingPresign POSTs an encoded
 * presign request and decodes a 200 answer, while PutToS3 and PutManifest both go through one
 * local Put that checks the URL with libcurl's URL parser before sending a PUT. Each call builds
 * one HttpRequest, sends it once, and turns transport failures, non-200 statuses and over-long
 * answers into error texts; nothing is retried here and nothing is kept between calls.
 */
#include "recording/upload_client.h"

#include <curl/curl.h>

#include <memory>

#include "core/log_buffer.h"
#include "core/text_format.h"
#include "core/url_display.h"
#include "recording/http_client.h"

namespace qb {
namespace {

// A view over the string's own bytes; it is valid only while that string lives, which holds here
// because every body outlives the Send that uses it.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Whether `url` can be made into a request at all (scheme, host, escapes).
// The cause names what is wrong, never the URL itself.
Status CheckRequestURL(const std::string& url) {
  // The handle is freed by the deleter on every return path.
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return Error("out of memory");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  // Only libcurl's description of the problem is returned, never the URL itself.
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return Ok();
}

}  // namespace

Result<PresignResponse> RecordingPresign(const Sender& sender, const std::string& presign_url,
                                         int64_t run_start_ms, int64_t init_ts,
                                         std::optional<std::span<const int64_t>> segment_ts) {
  if (presign_url.empty()) return Error("recording: no presign_url configured");
  // With no segment times the body asks for an init target; with them, for those segments.
  const std::string body = EncodePresignRequest(init_ts, run_start_ms, segment_ts);

  HttpRequest req;
  req.method = "POST";
  req.url = presign_url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = AsBytes(body);
  req.max_response_body = kMaxPresignAnswer;
  req.max_error_body = kPresignErrorQuote;
  req.stop_at_max_body = true;
  auto resp = sender.client.Send(req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return Error("createSignedUrl " + std::to_string(resp->status) + ": " + PeerText(resp->body));
  }
  // A body cut at kMaxPresignAnswer is refused before decoding: 64 * 1024 / 1024 gives "64 KiB" in
  // the text.
  if (resp->body_cut) {
    return Error("presign answer longer than " + std::to_string(kMaxPresignAnswer / 1024) +
                 " KiB — not parsed");
  }
  auto decoded = DecodePresignResponse(resp->body);
  if (!decoded) return decoded.error();
  for (const PresignSegment& seg : decoded->segments) {
    // Each URL is logged without its secrets, one line per segment target.
    Log("recording: signed url ts=" + std::to_string(seg.ts) + " " + UrlWithoutSecrets(seg.url));
  }
  return decoded;
}

namespace {

Status Put(const Sender& sender, const std::string& url, std::span<const uint8_t> body,
           std::string_view content_type, bool limit_by_progress, const StopSignal* cancel) {
  // A URL libcurl cannot parse fails here, before any request is built or sent.
  if (auto st = CheckRequestURL(url); !st) return Error::Wrap("create put request: ", st.error());
  HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers = {{"Content-Type", std::string(content_type)}};
  req.body = body;
  req.max_response_body = kUploadErrorQuote;
  req.max_error_body = kUploadErrorQuote;
  // Uploads are limited by progress, so a slow but moving upload may run as long as it needs;
  // PutManifest passes false and keeps the client's total time limit.
  req.limit_by_progress = limit_by_progress;
  req.cancel = cancel;
  auto resp = sender.client.Send(req);
  if (!resp) return Error::Wrap("s3 put: ", resp.error());
  if (resp->status != 200) {
    return Error("s3 put " + std::to_string(resp->status) + ": " + PeerText(resp->body));
  }
  return Ok();
}

}  // namespace

Status PutToS3(const Sender& sender, const std::string& url, std::span<const uint8_t> body,
               std::string_view content_type, const StopSignal* cancel) {
  return Put(sender, url, body, content_type, true, cancel);
}

Status PutManifest(const Sender& sender, const std::string& url, std::string_view body) {
  // The manifest text is sent as raw bytes from the caller's string, with no cancel signal.
  return Put(sender, url, AsBytes(body), "application/json", false, nullptr);
}

}  // namespace qb
