/*
 * Sends one HTTP request per Fetch call through a libcurl easy handle and gathers status, body,
 * headers and error text into a CurlAnswer. Fetch points two callbacks at the answer: OnBody
 * appends body chunks, and OnHeader splits header lines into a lower-cased name and a trimmed
 * value. Get and Send build a loopback URL from the port and query, then delegate to Fetch. The
 * handle and header list sit in unique_ptrs with deleters, so both are freed on every return path.
 */
#include "curl_client.h"

#include <curl/curl.h>

#include <memory>

namespace qb::testing {
namespace {

// libcurl's global set-up is not thread-safe; do it before any test thread.
[[maybe_unused]] const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may call this several times per response. Returning size * n tells libcurl that every
// byte was taken; any other count would abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<CurlAnswer*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* answer = static_cast<CurlAnswer*>(user);
  std::string line(data, size * n);
  // Each status line begins a new response, so only the headers of the last response are kept.
  if (line.starts_with("HTTP/")) answer->headers.clear();  // a 100 Continue came first
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Lower-casing lets Header match names whatever case the server used. The unsigned char cast
    // keeps tolower defined for bytes above 127.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    answer->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

// This is a linear scan that returns the first match, so a repeated header yields only its first
// value.
std::optional<std::string> CurlAnswer::Header(const std::string& lower_name) const {
  for (const auto& [n, v] : headers) {
    if (n == lower_name) return v;
  }
  return std::nullopt;
}

CurlAnswer Fetch(const CurlRequest& request) {
  CurlAnswer answer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // An empty "Expect:" stops libcurl from adding Expect: 100-continue to requests with a body.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  // This keeps libcurl's time-out handling from using signals, which matters when several test
  // threads make requests.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, request.timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    // libcurl keeps this pointer and does not copy the data. That works because request outlives
    // curl_easy_perform. The explicit size lets bodies with zero bytes go out whole.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  }
  // NOBODY keeps libcurl from waiting for a HEAD body. Setting POSTFIELDS turns a request into a
  // POST, so a GET with a body needs CUSTOMREQUEST to stay a GET.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
  // The status is read even after a failure; libcurl reports 0 when no response arrived.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

CurlAnswer Get(int port, const std::string& query) {
  return Send(port, "GET", query, std::nullopt);
}

CurlAnswer Send(int port, const std::string& method, const std::string& query,
                const std::optional<std::string>& body) {
  CurlRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/local/quillbox/api" +
          (query.empty() ? "" : "?" + query);
  r.body = body;
  return Fetch(r);
}

}  // namespace qb::testing
