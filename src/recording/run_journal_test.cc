/*
 * Tests the journal's round trip. Records appended through RunJournal come back from Read with
 * stores overriding spools. A tail cut mid-record is dropped and then cut away by Reopen, and a
 * damaged header fails the read. A second test writes a run state in the earlier spool-file form
 * and checks that Ledgers turns it into a journal-backed, ended run whose final manifest is due
 * again.
 */
#include "recording/run_journal.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "recording/ledgers.h"
#include "recording/spool_file.h"
#include "recording/spool_run_state.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kRun = 1'765'880'400'000;

TEST(RunJournal, ReadsBackWhatWasAppendedAndStopsAtATornTail) {
  testing::TempDir dir;
  auto journal = RunJournal::Create(dir.path(), kRun, "0a1b2c3d4e5f", 10);
  ASSERT_TRUE(journal);
  ASSERT_TRUE((*journal)->SegmentSpooled(kRun, kRun + 10'000).ok());
  ASSERT_TRUE((*journal)->SegmentStored(kRun + 10'000, kRun + 20'000).ok());
  ASSERT_TRUE((*journal)->InitStored("dev/1/init.mp4").ok());
  // Storing kRun after its spool record must leave `spooled` empty on reading.
  ASSERT_TRUE((*journal)->SegmentStored(kRun, kRun + 10'000).ok());
  // `whole` is the file length before the 'E' record, which takes 13 bytes: type, time and CRC.
  const uint64_t whole = (*journal)->bytes_written();
  ASSERT_TRUE((*journal)->Ended(kRun + 20'000).ok());
  const std::string path = (*journal)->path();
  EXPECT_EQ(path, dir.path() + "/" + JournalFileName(kRun));
  EXPECT_EQ(ParseJournalFileName(JournalFileName(kRun)), kRun);

  auto h = RunJournal::Read(path);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->device_id, "0a1b2c3d4e5f");
  EXPECT_EQ(h->segment_seconds, 10);
  EXPECT_EQ(h->init_key, "dev/1/init.mp4");
  EXPECT_EQ(h->stored,
            (std::map<int64_t, int64_t>{{kRun, kRun + 10'000}, {kRun + 10'000, kRun + 20'000}}));
  EXPECT_TRUE(h->spooled.empty()) << "stored after it was spooled";
  EXPECT_EQ(h->ended_ms, kRun + 20'000);

  // A power cut tore the last record: everything before it stands, and the
  // file is cut back before anything is appended.
  fs::resize_file(path, whole + 4);
  // Cutting to whole + 4 leaves 4 of the 'E' record's 13 bytes, so Read treats it as cut short and
  // stops before it.
  h = RunJournal::Read(path);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ended_ms);
  EXPECT_EQ(h->stored.size(), 2u);
  EXPECT_EQ(h->good_bytes, whole);
  auto reopened = RunJournal::Reopen(path, *h);
  ASSERT_TRUE(reopened);
  // Reopen cut the 4 stray bytes, so this record directly follows the last whole one and reads
  // back.
  ASSERT_TRUE((*reopened)->Ended(kRun + 30'000).ok());
  EXPECT_EQ(RunJournal::Read(path)->ended_ms, kRun + 30'000);

  // A damaged header makes the run unknown.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 7 lies inside the header's run-start field, so the header CRC no longer matches and
    // Read fails.
    f.seekp(7);
    f.put('\x7f');
  }
  EXPECT_FALSE(RunJournal::Read(path));
}

TEST(RunJournal, ARunStateOfTheEarlierFormatBecomesAJournal) {
  testing::TempDir dir;
  const SpoolRunState state{kRun,           "0a1b2c3d4e5f", 10,
                            "dev/init.mp4", kRun + 30'000,  {kRun, kRun + 10'000}};
  ASSERT_TRUE(WriteSpoolFile(dir.path(), "run-0001765880400000.state", RunStateMeta(state),
                             EncodeRunState(state))
                  .ok());
  Ledgers ledgers;
  ledgers.UseJournalDir(dir.path());
  auto run = ledgers.Find(kRun);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Listed(), (std::vector<int64_t>{kRun, kRun + 10'000}));
  EXPECT_TRUE(run->ended());
  EXPECT_TRUE(run->ManifestDue()) << "the final manifest is written again, whole";
  // The earlier state file is gone once it has been turned into a journal.
  EXPECT_FALSE(fs::exists(dir.path() + "/run-0001765880400000.state"));
  EXPECT_TRUE(fs::exists(dir.path() + "/" + JournalFileName(kRun)));
}

}  // namespace
}  // namespace qb
