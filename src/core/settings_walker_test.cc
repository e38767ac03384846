#include "core/settings_walker.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

// The two modes part ways only where a settings file must still start the
// camera and an update body must be refused; the full reading rules are
// tested through their callers (app_config_test, config_update_test).
TEST(WalkSettingsJsonTest, StrictModeRefusesWhatLenientModeSkips) {
  const struct {
    const char* text;
    size_t lenient_members;  // SIZE_MAX: the walk fails
    size_t strict_members;
  } cases[] = {
      {R"({"enabled": true, "segment_seconds": 5})", 2, 2},
      {R"({"enabled": null})", 0, 1},
      {R"({"enabled": "yes", "presign_url": "u"})", 1, SIZE_MAX},
      {R"({"segment_seconds": 2147483648})", 0, SIZE_MAX},
      {R"({"segment_seconds": 1.0})", 0, SIZE_MAX},
      {R"({"presign_url": ["u"]})", 0, SIZE_MAX},
      {R"([{"enabled": true}])", 0, SIZE_MAX},
      {R"("enabled")", 0, SIZE_MAX},
      {"null", 0, 0},
      {R"({"enabled": true} {)", SIZE_MAX, 1},
      {"\xEF\xBB\xBF{\"enabled\": true}", 1, SIZE_MAX},
      {R"({"enabled": true)", SIZE_MAX, SIZE_MAX},
  };
  for (const auto& c : cases) {
    for (const auto& [mode, want] : {std::pair{SettingsWalkMode::kLenient, c.lenient_members},
                                     std::pair{SettingsWalkMode::kStrict, c.strict_members}}) {
      const Result<std::vector<SettingsMember>> got = WalkSettingsJson(c.text, mode);
      const size_t found = got.ok() ? got->size() : SIZE_MAX;
      EXPECT_EQ(found, want) << c.text
                             << (mode == SettingsWalkMode::kStrict ? " strict" : " lenient");
    }
  }
}

TEST(WalkSettingsJsonTest, StrictModeRefusesDeepNestingOnlyPastItsBound) {
  const auto nested = [](int depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(WalkSettingsJson(nested(10000), SettingsWalkMode::kStrict).ok());
  EXPECT_FALSE(WalkSettingsJson(nested(10001), SettingsWalkMode::kStrict).ok());
  EXPECT_TRUE(WalkSettingsJson(nested(10001), SettingsWalkMode::kLenient).ok());
}

}  // namespace
}  // namespace qb
