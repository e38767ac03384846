// Fakes for recording tests: a scripted camera and a scripted cloud behind a
// RecordingEnv, plus readers for what the run produced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording/recording_env.h"

namespace qb::testing {

// Annex-B access units. The parameter sets come from a real 16x16 baseline
// stream, so the segmenter can build an init segment from them.
std::vector<uint8_t> KeyFrameWithParams();  // SPS PPS IDR
std::vector<uint8_t> KeyFrame();            // IDR only
std::vector<uint8_t> DeltaFrame();          // non-IDR slice
std::vector<uint8_t> ParamsOnly();          // AUD SPS PPS SEI: no picture
std::vector<uint8_t> SeiOnly();

struct ClipFrame {
  std::vector<uint8_t> bytes;
  int64_t ts_us;
};

enum Kind { kKey, kDelta };  // key frame (with parameter sets on the first), delta frame

// Frames of these kinds at these camera times (microseconds).
std::vector<ClipFrame> Clip(std::initializer_list<std::pair<Kind, int64_t>> frames);
// Key frames every `step` from 0 to `end` (exclusive), microseconds.
std::vector<ClipFrame> KeyFrames(int64_t step, int64_t end);
// The size of a media segment holding one key frame (all segments of
// KeyFrames() but the first).
size_t OneKeyFrameSegmentSize();

struct PresignCall {
  std::string url;
  int64_t run_start_ms;
  int64_t init_ts;
  std::optional<std::vector<int64_t>> segment_ts;
};

struct Put {
  std::string url;
  std::vector<uint8_t> body;
  std::string content_type;
};

struct Sample {
  uint32_t duration;  // 90 kHz ticks
  uint32_t flags;
};

// The `trun` samples of a media segment.
std::vector<Sample> TrunSamples(const std::vector<uint8_t>& segment);

// The object URLs the default presign answer hands out.
std::string SegmentURL(int64_t ts);
inline constexpr char kInitURL[] = "https://s3.test/dev/init.mp4?X-Amz-Signature=init";
inline constexpr char kInitKey[] = "dev/init.mp4";
inline constexpr char kManifestURL[] = "https://s3.test/dev/manifest.json?X-Amz-Signature=m";

// One recording run's world. Every call is recorded, in order, in `events`.
class FakeWorld {
 public:
  FakeWorld();

  // The camera delivers these frames, then gives `stop` (as the supervisor would).
  std::vector<ClipFrame> frames;
  bool camera_opens = true;
  StopSignal stop;
  std::shared_ptr<Config> config = std::make_shared<Config>();

  // Presign answers; the default hands out an init target with the manifest for
  // an init request and the requested segments with the manifest otherwise.
  std::function<Result<PresignResponse>(const PresignCall&)> presign_answer;
  // Upload outcome by URL; the default accepts everything.
  std::function<Status(const std::string& url)> put_answer;
  // Handed to the run as they stand (the spool is off while `keeper` is
  // null; ledgers live in memory only while `open_ledger` is unset).
  SegmentKeeper* keeper = nullptr;
  std::function<std::shared_ptr<RunLedger>(const RunInfo&, bool journal)> open_ledger;
  std::function<bool()> shutting_down;
  // What the device remembers of its last run; the run updates it.
  RememberedRun remembered;
  int64_t build_time_ms = 0;
  std::atomic<int64_t> clock_ms{1'700'000'000'000};  // advances by 1 ms on every read
  // When set, the wall clock instead (each read); `clock_ms` is then unused.
  std::function<int64_t()> wall_clock;
  // The steady clock reads the camera time of the last frame fetched plus
  // every retry pause taken so far.
  std::atomic<int64_t> camera_ms{0};
  std::atomic<int64_t> waited_ms{0};
  // Retry pauses really wait (their length, cut short by the hard stop);
  // otherwise they only count.
  bool real_waits = false;
  // The capture waits for the upload task after every frame (one order of
  // events); off, both sides run freely.
  bool lockstep = true;
  // Called with each frame's camera time as the capture fetches it, before
  // the run sees the frame.
  std::function<void(int64_t ts_us)> on_fetch;
  // Passed to the run as RecordingEnv::dropped_for_testing.
  std::function<void(const CutSegment&, SegmentLoss)> on_drop;
  int64_t queue_bytes = int64_t{32} << 20;
  int64_t memory_room = int64_t{64} << 20;
  std::chrono::milliseconds drain_limit{30'000};
  RecordingStatusBoard status;

  std::vector<PresignCall> presigns;
  std::vector<Put> puts;               // init and media segments
  std::vector<std::string> manifests;  // bodies, in write order
  std::vector<std::string> manifest_urls;
  std::vector<int> waits;  // seconds
  // "presign", "put", "manifest", "wait", "close". Written by the capture and
  // the upload task; read them once the run has ended.
  std::vector<std::string> events;
  int closes = 0;

  RecordingEnv Env();
  // Runs RecordRun to its end and returns the log lines it wrote (without stamps).
  std::vector<std::string> Run(int segment_seconds,
                               const std::string& presign_url = "https://presign.test/p?token=T");
};

PresignResponse DefaultPresignAnswer(const PresignCall& call);

// Media segments only, in upload order.
std::vector<Put> SegmentPuts(const FakeWorld& w);

}  // namespace qb::testing
