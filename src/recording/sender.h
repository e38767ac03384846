// The upload client record: the presign and upload operations
// (recording/upload_client.h) run on its HTTP client. One for the whole
// process (app/published_config.h): configuration reloads keep it, so the
// connections its handle pool holds to the presign service and the store
// stay open across them. Never changed after construction, so any number of
// tasks may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "recording/http_client.h"

namespace qb {

// Total time per exchange of the upload client (presign and manifest), and for
// connecting; init and segment uploads are limited by their progress instead
// (HttpClient's LowSpeedLimit: under 8 KiB/s for 15 s fails).
inline constexpr std::chrono::milliseconds kSenderTimeLimit{15000};

struct Sender {
  HttpClient client;
};

// A new Sender with an HTTP client limited to 15 s and to 8 KiB/s over 15 s.
// `upload_rate`, when given, paces init and segment uploads (HttpClient).
std::shared_ptr<const Sender> MakeSender(std::function<int64_t()> upload_rate = nullptr);

}  // namespace qb
