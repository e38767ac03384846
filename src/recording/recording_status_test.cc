#include "recording/recording_status.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(RecordingStatusBoard, RunningWhileAnyRunHasNotEnded) {
  RecordingStatusBoard board;
  EXPECT_FALSE(board.Snapshot().running);
  EXPECT_FALSE(board.Snapshot().run_start_ms);
  // A stopping run and its successor overlap: the old one's end leaves the
  // new one running, with its own start.
  board.RunStarted(1000);
  board.RunStarted(2000);
  board.RunEnded();
  EXPECT_TRUE(board.Snapshot().running);
  EXPECT_EQ(board.Snapshot().run_start_ms, 2000);
  board.RunEnded();
  EXPECT_FALSE(board.Snapshot().running);
  EXPECT_FALSE(board.Snapshot().run_start_ms);
  // An unmatched end does not drive the count below zero.
  board.RunEnded();
  board.RunStarted(3000);
  EXPECT_TRUE(board.Snapshot().running);
}

TEST(RecordingStatusBoard, CountsAreKeptAcrossRuns) {
  RecordingStatusBoard board;
  board.RunStarted(1000);
  board.SegmentUploaded(1500, 100);
  board.SegmentDropped();
  board.SetLastError("recording: seg 1 upload failed (dropped): s3 put 500: busy");
  board.RunEnded();
  board.RunStarted(2000);
  board.SegmentUploaded(2500, 50);
  const RecordingStatus s = board.Snapshot();
  EXPECT_EQ(s.segments_uploaded, 2);
  EXPECT_EQ(s.segments_dropped, 1);
  EXPECT_EQ(s.last_upload_ms, 2500);
  EXPECT_EQ(s.bytes_uploaded, 150);
  EXPECT_EQ(s.last_error, "recording: seg 1 upload failed (dropped): s3 put 500: busy");
}

}  // namespace
}  // namespace qb
