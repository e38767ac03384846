#include "core/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/text_format.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

constexpr char kDefaultSettingsDir[] = "/usr/local/packages/quillbox/localdata";

// Larger files are treated as unreadable: a settings file is a few hundred
// bytes, and reading an absurd one whole would blow the memory ceiling.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

// Decodes the top-level object's members into `out` in document order. A
// member whose value has the wrong type, or is null, changes nothing; so with
// duplicates the last well-typed value wins, whatever the key's letter case.
// Nested values are walked only to be skipped.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit SettingsReader(AppConfig* out) : out_(out) {}

  bool null() override { return Value(); }
  bool boolean(bool v) override {
    if (pending_ == SettingsField::kEnabled) out_->Enabled = v;
    if (pending_ == SettingsField::kYouTubeEnabled) out_->YouTubeEnabled = v;
    return Value();
  }
  bool number_integer(number_integer_t v) override {
    if (pending_ == SettingsField::kSegmentSeconds && v >= std::numeric_limits<int32_t>::min() &&
        v <= std::numeric_limits<int32_t>::max()) {
      out_->SegmentSeconds = static_cast<int32_t>(v);
    }
    return Value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (pending_ == SettingsField::kSegmentSeconds &&
        v <= static_cast<number_unsigned_t>(std::numeric_limits<int32_t>::max())) {
      out_->SegmentSeconds = static_cast<int32_t>(v);
    }
    return Value();
  }
  // A fraction, an exponent or an integer too large for 64 bits: never an int32.
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& v) override {
    if (pending_ == SettingsField::kPresignURL) out_->PresignURL = std::move(v);
    if (pending_ == SettingsField::kYouTubeStreamKey) out_->YouTubeStreamKey = std::move(v);
    if (pending_ == SettingsField::kYouTubeIngestURL) out_->YouTubeIngestURL = std::move(v);
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    pending_ = depth_ == 1 ? matchSettingsField(k) : std::nullopt;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value() {
    pending_.reset();
    return true;
  }
  bool Open() {
    pending_.reset();  // an object or array is never a field's type
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  AppConfig* out_;
  int depth_ = 0;
  std::optional<SettingsField> pending_;
};

// The whole file, or nothing when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* content) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (content->size() + static_cast<size_t>(n) > kMaxSettingsFileBytes) return false;
    content->append(buf, static_cast<size_t>(n));
  }
}

// "<op> <path>: <reason>" for the errno of a failed system call.
Error PathError(const char* op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(errno));
}

// Writes `data` to `path`, created or truncated, owner read/write only (also
// when the file already existed with other permissions), flushed to storage.
Status WriteOwnerOnlyFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return PathError("open", path);
  if (::fchmod(fd.get(), 0600) != 0) return PathError("chmod", path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  // On a camera that loses power at any moment, the rename must never expose
  // a file whose content has not reached storage yet.
  if (::fsync(fd.get()) != 0) return PathError("sync", path);
  if (fd.Reset() != 0) return PathError("close", path);
  return Ok();
}

// Case folding for name matching: ASCII letters, plus the two non-ASCII
// characters whose case folding lands on an ASCII letter (U+017F long s -> s,
// U+212A Kelvin sign -> k). Everything else compares byte for byte.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<SettingsField> matchSettingsField(std::string_view name) {
  static constexpr std::pair<std::string_view, SettingsField> kNames[] = {
      {"enabled", SettingsField::kEnabled},
      {"segment_seconds", SettingsField::kSegmentSeconds},
      {"presign_url", SettingsField::kPresignURL},
      {"youtube_enabled", SettingsField::kYouTubeEnabled},
      {"youtube_stream_key", SettingsField::kYouTubeStreamKey},
      {"youtube_ingest_url", SettingsField::kYouTubeIngestURL},
  };
  for (const auto& [known, field] : kNames) {
    if (name == known) return field;
  }
  const std::string folded = FoldName(name);
  for (const auto& [known, field] : kNames) {
    if (folded == known) return field;
  }
  return std::nullopt;
}

std::string settingsDir() {
  const char* dir = std::getenv("QUILLBOX_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultSettingsDir);
}

std::string settingsPath() { return settingsDir() + "/config.json"; }

std::string settingsTempPath() { return settingsDir() + "/config.json.tmp"; }

AppConfig loadAppConfig() {
  std::string content;
  if (!ReadSmallFile(settingsPath(), &content)) return {};
  AppConfig decoded;
  SettingsReader reader(&decoded);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(content, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  // Not well-formed anywhere: nothing of it is taken.
  return ok ? decoded : AppConfig{};
}

std::string encodeAppConfig(const AppConfig& s) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.BeginObject()
      .Key("enabled").Bool(s.Enabled)
      .Key("segment_seconds").Int(s.SegmentSeconds)
      .Key("presign_url").String(s.PresignURL)
      .Key("youtube_enabled").Bool(s.YouTubeEnabled)
      .Key("youtube_stream_key").String(s.YouTubeStreamKey)
      .Key("youtube_ingest_url").String(s.YouTubeIngestURL)
      .EndObject();
  return w.Take();
}

Status saveAppConfig(const AppConfig& settings) {
  const std::string tmp = settingsTempPath();
  const std::string path = settingsPath();
  if (Status st = WriteOwnerOnlyFile(tmp, encodeAppConfig(settings)); !st.ok()) {
    return Error::Wrap("write: ", st.error());
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Wrap("rename: ", Error("rename " + tmp + " " + path + ": " + ErrnoText(errno)));
  }
  return Ok();
}

}  // namespace qb
