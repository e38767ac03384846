/*
 * Looks up rows of kSettings and reads or writes the AppConfig member that a row points to.
 * SettingOf scans the table in order. EffectiveWholeNumber turns a stored number into the one in
 * effect. IsStored and StoreSetting visit the row's member pointer and branch at compile time on
 * that member's type.
 */
#include "core/settings_table.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace qb {

const SettingDef& SettingOf(SettingsField field) {
  for (const SettingDef& def : kSettings) {
    if (def.field == field) return def;
  }
  // Every field has its row; the table test holds the two together.
  return kSettings.front();
}

int32_t EffectiveWholeNumber(const SettingDef& def, int32_t stored) {
  // With segment_seconds (fallback 30, range 2 to 60), stored 0 gives 30, stored 1 gives 2, and
  // stored 90 gives 60.
  return std::clamp(stored > 0 ? stored : def.fallback, def.min, def.max);
}

bool IsStored(const SettingDef& def, const AppConfig& settings) {
  return std::visit(
      [&settings](auto member) {
        using Held = std::remove_cvref_t<decltype(settings.*member)>;
        if constexpr (std::is_same_v<Held, std::optional<bool>> ||
                      std::is_same_v<Held, std::optional<int32_t>>) {
          // Only optional members can be unset; plain members always count as stored.
          return (settings.*member).has_value();
        } else {
          return true;
        }
      },
      def.stored);
}

void StoreSetting(AppConfig& settings, const SettingDef& def, SettingsValue value) {
  std::visit(
      [&settings, &value](auto member) {
        auto& held = settings.*member;
        using Held = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, bool> || std::is_same_v<Held, std::optional<bool>>) {
          // std::get throws bad_variant_access when `value` holds another alternative, so callers
          // must pass the member's type; assigning to an optional member also makes it set.
          held = std::get<bool>(value);
        } else if constexpr (std::is_same_v<Held, int32_t> ||
                             std::is_same_v<Held, std::optional<int32_t>>) {
          held = std::get<int32_t>(value);
        } else {
          // The text is moved out of the by-value parameter instead of being copied again.
          held = std::move(std::get<std::string>(value));
        }
      },
      def.stored);
}

}  // namespace qb
