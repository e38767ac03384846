// Test support: sets or removes an environment variable for one scope and
// restores its previous state afterwards. Not for tests that run threads
// reading the environment at the same time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qb::testing {

class ScopedEnv {
 public:
  // `value` std::nullopt removes the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qb::testing
