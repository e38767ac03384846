#include "core/settings_walker.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/settings_table.h"

namespace qb {
namespace {

// Update bodies nested deeper than this are refused, as the JSON readers of
// other systems that talk to us do.
constexpr long kMaxStrictDepth = 10000;

// Receives the parser's events. Returning false stops the parse; `failure_`
// then says why, unless the parser itself found the text malformed.
class SettingsSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SettingsSax(SettingsWalkMode mode, std::vector<SettingsMember>& out)
      : strict_(mode == SettingsWalkMode::kStrict), out_(out) {}

  const std::string& failure() const { return failure_; }

  bool null() override { return Value(std::monostate{}); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t v) override {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return WrongType();
    }
    return Value(static_cast<int32_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int32_t>::max())) return WrongType();
    return Value(static_cast<int32_t>(v));
  }
  // A fraction, an exponent or an integer too large for 64 bits: never an int32.
  bool number_float(number_float_t, const string_t&) override { return WrongType(); }
  bool string(string_t& v) override { return Value(std::move(v)); }
  bool binary(binary_t&) override { return WrongType(); }

  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = MatchSettingsField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Whether the value now arriving is a named top-level member's.
  bool ForField() const { return depth_ == 1 && field_.has_value(); }

  bool Fail(std::string reason) {
    failure_ = std::move(reason);
    return false;
  }

  bool Open(bool object) {
    if (strict_) {
      if (depth_ == 0 && !object) return Fail("not an object");
      if (ForField()) return Fail("a setting holds a container");
      if (depth_ + 1 > kMaxStrictDepth) return Fail("nested too deeply");
    }
    // Whatever the mode, a container is never a field's value.
    if (depth_ == 1) field_.reset();
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  // A scalar that cannot be what a setting holds.
  bool WrongType() {
    if (depth_ == 0) return strict_ ? Fail("not an object") : true;
    if (!ForField()) return true;
    if (strict_) return Fail("a setting of the wrong type");
    field_.reset();
    return true;
  }

  // g++ 12 at -O2 takes the moved-from variant's storage for uninitialised
  // once this is inlined into the SAX callbacks (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  bool Value(SettingsValue v) {
    if (depth_ == 0) {
      // A bare null is an update that changes nothing.
      return !strict_ || std::holds_alternative<std::monostate>(v) ? true : Fail("not an object");
    }
    if (!ForField()) return true;
    const SettingsField field = *field_;
    field_.reset();
    if (std::holds_alternative<std::monostate>(v)) {
      if (strict_) out_.push_back({field, std::move(v)});
      return true;
    }
    if (!Fits(field, v)) return strict_ ? Fail("a setting of the wrong type") : true;
    out_.push_back({field, std::move(v)});
    return true;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  static bool Fits(SettingsField field, const SettingsValue& v) {
    switch (SettingOf(field).type) {
      case SettingType::kFlag:
        return std::holds_alternative<bool>(v);
      case SettingType::kWholeNumber:
        return std::holds_alternative<int32_t>(v);
      case SettingType::kText:
        return std::holds_alternative<std::string>(v);
    }
    return false;
  }

  const bool strict_;
  std::vector<SettingsMember>& out_;
  long depth_ = 0;
  std::optional<SettingsField> field_;
  std::string failure_;
};

}  // namespace

Result<std::vector<SettingsMember>> WalkSettingsJson(std::string_view text, SettingsWalkMode mode) {
  const bool strict = mode == SettingsWalkMode::kStrict;
  // A byte-order mark is not JSON white space, though the parser would skip it.
  if (strict && text.substr(0, 3) == "\xEF\xBB\xBF")
    return Error("invalid character at start of value");
  std::vector<SettingsMember> members;
  SettingsSax sax(mode, members);
  bool ok = false;
  try {
    // Strict reading stops after the first value; lenient reading needs the
    // whole text to be that value.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/!strict, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return Error("settings JSON: out of memory");
  }
  if (!ok) return Error(sax.failure().empty() ? "malformed JSON" : sax.failure());
  return members;
}

}  // namespace qb
