#include "recording/run_ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qb {
namespace {

TEST(RunLedger, ListsEverySegmentOnceInTimestampOrder) {
  // Stored live (from memory) or drained (from the spool), in any order.
  const struct {
    const char* name;
    std::vector<int64_t> stored;  // in the order they were stored
    std::vector<int64_t> listed;
  } cases[] = {
      {"live, in order", {100, 110, 120}, {100, 110, 120}},
      {"drained, before the first", {110, 120, 100}, {100, 110, 120}},
      {"drained, into a gap", {100, 130, 110}, {100, 110, 130}},
      {"stored twice (a drain cut short after its upload)", {100, 110, 100, 110}, {100, 110}},
      {"an outage drained while live segments went on",
       {0, 10, 60, 70, 20, 30, 40, 50, 50},
       {0, 10, 20, 30, 40, 50, 60, 70}},
  };
  for (const auto& c : cases) {
    RunLedger run(RunInfo{"p", 0, "dev", 10}, std::string());
    for (const int64_t ts : c.stored) run.SegmentStored(ts, ts + 10, /*from_spool=*/ts % 20 == 0);
    EXPECT_EQ(run.Listed(), c.listed) << c.name;
  }
}

TEST(RunLedger, TheManifestIsDueAtTheCadenceUntilItsNewestListIsStored) {
  RunLedger run(RunInfo{"p", 1000, "dev", 10}, std::string());
  run.NoteManifestURL("https://s3.test/m");
  EXPECT_FALSE(run.ManifestDue()) << "nothing to list";
  std::vector<int> written_after;  // segments stored when a manifest was due
  for (int n = 0; n < 9; ++n) {
    run.SegmentCut();
    run.SegmentStored(1000 + n * 10, 1010 + n * 10, false);
    if (run.ManifestDue()) {
      written_after.push_back(n);
      // The write after segment 4 fails: due again with the next one.
      if (n != 4) run.ManifestStored(run.DraftManifest(0)->version);
    }
  }
  // The next one comes four changes after the last stored (at 9).
  EXPECT_EQ(written_after, (std::vector<int>{0, 4, 5}));
  EXPECT_FALSE(run.ManifestDue());
  run.Ended(2000);
  EXPECT_TRUE(run.ManifestDue()) << "the final one";
  const auto draft = run.DraftManifest(1500);
  const auto m = nlohmann::json::parse(draft->body);
  EXPECT_EQ(m["ended_ms"], 2000);
  EXPECT_EQ(m["updated_ms"], 2000) << "never before the end";
  EXPECT_FALSE(run.Settled());
  run.Release();
  run.ManifestStored(draft->version);
  EXPECT_TRUE(run.Settled());
}

}  // namespace
}  // namespace qb
