// The camera application package as the camera's installer sees it:
// packaging/make-package.sh run on stand-in programs (bare ELF headers of each
// architecture, which is all `file` and `readelf -h` look at), its tarballs
// listed with tar and its manifest read back.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "core/config.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

constexpr char kEpoch[] = "1700000000";  // 2023-11-14 22:13:20 UTC

enum class Machine { kArmHardFloat, kArmSoftFloat, kAarch64, kAmd64 };

// The ELF header of a little-endian executable for `machine`, nothing after it.
std::string ElfHeader(Machine machine) {
  const bool is64 = machine == Machine::kAarch64 || machine == Machine::kAmd64;
  uint16_t e_machine = 40;  // EM_ARM
  uint32_t e_flags = 0;
  switch (machine) {
    case Machine::kArmHardFloat:
      e_flags = 0x05000400;
      break;  // EABI5, hard-float
    case Machine::kArmSoftFloat:
      e_flags = 0x05000200;
      break;  // EABI5, soft-float
    case Machine::kAarch64:
      e_machine = 183;
      break;
    case Machine::kAmd64:
      e_machine = 62;
      break;
  }
  std::string h =
      "\x7f"
      "ELF";
  auto put = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const int word = is64 ? 8 : 4;
  put(is64 ? 2 : 1, 1);  // EI_CLASS: 32 or 64 bits
  put(1, 1);             // EI_DATA: little-endian
  put(1, 1);             // EI_VERSION
  h.append(9, '\0');     // EI_OSABI, EI_ABIVERSION, padding
  put(2, 2);             // e_type: executable
  put(e_machine, 2);
  put(1, 4);     // e_version
  put(0, word);  // e_entry
  put(0, word);  // e_phoff
  put(0, word);  // e_shoff
  put(e_flags, 4);
  put(is64 ? 64 : 52, 2);  // e_ehsize
  put(is64 ? 56 : 32, 2);  // e_phentsize
  put(0, 2);               // e_phnum
  put(is64 ? 64 : 40, 2);  // e_shentsize
  put(0, 2);               // e_shnum
  put(0, 2);               // e_shstrndx
  return h;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome RunTool(std::vector<std::string> argv,
                std::map<std::string, std::optional<std::string>> env = {}) {
  argv.insert(argv.begin(), "/usr/bin/env");
  ChildProcess child(std::move(argv), std::move(env));
  const std::optional<int> status = child.Wait(120s);
  return {status.value_or(-1000), child.StdoutText(), child.StderrText()};
}

class PackageTest : public ::testing::Test {
 protected:
  std::string Program(const std::string& name, Machine machine) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << ElfHeader(machine);
    return path;
  }

  // make-package.sh with a stand-in strip that leaves the program as it is.
  Outcome Package(const std::string& out_dir, const std::vector<std::string>& pairs) {
    std::vector<std::string> argv = {
        "bash", std::string(QUILLBOX_SOURCE_DIR) + "/packaging/make-package.sh", out_dir};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    return RunTool(argv, {{"QUILLBOX_STRIP", "true"}, {"SOURCE_DATE_EPOCH", kEpoch}});
  }

  static std::string Tarball(const std::string& out_dir, const std::string& arch) {
    return out_dir + "/quillbox_" + QUILLBOX_VERSION + "_" + arch + ".tar.gz";
  }

  TempDir dir_;
};

// The text at `pointer`, or "" when there is none.
std::string Text(const nlohmann::json& j, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}

// The port the program listens on when API_PORT is not set.
std::string DefaultApiPort(const TempDir& data_dir) {
  unsetenv("API_PORT");
  setenv("QUILLBOX_DATA_DIR", data_dir.path().c_str(), 1);
  return LoadConfig().api_port;
}

TEST_F(PackageTest, LaysOutEachArchitectureWithItsOwnManifest) {
  const std::string out = dir_.path() + "/out";
  const Outcome made = Package(out, {"armv7hf=" + Program("arm", Machine::kArmHardFloat),
                                     "aarch64=" + Program("arm64", Machine::kAarch64)});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string port = DefaultApiPort(dir_);

  for (const std::string arch : {"armv7hf", "aarch64"}) {
    SCOPED_TRACE(arch);
    const Outcome listing = RunTool(
        {"tar", "--numeric-owner", "--full-time", "-tvzf", Tarball(out, arch)}, {{"TZ", "UTC"}});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // mode owner size date time name: every entry root's, at the fixed time,
    // the program executable, and no settings file in localdata/.
    std::vector<std::string> entries;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string mode, owner, size, date, time, name;
      fields >> mode >> owner >> size >> date >> time >> name;
      entries.push_back(mode + " " + owner + " " + date + " " + time + " " + name);
    }
    EXPECT_THAT(entries, ElementsAre("-rw-r--r-- 0/0 2023-11-14 22:13:20 LICENSE",
                                     "-rw-r--r-- 0/0 2023-11-14 22:13:20 THIRD-PARTY-NOTICES",
                                     "drwxr-xr-x 0/0 2023-11-14 22:13:20 html/",
                                     "-rw-r--r-- 0/0 2023-11-14 22:13:20 html/index.html",
                                     "drwxr-xr-x 0/0 2023-11-14 22:13:20 localdata/",
                                     "-rw-r--r-- 0/0 2023-11-14 22:13:20 manifest.json",
                                     "-rwxr-xr-x 0/0 2023-11-14 22:13:20 quillbox"));

    const Outcome text = RunTool({"tar", "-xzOf", Tarball(out, arch), "manifest.json"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto manifest = nlohmann::json::parse(text.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(manifest.is_object()) << text.out;
    // reverseProxy needs schema 1.5 or later.
    const std::string schema = Text(manifest, "/schemaVersion");
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(schema.c_str(), "%d.%d", &major, &minor), 2) << schema;
    EXPECT_TRUE(major > 1 || (major == 1 && minor >= 5)) << schema;

    EXPECT_EQ(Text(manifest, "/acapPackageConf/setup/appName"), "quillbox");
    EXPECT_EQ(Text(manifest, "/acapPackageConf/setup/architecture"), arch);
    EXPECT_EQ(Text(manifest, "/acapPackageConf/setup/version"), QUILLBOX_VERSION);
    EXPECT_EQ(Text(manifest, "/acapPackageConf/setup/runMode"), "respawn");

    // The camera serves /local/<appName>/<apiPath>, the base path the
    // program names, and forwards to the address and port it listens on by
    // default (an IPv4 literal: "localhost" may resolve to ::1 first).
    const nlohmann::json::json_pointer proxies("/acapPackageConf/configuration/reverseProxy");
    ASSERT_TRUE(manifest.contains(proxies) && manifest.at(proxies).size() == 1) << text.out;
    EXPECT_EQ(Text(manifest, "/acapPackageConf/configuration/reverseProxy/0/apiPath"), "api");
    EXPECT_EQ(Text(manifest, "/acapPackageConf/configuration/reverseProxy/0/target"),
              "http://127.0.0.1:" + port);
    EXPECT_EQ(Text(manifest, "/acapPackageConf/configuration/reverseProxy/0/access"), "admin");
    // The camera lists the application's settings page from html/ and
    // serves it at /local/quillbox/, next to the API.
    EXPECT_EQ(Text(manifest, "/acapPackageConf/configuration/settingPage"), "index.html");
  }
}

TEST_F(PackageTest, RefusesAProgramBuiltForAnotherMachine) {
  const struct {
    const char* arch;
    Machine machine;
    const char* reason;
  } cases[] = {
      {"armv7hf", Machine::kAarch64, "not a 32-bit ARM EABI5 program"},
      {"armv7hf", Machine::kAmd64, "not a 32-bit ARM EABI5 program"},
      {"armv7hf", Machine::kArmSoftFloat, "not built for the hard-float ABI"},
      {"aarch64", Machine::kArmHardFloat, "not a 64-bit ARM program"},
      {"aarch64", Machine::kAmd64, "not a 64-bit ARM program"},
  };
  const std::string out = dir_.path() + "/out";
  for (const auto& c : cases) {
    const std::string program = Program("wrong", c.machine);
    // A good package from before must not survive a refused program.
    const bool arm32 = c.arch == std::string("armv7hf");
    const std::string right = Program("right", arm32 ? Machine::kArmHardFloat : Machine::kAarch64);
    ASSERT_EQ(Package(out, {std::string(c.arch) + "=" + right}).status, 0);
    SCOPED_TRACE(std::string(c.arch) + " " + c.reason);

    const Outcome made = Package(out, {std::string(c.arch) + "=" + program});
    EXPECT_NE(made.status, 0);
    EXPECT_THAT(made.err, HasSubstr(c.reason));
    EXPECT_FALSE(std::filesystem::exists(Tarball(out, c.arch)));
  }
}

// The notices name every library the real program links (its NEEDED
// entries: the build's own binary links what the camera builds link) and the
// header-only libraries compiled into it, each with its licence text.
TEST_F(PackageTest, NoticesCoverEveryLinkedOrCompiledInComponent) {
  const std::string out = dir_.path() + "/out";
  ASSERT_EQ(Package(out, {"aarch64=" + Program("arm64", Machine::kAarch64)}).status, 0);
  const Outcome notices = RunTool({"tar", "-xzOf", Tarball(out, "aarch64"), "THIRD-PARTY-NOTICES"});
  ASSERT_EQ(notices.status, 0) << notices.err;

  const Outcome dynamic = RunTool({"readelf", "-d", testing::QuillboxBinary()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int linked = 0;
  for (std::sregex_iterator m(dynamic.out.begin(), dynamic.out.end(), needed), end; m != end;
       ++m, ++linked) {
    const std::string lib = (*m)[1];
    // A sanitizer build's runtime is this build's, never a camera package's.
    if (lib.starts_with("libasan.") || lib.starts_with("libubsan.") ||
        lib.starts_with("libtsan.")) {
      continue;
    }
    EXPECT_THAT(notices.out, HasSubstr(lib)) << "linked but not in the notices";
  }
  EXPECT_GT(linked, 3) << dynamic.out;

  // Header-only libraries the program's own sources include.
  const struct {
    const char* include;
    const char* notice;
  } header_only[] = {{"<nlohmann/", "nlohmann/json"}, {"<httplib.h>", "cpp-httplib"}};
  for (const auto& lib : header_only) {
    bool used = false;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::string(QUILLBOX_SOURCE_DIR) + "/src")) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.ends_with("_test.cc") ||
          path.find("/testing/") != std::string::npos) {
        continue;
      }
      std::ifstream in(path);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      used = used || text.find(std::string("#include ") + lib.include) != std::string::npos;
    }
    if (used) {
      EXPECT_THAT(notices.out, HasSubstr(lib.notice)) << "compiled in, not in the notices";
    }
  }
  // Licence texts, not only names: each library's copyright file is in.
  EXPECT_THAT(notices.out, HasSubstr("Upstream-Name: nlohmann-json"));
  EXPECT_THAT(notices.out, HasSubstr("OpenSSL"));
}

TEST_F(PackageTest, AMissingLicenceFailsThePackaging) {
  const std::string copyrights = dir_.path() + "/doc";
  // Every listed package's copyright file but libcurl's.
  for (const std::string pkg :
       {"nlohmann-json3-dev", "libssl3", "libglib2.0-0", "libc6", "libstdc++6", "libgcc-s1"}) {
    std::filesystem::create_directories(copyrights + "/" + pkg);
    std::ofstream(copyrights + "/" + pkg + "/copyright") << "licence of " << pkg << "\n";
  }
  const std::string out = dir_.path() + "/out";
  std::vector<std::string> argv = {"bash",
                                   std::string(QUILLBOX_SOURCE_DIR) + "/packaging/make-package.sh",
                                   out, "aarch64=" + Program("arm64", Machine::kAarch64)};
  const Outcome made = RunTool(argv, {{"QUILLBOX_STRIP", "true"},
                                      {"SOURCE_DATE_EPOCH", kEpoch},
                                      {"QUILLBOX_COPYRIGHT_DIR", copyrights}});
  EXPECT_NE(made.status, 0);
  EXPECT_THAT(made.err, HasSubstr("no licence for libcurl"));
  EXPECT_FALSE(std::filesystem::exists(Tarball(out, "aarch64")));
}

TEST_F(PackageTest, SameProgramGivesTheSameBytesWhereverAndWheneverPacked) {
  const std::string program = Program("arm", Machine::kArmHardFloat);
  ASSERT_EQ(Package(dir_.path() + "/a", {"armv7hf=" + program}).status, 0);
  // The same program with another time stamp and mode, packed elsewhere.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), 0600), 0);
  ASSERT_EQ(Package(dir_.path() + "/elsewhere/b", {"armv7hf=" + program}).status, 0);

  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string first = bytes(Tarball(dir_.path() + "/a", "armv7hf"));
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first == bytes(Tarball(dir_.path() + "/elsewhere/b", "armv7hf")));
}

}  // namespace
}  // namespace qb
