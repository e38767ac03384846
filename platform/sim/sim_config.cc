/*
 * Builds the simulator's Config from VDO_SIM_* environment variables. A variable that is unset or
 * empty keeps the default silently; one that does not parse or is out of range keeps the default
 * and prints a warning to standard error. SetConfig can pin a Config under config_mu, and
 * CurrentConfig returns that in place of the environment.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vdo/vdo_sim_config.h"

namespace vdosim {
namespace {

std::mutex config_mu;
std::optional<Config> config_override;  // guarded by config_mu

// Reads a non-negative integer variable into `out`; keeps `out` and warns when
// the text is not a number in [min, max].
void ReadCount(const char* name, uint32_t min, uint32_t max, uint32_t* out) {
  const char* text = std::getenv(name);
  // An empty value is treated like an unset one, so setting a variable to nothing keeps the
  // default.
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // errno catches overflow, and *end rejects trailing text such as "25fps" as well as text with no
  // digits. The explicit '-' check is there because strtoull would otherwise accept "-1" by
  // negating it. For example, VDO_SIM_FPS=0 is below the minimum of 1, so fps keeps its value.
  if (errno != 0 || *end != '\0' || *text == '-' || v < min || v > max) {
    std::fprintf(stderr, "vdo-sim: ignoring %s=%s (want %u..%u)\n", name, text, min, max);
    return;
  }
  *out = static_cast<uint32_t>(v);
}

// Reads "<from>-<until>" (milliseconds, from <= until) into `from` and
// `until`; keeps them and warns otherwise.
void ReadWindow(const char* name, uint32_t* from, uint32_t* until) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  errno = 0;
  const unsigned long long a = std::strtoull(text, &end, 10);
  // Example: "1000-3000" gives a = 1000 and end at the '-'. end != text requires digits before the
  // dash.
  bool ok = errno == 0 && end != text && *text != '-' && *end == '-';
  unsigned long long b = 0;
  if (ok) {
    const char* second = end + 1;
    b = std::strtoull(second, &end, 10);
    // a is not range-checked on its own: a <= b <= UINT32_MAX already makes both values fit in 32
    // bits.
    ok = errno == 0 && end != second && *second != '-' && *end == '\0' && a <= b && b <= UINT32_MAX;
  }
  if (!ok) {
    std::fprintf(stderr, "vdo-sim: ignoring %s=%s (want <from ms>-<until ms>)\n", name, text);
    return;
  }
  *from = static_cast<uint32_t>(a);
  *until = static_cast<uint32_t>(b);
}

// Only 0 or 1 is accepted. Because the count starts from the current flag, a bad value leaves the
// default unchanged.
void ReadFlag(const char* name, bool* out) {
  uint32_t v = *out ? 1 : 0;
  ReadCount(name, 0, 1, &v);
  *out = v != 0;
}

}  // namespace

Config ConfigFromEnvironment() {
  Config c;
  if (const char* path = std::getenv("VDO_SIM_H264")) c.h264_path = path;
  ReadCount("VDO_SIM_FPS", 1, 1000, &c.fps);
  ReadFlag("VDO_SIM_REALTIME", &c.realtime);
  ReadCount("VDO_SIM_SPEED", 1, 100'000, &c.speed);
  ReadCount("VDO_SIM_TICK_MS", 0, 1000, &c.tick_ms);
  ReadCount("VDO_SIM_BUFFERS", 1, 1024, &c.buffers);
  // Only the exact words "error" and "noerror" are recognised; anything else keeps the default.
  if (const char* mode = std::getenv("VDO_SIM_FAIL_NEW"); mode != nullptr && *mode != '\0') {
    const std::string m = mode;
    if (m == "error") {
      c.fail_new = FailNew::kWithError;
    } else if (m == "noerror") {
      c.fail_new = FailNew::kWithoutError;
    } else {
      std::fprintf(stderr, "vdo-sim: ignoring VDO_SIM_FAIL_NEW=%s (want error or noerror)\n", mode);
    }
  }
  ReadFlag("VDO_SIM_FAIL_START", &c.fail_start);
  // 2^30 caps the "every nth" and count knobs.
  constexpr uint32_t kMaxCount = 1u << 30;
  ReadCount("VDO_SIM_FAIL_GET_BUFFER", 0, kMaxCount, &c.fail_get_buffer);
  ReadWindow("VDO_SIM_FAIL_GET_BUFFER_MS", &c.fail_get_buffer_from_ms, &c.fail_get_buffer_until_ms);
  ReadCount("VDO_SIM_EMPTY_EVERY", 0, kMaxCount, &c.empty_every);
  ReadCount("VDO_SIM_ZERO_SIZE_EVERY", 0, kMaxCount, &c.zero_size_every);
  ReadCount("VDO_SIM_UNMAPPABLE_EVERY", 0, kMaxCount, &c.unmappable_every);
  ReadFlag("VDO_SIM_FAIL_BUFFER_UNREF", &c.fail_buffer_unref);
  // Reports can be spaced up to one day (86,400 s) apart.
  ReadCount("VDO_SIM_REPORT_EVERY", 0, 86'400, &c.report_every_s);
  ReadCount("VDO_SIM_FRAMES", 0, kMaxCount, &c.frames);
  return c;
}

// Passing std::nullopt clears the override, and later streams read the environment again.
void SetConfig(std::optional<Config> config) {
  std::lock_guard lock(config_mu);
  config_override = std::move(config);
}

// The configuration a new stream takes.
Config CurrentConfig() {
  {
    std::lock_guard lock(config_mu);
    // The override is copied while the lock is held; the environment is read after the lock is
    // released.
    if (config_override) return *config_override;
  }
  return ConfigFromEnvironment();
}

const char* DefaultClipPath() { return VDO_SIM_DEFAULT_CLIP; }

}  // namespace vdosim
