// One reader of settings JSON for both of its sources: the settings file,
// read leniently because a camera must start whatever the file holds, and
// the API's update bodies, read strictly because a client can be told what
// was wrong. Both match member names with MatchSettingsField and take
// members in document order, so the later of two duplicates wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_config.h"
#include "core/error.h"

namespace qb {

enum class SettingsWalkMode {
  // The settings file. The whole text must be one well-formed JSON value. A
  // value other than an object has no members; a member that is null or of
  // the wrong type is left out.
  kLenient,
  // An update body. Only the first JSON value is read (what follows is not
  // looked at) and a leading byte-order mark is refused. The value must be an
  // object or null; a named member must be null or of its field's type, and
  // a null one is reported so that it can reset the field.
  kStrict,
};

// A field's value as the walker found it: null (strict mode only), a flag,
// a whole number within int32 (no fraction or exponent), or a text.
using SettingsValue = std::variant<std::monostate, bool, int32_t, std::string>;

struct SettingsMember {
  SettingsField field;
  SettingsValue value;
};

// The members of `text`'s top-level object that name a setting, in document
// order; nested values are walked only to be skipped. Fails when `text` is
// not well-formed, or in strict mode breaks one of its rules.
Result<std::vector<SettingsMember>> WalkSettingsJson(std::string_view text, SettingsWalkMode mode);

}  // namespace qb
