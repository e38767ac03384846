/*
 * Tests the on-disk spool that holds recording segments: file naming and its sort order, drain
 * order across runs, the size limit and a full disk, cleanup of unfinished or damaged files on
 * open, and the log lines it writes. Each test opens a Spool in a fresh temporary directory
 * through SpoolTest::Open, which gives it the fixture's now_ms_ as its clock and, where a test
 * needs one, a write function that replaces the plain file write. LogSince writes a marker to the
 * process log and later returns only the lines after it, so a test checks just what its own steps
 * logged. Seg, Bytes and FileBytes build the metadata, payloads and expected file sizes that the
 * assertions compare against.
 */
#include "recording/spool.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/log_buffer.h"
#include "scoped_env.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Two run starts 100'000 ms apart, so every segment of run A used below sorts before run B's.
constexpr int64_t kRunA = 1'765'880'400'000;
constexpr int64_t kRunB = 1'765'880'500'000;

// The log lines written since the marker, without their stamps.
class LogSince {
 public:
  // The counter makes each marker unique, so a LogSince never matches the marker of an earlier one
  // still in the log.
  LogSince() : marker_("spool test marker " + std::to_string(++marker_count)) { Log(marker_); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    bool after = false;
    // Only the latest 2000 lines are searched; if the marker has scrolled out of them, the result
    // is empty.
    for (const std::string& line : ProcessLog().GetLog(2000)) {
      // Drops the 24-character stamp in front of each message.
      const std::string text = line.substr(24);
      if (after) out.push_back(text);
      // The marker is tested after the push, so the marker line itself is never returned.
      if (text == marker_) after = true;
    }
    return out;
  }

 private:
  static inline int marker_count = 0;
  std::string marker_;
};

// Init segments take the run start as their timestamp whatever `ts` says, so Seg(kRunB, 0,
// SpoolKind::kInit) is keyed {kRunB, kRunB, kInit}.
SpoolFileMeta Seg(int64_t run, int64_t ts, SpoolKind kind = SpoolKind::kMedia) {
  return {kind, run, kind == SpoolKind::kInit ? run : ts, 10, "0a1b2c3d4e5f"};
}

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0x5A) { return std::vector<uint8_t>(n, fill); }

// The size of a spool file with the device id above and `payload` bytes.
int64_t FileBytes(size_t payload) { return static_cast<int64_t>(36 + 12 + 4 + payload); }

// Keys come back in the order Entries() lists them, which the tests treat as drain order.
std::vector<SpoolKey> Keys(const Spool& spool) {
  std::vector<SpoolKey> keys;
  for (const auto& e : spool.Entries()) keys.push_back(e.key);
  return keys;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open(int64_t max_bytes = int64_t{64} << 20,
                              Spool::WriteFileFn write = nullptr) {
    // The clock lambda reads now_ms_ on each call, so a test moves the spool's time by changing
    // now_ms_ between calls.
    return Spool::Open({dir_.path() + "/spool", max_bytes, [this] { return now_ms_; }, write});
  }
  std::string Path(const SpoolKey& key) { return dir_.path() + "/spool/" + SpoolFileName(key); }

  testing::TempDir dir_;
  int64_t now_ms_ = kRunA;
};

// Each ScopedEnv overrides the ones before it: unset and empty both fall back to the built-in
// directory, and only a non-empty value is used.
TEST_F(SpoolTest, TheDirectoryComesFromTheEnvironment) {
  testing::ScopedEnv unset("QUILLBOX_SPOOL_DIR", std::nullopt);
  EXPECT_EQ(SpoolDir(), "/var/spool/storage/SD_DISK/quillbox");
  testing::ScopedEnv empty("QUILLBOX_SPOOL_DIR", "");
  EXPECT_EQ(SpoolDir(), "/var/spool/storage/SD_DISK/quillbox");
  testing::ScopedEnv set("QUILLBOX_SPOOL_DIR", "/tmp/x");
  EXPECT_EQ(SpoolDir(), "/tmp/x");
}

TEST_F(SpoolTest, FileNamesSortInDrainOrderAndParseBack) {
  const SpoolKey keys[] = {
      {kRunA, kRunA, SpoolKind::kInit},
      {kRunA, kRunA, SpoolKind::kMedia},
      {kRunA + 10'000, kRunA, SpoolKind::kMedia},
      {kRunB, kRunB, SpoolKind::kInit},
  };
  // Both numbers are zero-padded to 16 digits, so string order matches numeric order; the kind
  // letter 'i' sorts before 'm', which puts an init ahead of a media segment with the same
  // numbers.
  EXPECT_EQ(SpoolFileName(keys[0]), "0001765880400000-0001765880400000-i.seg");
  for (size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(ParseSpoolFileName(SpoolFileName(keys[i])), keys[i]) << i;
    if (i > 0) {
      EXPECT_LT(SpoolFileName(keys[i - 1]), SpoolFileName(keys[i])) << i;
    }
  }
  // Rejected shapes: empty, other file types, a non-digit, an unknown kind letter, a .tmp suffix,
  // the wrong separator, and fields of 15 and 17 digits.
  for (const char* other :
       {"", "run-0001765880400000.state", "x001765880400000-0001765880400000-m.seg",
        "0001765880400000-0001765880400000-x.seg", "0001765880400000-0001765880400000-m.seg.tmp",
        "0001765880400000_0001765880400000-m.seg", "001765880400000-00001765880400000-m.seg"}) {
    EXPECT_EQ(ParseSpoolFileName(other), std::nullopt) << other;
  }
}

TEST_F(SpoolTest, DrainsOldestFirstWithEachInitBeforeItsSegments) {
  auto spool = Open();
  ASSERT_NE(spool, nullptr);
  // Put in the order an outage might produce them: live failures of two runs
  // interleaved with their init segments spooled later.
  const SpoolFileMeta puts[] = {
      Seg(kRunA, kRunA + 20'000),
      Seg(kRunB, kRunB),
      Seg(kRunA, kRunA),
      Seg(kRunA, kRunA, SpoolKind::kInit),
      Seg(kRunB, 0, SpoolKind::kInit),
      Seg(kRunA, kRunA + 10'000),
  };
  // Every put must succeed, even though init segments arrive after media segments of their run.
  for (const auto& m : puts) ASSERT_TRUE(spool->Put(m, Bytes(100)).ok());
  const std::vector<SpoolKey> want = {
      {kRunA, kRunA, SpoolKind::kInit},           {kRunA, kRunA, SpoolKind::kMedia},
      {kRunA + 10'000, kRunA, SpoolKind::kMedia}, {kRunA + 20'000, kRunA, SpoolKind::kMedia},
      {kRunB, kRunB, SpoolKind::kInit},           {kRunB, kRunB, SpoolKind::kMedia},
  };
  // The index is already in drain order right after the puts, before any reopen.
  EXPECT_EQ(Keys(*spool), want);
  // A later process finds the same order on disk.
  spool.reset();
  spool = Open();
  EXPECT_EQ(Keys(*spool), want);
  std::vector<SpoolKey> drained;
  // Oldest() gives nothing once the spool is empty, which ends the loop; each key is read, checked
  // and removed before the next one is asked for.
  while (auto oldest = spool->Oldest()) {
    Result<SpoolFile> file = spool->Read(oldest->key);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->payload, Bytes(100));
    drained.push_back(oldest->key);
    spool->Remove(oldest->key);
  }
  EXPECT_EQ(drained, want);
  EXPECT_FALSE(spool->HoldsRun(kRunA));
  // No file of any kind is left behind once every segment has been removed.
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/spool"));
}

TEST_F(SpoolTest, TheLimitDeletesTheOldestMediaSegmentsFirst) {
  // Room for four files of 1000 payload bytes.
  auto spool = Open(FileBytes(1000) * 4 + 10);
  ASSERT_NE(spool, nullptr);
  const LogSince log;
  // The limit is four files plus 10 bytes, so a fifth file of 1052 bytes never fits: of the init
  // and five media puts, the two oldest media segments (ts kRunA and kRunA + 10'000) are deleted
  // and the init stays.
  ASSERT_TRUE(spool->Put(Seg(kRunA, kRunA, SpoolKind::kInit), Bytes(1000)).ok());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(spool->Put(Seg(kRunA, kRunA + i * 10'000), Bytes(1000)).ok());
  EXPECT_EQ(Keys(*spool), (std::vector<SpoolKey>{{kRunA, kRunA, SpoolKind::kInit},
                                                 {kRunA + 20'000, kRunA, SpoolKind::kMedia},
                                                 {kRunA + 30'000, kRunA, SpoolKind::kMedia},
                                                 {kRunA + 40'000, kRunA, SpoolKind::kMedia}}));
  // FileBytes(1000) is 1052, so four files make 4208 bytes, 10 under the limit.
  EXPECT_EQ(spool->Summary().bytes, FileBytes(1000) * 4);
  EXPECT_FALSE(fs::exists(Path({kRunA, kRunA, SpoolKind::kMedia})));
  const auto lines = log.Lines();
  // 1052 bytes rounds to "0.0 MB" in the log line; each deleted segment is reported exactly once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "recording: spool full — deleted segment 1765880400000 of run " +
                           std::to_string(kRunA) + " (0.0 MB)"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "recording: spool full — deleted segment 1765880410000 of run " +
                           std::to_string(kRunA) + " (0.0 MB)"),
            1);

  // A lower limit applies at once; the init segment goes only when nothing else is left.
  spool->SetMaxBytes(FileBytes(1000));
  // With room for one file, every media segment is deleted first and only the init remains.
  EXPECT_EQ(Keys(*spool), (std::vector<SpoolKey>{{kRunA, kRunA, SpoolKind::kInit}}));
  // A segment larger than the whole spool is not kept, and costs nothing.
  EXPECT_FALSE(spool->Put(Seg(kRunA, kRunA + 50'000), Bytes(1001)).ok());
  // The refused put evicted nothing: the init is still there.
  EXPECT_EQ(Keys(*spool), (std::vector<SpoolKey>{{kRunA, kRunA, SpoolKind::kInit}}));
  // A file that exactly fits the limit evicts the init, since nothing older is left to delete.
  ASSERT_TRUE(spool->Put(Seg(kRunA, kRunA + 50'000), Bytes(1000)).ok());
  EXPECT_EQ(Keys(*spool), (std::vector<SpoolKey>{{kRunA + 50'000, kRunA, SpoolKind::kMedia}}));
}

TEST_F(SpoolTest, AFullDiskDeletesTheOldestUntilTheSegmentFits) {
  // A disk with room for two files, whatever the limit says.
  Spool::WriteFileFn disk = [](const std::string& dir, const std::string& name,
                               const SpoolFileMeta& meta, std::span<const uint8_t> payload) {
    // Only finished ".seg" files are counted, so a write's own temporary file never takes up one
    // of the two places.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".seg";
    // The third file fails as a full disk would, whatever the spool's byte limit says.
    if (files >= 2) return Status(Error("write: no space left on device", ErrorKind::kNoSpace));
    return WriteSpoolFile(dir, name, meta, payload);
  };
  auto spool = Open(int64_t{64} << 20, disk);
  ASSERT_NE(spool, nullptr);
  // Each put past the second deletes the oldest segment and writes again, so of four puts only the
  // last two (kRunA + 20'000 and + 30'000) remain.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(spool->Put(Seg(kRunA, kRunA + i * 10'000), Bytes(10)).ok());
  EXPECT_EQ(Keys(*spool), (std::vector<SpoolKey>{{kRunA + 20'000, kRunA, SpoolKind::kMedia},
                                                 {kRunA + 30'000, kRunA, SpoolKind::kMedia}}));

  // A disk that cannot take even one file: nothing is kept, and the put returns.
  Spool::WriteFileFn full = [](const std::string&, const std::string&, const SpoolFileMeta&,
                               std::span<const uint8_t>) {
    return Status(Error("write: no space left on device", ErrorKind::kNoSpace));
  };
  // The first spool is dropped before the second opens the same directory.
  spool.reset();
  spool = Open(int64_t{64} << 20, full);
  const LogSince log;
  // With nothing to delete, the failed write ends the put with an error instead of looping.
  EXPECT_FALSE(spool->Put(Seg(kRunA, kRunA + 40'000), Bytes(10)).ok());
  EXPECT_TRUE(Keys(*spool).empty());
  // The log line names the segment's timestamp and its run start, and quotes the write error.
  EXPECT_EQ(log.Lines().back(),
            "recording: spool: segment 1765880440000 of run 1765880400000 not "
            "kept: write: no space left on device");
}

TEST_F(SpoolTest, OpeningRemovesUnfinishedAndDamagedFiles) {
  auto spool = Open();
  const SpoolKey good{kRunA, kRunA, SpoolKind::kMedia};
  const SpoolKey shortened{kRunA + 10'000, kRunA, SpoolKind::kMedia};
  const SpoolKey renamed{kRunA + 20'000, kRunA, SpoolKind::kMedia};
  for (const auto& k : {good, shortened})
    ASSERT_TRUE(spool->Put(Seg(kRunA, k.segment_ts), Bytes(50)).ok());
  spool.reset();
  // FileBytes(50) is 102; cutting one byte leaves 101, which no longer matches the length in the
  // header.
  fs::resize_file(Path(shortened), fs::file_size(Path(shortened)) - 1);
  // The copy keeps the header of `good`, so its contents name a different key than its file name.
  fs::copy_file(Path(good), Path(renamed));  // a header that names another segment
  // A ".tmp" file is a write that never finished.
  std::ofstream(Path(good) + ".tmp") << "half";
  // A file the spool cannot parse as its own name is left alone.
  std::ofstream(dir_.path() + "/spool/notes.txt") << "not ours";

  const LogSince log;
  spool = Open();
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(Keys(*spool), std::vector<SpoolKey>{good});
  EXPECT_TRUE(fs::exists(dir_.path() + "/spool/notes.txt"));
  auto lines = log.Lines();
  // Sorted so the check does not depend on the order in which files are examined.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 4u);
  // The summary is logged after the cleanup and counts only the good segment.
  EXPECT_EQ(lines[0], "recording: spool holds 1 segments (0.0 MB), oldest from " +
                          FormatLogStamp(kRunA * 1000));
  EXPECT_EQ(lines[1], "recording: spool: removed damaged " + SpoolFileName(shortened) + ": " +
                          Path(shortened) + ": 101 bytes, header says 102");
  EXPECT_EQ(lines[2], "recording: spool: removed damaged " + SpoolFileName(renamed) + ": " +
                          Path(renamed) + ": header does not match the name");
  EXPECT_EQ(lines[3], "recording: spool: removed unfinished " + SpoolFileName(good) + ".tmp");
}

TEST_F(SpoolTest, ReadingADamagedSegmentRemovesItAndOneDeletedMeanwhileIsJustGone) {
  auto spool = Open();
  const SpoolKey damaged{kRunA, kRunA, SpoolKind::kMedia};
  const SpoolKey gone{kRunA + 10'000, kRunA, SpoolKind::kMedia};
  for (const auto& k : {damaged, gone})
    ASSERT_TRUE(spool->Put(Seg(kRunA, k.segment_ts), Bytes(50)).ok());
  {
    // Overwriting the last payload byte (0x5A) with zero keeps the file's length, so only the
    // checksum can catch it.
    std::fstream f(Path(damaged), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('\x00');
  }
  // Removed behind the spool's back, while its index still lists the key.
  fs::remove(Path(gone));
  const LogSince log;
  EXPECT_FALSE(spool->Read(damaged).ok());
  // Both reads fail and both keys leave the index, but only the damaged file is logged as removed.
  EXPECT_FALSE(spool->Read(gone).ok());
  EXPECT_TRUE(Keys(*spool).empty());
  EXPECT_FALSE(fs::exists(Path(damaged)));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "recording: spool: removed damaged " + SpoolFileName(damaged) + ": " +
                           Path(damaged) + ": payload checksum mismatch"),
            1);
  // A file that vanished on its own is not reported at all.
  for (const auto& line : lines) EXPECT_EQ(line.find(SpoolFileName(gone)), std::string::npos);
}

TEST_F(SpoolTest, AnUnusableDirectoryIsSaidOnceAndGivesNoSpool) {
  // A plain file where a parent directory should be makes creating the spool directory fail.
  std::ofstream(dir_.path() + "/file") << "x";
  const LogSince log;
  // No clock and no write function are given: Open fails before either could matter.
  EXPECT_EQ(Spool::Open({dir_.path() + "/file/spool", 1 << 20, nullptr, nullptr}), nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"recording: spool directory " + dir_.path() +
                                                  "/file/spool unusable: create " + dir_.path() +
                                                  "/file/spool: not a directory — spooling off"});
  // The read-only check means nothing for root, which can write there anyway.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  fs::create_directory(dir_.path() + "/ro");
  ::chmod((dir_.path() + "/ro").c_str(), 0500);
  // Mode 0500 lets the directory be read but not written, which also gives no spool; the mode is
  // restored afterwards so the temporary directory can be removed.
  EXPECT_EQ(Spool::Open({dir_.path() + "/ro", 1 << 20, nullptr, nullptr}), nullptr);
  ::chmod((dir_.path() + "/ro").c_str(), 0700);
}

TEST_F(SpoolTest, SaysHowMuchIsWaitingWhenItGrowsAndWhenItDrains) {
  auto spool = Open();
  const LogSince log;
  const std::string oldest = ", oldest from " + FormatLogStamp(kRunA * 1000);
  // Puts at +0, +5 and +10 s: the first logs 0.6 MB (600'052 bytes), the second falls within 10 s
  // and is silent, the third logs three files, 1'800'156 bytes, shown as 1.7 MB.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(spool->Put(Seg(kRunA, kRunA + i * 10'000), Bytes(600'000)).ok());
    now_ms_ += 5'000;  // a line at most every 10 s
  }
  spool->Remove({kRunA, kRunA, SpoolKind::kMedia});
  spool->Remove({kRunA + 10'000, kRunA, SpoolKind::kMedia});
  now_ms_ += 20'000;
  // The first two removals come 5 s after the last line and stay silent; this one, 25 s later,
  // reports the empty spool, with no "oldest from" part.
  spool->Remove({kRunA + 20'000, kRunA, SpoolKind::kMedia});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "recording: spool holds 1 segments (0.6 MB)" + oldest,
                             "recording: spool holds 3 segments (1.7 MB)" + oldest,
                             "recording: spool holds 0 segments (0.0 MB)",
                         }));
}

}  // namespace
}  // namespace qb
