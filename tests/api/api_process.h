// Runs build/quillbox with a private settings folder and API port for the
// API's process tests, and reads its settings file.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace qb::testing {

inline constexpr char kTestMAC[] = "0a1b2c3d4e5f";
// Live push, should a test switch it on, goes nowhere but loopback.
inline constexpr char kTestIngest[] = "rtmp://127.0.0.1:1/live2";

class ApiProcess {
 public:
  // `env` adds to or overrides the test environment; `data_dir` replaces the
  // private settings folder (for one that does not exist, say).
  explicit ApiProcess(std::map<std::string, std::optional<std::string>> env = {},
                      std::optional<std::string> data_dir = std::nullopt, int port = 0);

  int port() const { return port_; }
  ChildProcess& child() { return *child_; }
  std::string settings_path() const { return data_dir_ + "/config.json"; }
  // The settings file's bytes; nullopt when there is none.
  std::optional<std::string> SettingsFile() const;
  // True once "API listening on" has been logged.
  bool listening() const { return listening_; }

 private:
  TempDir dir_;
  std::string data_dir_;
  int port_;
  std::unique_ptr<ChildProcess> child_;
  bool listening_ = false;
};

// The settings file as written for these values (two-blank indent, fixed
// key order, no final line feed). Texts are given already JSON-escaped.
std::string SettingsText(bool enabled, int segment, const std::string& url, bool youtube,
                         const std::string& key, const std::string& ingest);

}  // namespace qb::testing
