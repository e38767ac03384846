// The upload client record: the presign and upload operations
// (recording/upload_client.h) run on its HTTP client. Built anew with every
// configuration reload and published beside the Config
// (app/published_config.h); never changed afterwards, so any number of tasks
// may use one at once.
#pragma once

#include <chrono>
#include <memory>

#include "core/config.h"
#include "recording/http_client.h"

namespace qb {

// Total time per exchange of the upload client (presign and manifest), and for
// connecting; init and segment uploads are limited by their progress instead
// (HttpClient's LowSpeedLimit: under 8 KiB/s for 15 s fails).
inline constexpr std::chrono::milliseconds kSenderTimeLimit{15000};

struct Sender {
  // The configuration the client was built from. Shared because the published
  // Config outlives any one Sender reader; the operations do not read it.
  std::shared_ptr<const Config> config;
  HttpClient client;
};

// A new Sender holding `config` and a new HTTP client limited to 15 s and to
// 8 KiB/s over 15 s.
std::shared_ptr<const Sender> MakeSender(std::shared_ptr<const Config> config);

}  // namespace qb
