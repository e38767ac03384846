#include "core/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_writer.h"
#include "core/settings_table.h"
#include "core/settings_walker.h"
#include "core/text_format.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

constexpr char kDefaultSettingsDir[] = "/usr/local/packages/quillbox/localdata";

// Larger files are treated as unreadable: a settings file is a few hundred
// bytes, and reading an absurd one whole would blow the memory ceiling.
constexpr size_t kMaxSettingsFileBytes = 1 << 20;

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

// Makes a rename in `dir` survive a power cut: until the directory itself
// reaches storage, the old entry can come back.
Status SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", dir);
  if (::fsync(fd.get()) != 0) return PathError("sync", dir);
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

std::optional<SettingsField> MatchSettingsField(std::string_view name) {
  for (const SettingDef& def : kSettings) {
    if (name == def.key) return def.field;
  }
  const std::string folded = FoldName(name);
  for (const SettingDef& def : kSettings) {
    if (folded == def.key) return def.field;
  }
  return std::nullopt;
}

std::string SettingsDir() {
  const char* dir = std::getenv("QUILLBOX_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultSettingsDir);
}

std::string SettingsPath() { return SettingsDir() + "/config.json"; }

std::string SettingsTempPath() { return SettingsDir() + "/config.json.tmp"; }

AppConfig LoadAppConfig() {
  std::string content;
  if (!ReadSmallFile(SettingsPath(), &content)) return {};
  Result<std::vector<SettingsMember>> members =
      WalkSettingsJson(content, SettingsWalkMode::kLenient);
  // Not well-formed anywhere: nothing of it is taken.
  if (!members.ok()) return {};
  AppConfig decoded;
  for (SettingsMember& m : *members) StoreSetting(decoded, SettingOf(m.field), std::move(m.value));
  return decoded;
}

std::string EncodeAppConfig(const AppConfig& s) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.BeginObject();
  for (const SettingDef& def : kSettings) {
    if (!IsStored(def, s)) continue;
    w.Key(def.key);
    std::visit(
        [&w, &s](auto member) {
          const auto& held = s.*member;
          using Held = std::remove_cvref_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, bool>) {
            w.Bool(held);
          } else if constexpr (std::is_same_v<Held, std::optional<bool>>) {
            w.Bool(*held);
          } else if constexpr (std::is_same_v<Held, int32_t>) {
            w.Int(held);
          } else if constexpr (std::is_same_v<Held, std::optional<int32_t>>) {
            w.Int(*held);
          } else {
            w.String(held);
          }
        },
        def.stored);
  }
  w.EndObject();
  return w.Take();
}

Status SaveAppConfig(const AppConfig& settings) {
  const std::string tmp = SettingsTempPath();
  const std::string path = SettingsPath();
  if (Status st = WriteOwnerOnlyFile(tmp, EncodeAppConfig(settings)); !st.ok()) {
    return Error::Wrap("write: ", st.error());
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::Wrap("rename: ", Error("rename " + tmp + " " + path + ": " + ErrnoText(errno)));
  }
  if (Status st = SyncDirectory(SettingsDir()); !st) return Error::Wrap("rename: ", st.error());
  return Ok();
}

}  // namespace qb
