#include "api/config_update.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/status_views.h"
#include "api/text_scan.h"
#include "core/app_config.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

// Follows the bytes of a body only far enough to tell when its first JSON
// value has ended, so that reading can stop there. It does not validate:
// whatever it hands on is judged by the decoder.
class ValueEndScanner {
 public:
  // Feeds the next bytes; true once the first value is complete.
  bool Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (Step(c)) return true;
    }
    return false;
  }

 private:
  bool Step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        return depth_ == 0;
      }
      return false;
    }
    if (in_scalar_) {
      // A bare literal or number ends at the first byte that cannot belong to it.
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
      return !part;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        return false;
      case '"':
        in_string_ = true;
        return false;
      case '{': case '[':
        ++depth_;
        return false;
      case '}': case ']':
        return --depth_ <= 0;
      default:
        if (depth_ == 0) in_scalar_ = true;
        return false;
    }
  }

  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_scalar_ = false;
};

// Nesting deeper than this is refused, as the JSON readers of other systems
// that talk to us do.
constexpr long kMaxDepth = 10000;

// Receives the parser's events and fills a ConfigUpdate. Members are taken in
// document order, so a later occurrence of a name (in any letter case) wins,
// and null resets a member to absent. Returning false stops the parse.
class UpdateReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit UpdateReader(ConfigUpdate& out) : out_(out) {}

  bool null() override { return Value(Kind::kNull); }
  bool boolean(bool v) override {
    bool_ = v;
    return Value(Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    int_ok_ = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    int_ = static_cast<int32_t>(int_ok_ ? v : 0);
    return Value(Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    int_ok_ = v <= static_cast<number_unsigned_t>(std::numeric_limits<int32_t>::max());
    int_ = static_cast<int32_t>(int_ok_ ? v : 0);
    return Value(Kind::kInteger);
  }
  bool number_float(number_float_t, const string_t&) override { return Value(Kind::kOther); }
  bool string(string_t& v) override {
    string_ = std::move(v);
    return Value(Kind::kString);
  }
  bool binary(binary_t&) override { return Value(Kind::kOther); }

  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) member_ = matchSettingsField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNull, kBool, kInteger, kString, kOther };

  bool Open(bool object) {
    if (depth_ == 0 && !object) return false;        // the body must be an object
    if (depth_ == 1 && member_) return false;        // a known member holds no container
    if (++depth_ > kMaxDepth) return false;
    return true;
  }

  bool Value(Kind kind) {
    if (depth_ == 0) return kind == Kind::kNull;  // a bare null changes nothing
    if (depth_ != 1 || !member_) return true;     // inside unknown members: ignored
    const SettingsField m = *member_;
    if (kind == Kind::kNull) {
      Reset(m);
      return true;
    }
    switch (m) {
      case SettingsField::kEnabled:
      case SettingsField::kYouTubeEnabled:
        if (kind != Kind::kBool) return false;
        (m == SettingsField::kEnabled ? out_.enabled : out_.youtube_enabled) = bool_;
        return true;
      case SettingsField::kSegmentSeconds:
        if (kind != Kind::kInteger || !int_ok_) return false;
        out_.segment_seconds = int_;
        return true;
      case SettingsField::kPresignURL:
      case SettingsField::kYouTubeStreamKey:
      case SettingsField::kYouTubeIngestURL:
        if (kind != Kind::kString) return false;
        TextMember(m) = std::move(string_);
        return true;
    }
    return false;
  }

  std::optional<std::string>& TextMember(SettingsField m) {
    return m == SettingsField::kPresignURL ? out_.presign_url
           : m == SettingsField::kYouTubeStreamKey ? out_.youtube_stream_key
                                     : out_.youtube_ingest_url;
  }

  void Reset(SettingsField m) {
    switch (m) {
      case SettingsField::kEnabled: out_.enabled.reset(); break;
      case SettingsField::kSegmentSeconds: out_.segment_seconds.reset(); break;
      case SettingsField::kYouTubeEnabled: out_.youtube_enabled.reset(); break;
      default: TextMember(m).reset(); break;
    }
  }

  ConfigUpdate& out_;
  long depth_ = 0;
  std::optional<SettingsField> member_;
  bool bool_ = false;
  int32_t int_ = 0;
  bool int_ok_ = false;
  std::string string_;
};

// Serialises updates from reading the settings file to publishing the new
// configuration, so that no update's change is lost and the one temporary
// file is never written twice at once.
std::mutex& UpdateMutex() {
  static std::mutex mu;
  return mu;
}

void AnswerPlainError(ApiResponse& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<std::string> readFirstJsonValue(BodySource& body, size_t limit) {
  std::string held;
  ValueEndScanner scanner;
  char chunk[4096];
  while (held.size() < limit) {
    const size_t want = std::min(sizeof chunk, limit - held.size());
    Result<size_t> n = body.Read(chunk, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    held.append(chunk, *n);
    if (scanner.Feed(std::string_view(chunk, *n))) break;
  }
  return held;
}

Result<ConfigUpdate> decodeConfigUpdate(std::string_view text) {
  // A byte-order mark is not JSON white space; the parser would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("invalid character at start of value");
  ConfigUpdate update;
  UpdateReader reader(update);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Error("bad json");
  return update;
}

void applyConfigUpdate(const ConfigUpdate& update, AppConfig& settings) {
  if (update.enabled) settings.Enabled = *update.enabled;
  if (update.segment_seconds) settings.SegmentSeconds = *update.segment_seconds;
  if (update.presign_url) settings.PresignURL = TrimUnicodeSpace(*update.presign_url);
  if (update.youtube_enabled) settings.YouTubeEnabled = *update.youtube_enabled;
  if (update.youtube_stream_key) {
    settings.YouTubeStreamKey = TrimUnicodeSpace(*update.youtube_stream_key);
  }
  if (update.youtube_ingest_url) {
    settings.YouTubeIngestURL = TrimUnicodeSpace(*update.youtube_ingest_url);
  }
}

void handleConfig(const ApiRequest& req, ApiResponse& res, const ApiContext& ctx) {
  if (req.method == "POST") {
    Result<std::string> text = readFirstJsonValue(*req.body);
    Result<ConfigUpdate> update =
        text.ok() ? decodeConfigUpdate(*text) : Result<ConfigUpdate>(text.error());
    if (!update.ok()) {
      AnswerPlainError(res, 400, "bad json");
      return;
    }
    std::lock_guard lock(UpdateMutex());
    AppConfig settings = ctx.load_settings();
    applyConfigUpdate(*update, settings);
    if (Status saved = ctx.save_settings(settings); !saved.ok()) {
      AnswerPlainError(res, 500, saved.error().message());
      return;
    }
    Log(std::string("API config: enabled=") + BoolText(settings.Enabled) +
        " segment=" + std::to_string(settings.SegmentSeconds) +
        " presign_set=" + BoolText(!settings.PresignURL.empty()) +
        " youtube=" + BoolText(settings.YouTubeEnabled) +
        " key_set=" + BoolText(!settings.YouTubeStreamKey.empty()));
    ctx.reload_config();
  }
  res.status = 200;
  res.body = configJSON(ctx).Encode();
  res.body.push_back('\n');
}

}  // namespace qb
