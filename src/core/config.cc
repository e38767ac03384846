/*
 * Builds the effective Config by walking the table of setting definitions. Each definition pairs a
 * member of the stored AppConfig with a member of Config, and a visit picks the conversion from
 * the two members' types. After the table come the URL's source and the device MAC, and then the
 * finished record is logged as one line. The API port comes only from the environment, and a value
 * from the settings file wins over the environment wherever both apply.
 */
#include "core/config.h"

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/app_config.h"
#include "core/log_buffer.h"
#include "core/net_interfaces.h"
#include "core/settings_table.h"

namespace qb {

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so setting a variable to "" gives the fallback rather than
  // empty text.
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::string RealMac() { return FirstMac(ListNetInterfaces()); }

std::string ConfigLogLine(const Config& c) {
  // Neither the presign URL nor the stream key is ever logged: only whether set.
  std::string line = "config: mac=";
  line.append(c.device_mac)
      .append(" (display) enabled=")
      .append(c.enabled ? "true" : "false")
      .append(" segment=")
      .append(std::to_string(c.segment_seconds))
      .append("s urls=")
      .append(c.presign_url.empty() ? "unset" : "set")
      .append("(")
      .append(c.url_source)
      .append(") youtube=")
      .append(c.youtube_enabled ? "true" : "false")
      .append("(key=")
      .append(c.youtube_stream_key.empty() ? "unset" : "set")
      .append(")");
  // The spool part is appended only when the settings file named a spool setting, so every other
  // line keeps its usual form.
  if (c.spool_set) {
    line.append(" spool=")
        .append(c.spool_enabled ? "true" : "false")
        .append("(max=")
        .append(std::to_string(c.spool_max_mb))
        .append("MB)");
  }
  return line;
}

Config LoadConfig() {
  Config c;
  c.api_port = GetEnv("API_PORT", "55001");
  const AppConfig s = LoadAppConfig();
  for (const SettingDef& def : kSettings) {
    // def.stored and def.effective are variants of member pointers, so the lambda is instantiated
    // for every pairing of their alternatives. Only the pairings matched by the if constexpr chain
    // assign anything; any other pairing compiles to an empty body and leaves the Config field at
    // its default.
    std::visit(
        [&](auto stored, auto effective) {
          const auto& from = s.*stored;
          auto& to = c.*effective;
          using From = std::remove_cvref_t<decltype(from)>;
          using To = std::remove_cvref_t<decltype(to)>;
          if constexpr (std::is_same_v<To, bool> && std::is_same_v<From, bool>) {
            to = from;
          } else if constexpr (std::is_same_v<To, bool> &&
                               std::is_same_v<From, std::optional<bool>>) {
            // A boolean missing from the settings file reads as false.
            to = from.value_or(false);
          } else if constexpr (std::is_same_v<To, int> && std::is_same_v<From, int32_t>) {
            // EffectiveWholeNumber applies the definition's defaulting and clamping; for the
            // segment length the tests show 0 becoming 30, 1 becoming 2 and 61 becoming 60.
            to = EffectiveWholeNumber(def, from);
          } else if constexpr (std::is_same_v<To, int> &&
                               std::is_same_v<From, std::optional<int32_t>>) {
            // An absent number is passed as 0, which the defaulting then replaces, as it would a
            // stored 0.
            to = EffectiveWholeNumber(def, from.value_or(0));
          } else if constexpr (std::is_same_v<To, std::string> &&
                               std::is_same_v<From, std::string>) {
            // The settings file wins over the environment, which wins over
            // the default.
            to = !from.empty() ? from
                 : def.env.empty()
                     ? std::string(def.fallback_text)
                     : GetEnv(std::string(def.env).c_str(), std::string(def.fallback_text));
          }
        },
        def.stored, def.effective);
    // Only definitions marked once_set can set spool_set, and then only when the file actually
    // stores that setting.
    if (def.once_set && IsStored(def, s)) c.spool_set = true;
  }
  // A non-empty URL that did not come from the file is reported as "env". The check reads the
  // stored value first because the effective one cannot tell the two sources apart.
  c.url_source = !s.presign_url.empty() ? "config" : !c.presign_url.empty() ? "env" : "unset";
  // DEVICE_MAC is used verbatim: no lower-casing, separators kept.
  c.device_mac = GetEnv("DEVICE_MAC", "");
  // Discovery runs only when DEVICE_MAC is unset or empty, and it may also give empty text.
  if (c.device_mac.empty()) c.device_mac = RealMac();

  // The log comes last so that the line shows the finished record, including url_source and
  // device_mac.
  Log(ConfigLogLine(c));
  return c;
}

}  // namespace qb
