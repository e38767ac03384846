/*
 * Starts the quillbox child with a test environment: a data folder (a private temp dir unless one
 * is given), a free or given port, a fixed device MAC and ingest URL, and cleared URL and key
 * variables. It then waits up to 20 s for the listening line. SettingsText builds the exact file
 * text that tests compare with.
 */
#include "api_process.h"

#include <fstream>
#include <sstream>

namespace qb::testing {

ApiProcess::ApiProcess(std::map<std::string, std::optional<std::string>> env,
                       std::optional<std::string> data_dir, int port)
    : data_dir_(data_dir.value_or(dir_.path())), port_(port != 0 ? port : FreeTcpPort()) {
  std::map<std::string, std::optional<std::string>> all = {
      {"QUILLBOX_DATA_DIR", data_dir_},    {"API_PORT", std::to_string(port_)},
      {"API_BIND", std::nullopt},          {"DEVICE_MAC", kTestMAC},
      {"PRESIGN_URL", std::nullopt},       {"YOUTUBE_STREAM_KEY", std::nullopt},
      {"YOUTUBE_INGEST_URL", kTestIngest},
  };
  // Entries from env replace the defaults of the same name, nullopt ones included.
  for (auto& [k, v] : env) all[k] = v;
  child_ = std::make_unique<ChildProcess>(QuillboxCommand(), all);
  listening_ = child_->WaitForLine("API listening on", std::chrono::seconds(20)).has_value();
}

std::optional<std::string> ApiProcess::SettingsFile() const {
  std::ifstream in(settings_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SettingsText(bool enabled, int segment, const std::string& url, bool youtube,
                         const std::string& key, const std::string& ingest) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\n") + "  \"enabled\": " + b(enabled) + ",\n" +
         "  \"segment_seconds\": " + std::to_string(segment) + ",\n" + "  \"presign_url\": \"" +
         url + "\",\n" + "  \"youtube_enabled\": " + b(youtube) + ",\n" +
         "  \"youtube_stream_key\": \"" + key + "\",\n" + "  \"youtube_ingest_url\": \"" + ingest +
         "\"\n" + "}";
}

}  // namespace qb::testing
