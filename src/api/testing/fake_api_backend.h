// Test double for what the API reads and changes outside itself: settings
// kept in memory, a published configuration rebuilt from them on reload, and
// settable running flags. Counts calls so tests can see what was touched.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_context.h"

namespace qb::testing {

class FakeApiBackend {
 public:
  FakeApiBackend() : config_(std::make_shared<Config>()) {}

  ApiContext Context() {
    ApiContext ctx;
    ctx.status.recording_running = [this] { return recording.load(); };
    ctx.status.live_running = [this] { return live.load(); };
    ctx.current_config = [this] {
      std::lock_guard lock(mu_);
      ++config_reads;
      return config_;
    };
    ctx.load_settings = [this] {
      std::lock_guard lock(mu_);
      ++loads;
      return stored_;
    };
    ctx.save_settings = [this](const AppConfig& s) -> Status {
      std::lock_guard lock(mu_);
      if (save_error) return Error(*save_error);
      ++saves;
      stored_ = s;
      return Ok();
    };
    ctx.reload_config = [this] {
      std::lock_guard lock(mu_);
      ++reloads;
      // Enough of the effective configuration for the views; the real
      // defaults and limits are the configuration module's business.
      auto c = std::make_shared<Config>(*config_);
      c->enabled = stored_.enabled;
      c->segment_seconds = stored_.segment_seconds;
      c->presign_url = stored_.presign_url;
      c->url_source = stored_.presign_url.empty() ? "unset" : "config";
      c->youtube_enabled = stored_.youtube_enabled;
      c->youtube_stream_key = stored_.youtube_stream_key;
      config_ = std::move(c);
    };
    ctx.collect_stats = [] { return JsonTable().SetInt("cores", 2); };
    return ctx;
  }

  void SetConfig(Config c) {
    std::lock_guard lock(mu_);
    config_ = std::make_shared<Config>(std::move(c));
  }
  void SetStored(AppConfig s) {
    std::lock_guard lock(mu_);
    stored_ = std::move(s);
  }
  AppConfig Stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

  std::atomic<bool> recording{false};
  std::atomic<bool> live{false};
  std::optional<std::string> save_error;
  int config_reads = 0;
  int loads = 0;
  int saves = 0;
  int reloads = 0;

 private:
  std::mutex mu_;
  std::shared_ptr<const Config> config_;
  AppConfig stored_;
};

}  // namespace qb::testing
