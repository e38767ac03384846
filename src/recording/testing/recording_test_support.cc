/*
 * Builds the fakes behind recording tests: Annex-B frames from fixed parameter sets, clips of such
 * frames, readers for segments and uploads, and FakeWorld, whose Env() wires every RecordingEnv
 * hook to lambdas that record each call in the world's vectors and answer from its settings. Run
 * writes a log marker, runs RecordRun with that env to its end and returns only the log lines
 * written after the marker. The camera that Env hands out, ClockedCamera, plays the world's frames
 * once, moves the world's camera clock as each is fetched, and gives the world's stop signal when
 * its script runs out. The hooks capture the world itself, so a FakeWorld must outlive every env
 * built from it.
 */
#include "recording/testing/recording_test_support.h"

#include <atomic>
#include <deque>

#include "core/log_buffer.h"
#include "media/fmp4_segmenter.h"
#include "recording/recording_run.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// clang-format off
// SPS and PPS of a 16x16 constrained-baseline stream (level 1.0).
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x0a, 0xdd, 0xec, 0x04, 0x40, 0x00, 0x00,
                    0x03, 0x00, 0x40, 0x00, 0x00, 0x0f, 0x03, 0xc4, 0x89, 0xe0};
const Bytes kPPS = {0x68, 0xce, 0x0f, 0x2c, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x03};
const Bytes kAUD = {0x09, 0xf0};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x00, 0x80};
// clang-format on

Bytes AnnexB(std::initializer_list<const Bytes*> units) {
  Bytes out;
  for (const Bytes* u : units) {
    // Each unit gets the four-byte Annex-B start code 00 00 00 01 in front of it.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u->begin(), u->end());
  }
  return out;
}

uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
  // Big-endian, the way ISO BMFF boxes store their integers.
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Hands out its script one frame per fetch and says which camera time it has
// reached; gives `stop_when_done` once the script is used up.
class ClockedCamera final : public FrameFeed {
 public:
  ClockedCamera(std::deque<Frame> script, StopSignal& stop_when_done,
                std::function<void()> on_release, std::function<void(int64_t)> on_frame)
      : FrameFeed("recording: ", {}),
        script_(std::move(script)),
        stop_when_done_(stop_when_done),
        on_release_(std::move(on_release)),
        on_frame_(std::move(on_frame)) {}
  // Closing in the destructor makes on_release run even when the owner never calls Close.
  ~ClockedCamera() override { Close(); }

  void Close() override {
    // std::exchange sets the flag and returns its old value, so on_release runs at most once
    // however often Close is called.
    if (std::exchange(released_, true)) return;
    on_release_();
  }

 protected:
  FetchResult NextFrame(std::vector<uint8_t> /*reuse*/) override {
    // Every fetch after the last frame gives the stop again and a skipped frame, never an error.
    if (script_.empty()) {
      stop_when_done_.Stop();
      return SkippedFrame{};
    }
    Frame next = std::move(script_.front());
    script_.pop_front();
    // The clock callback runs before the frame is returned, so the steady clock already reads this
    // frame's time when the run sees it.
    on_frame_(next.ts_us);
    return next;
  }
  // Its frames never fail, so it is never opened again.
  bool Reopen() override { return true; }

 private:
  std::deque<Frame> script_;
  StopSignal& stop_when_done_;
  std::function<void()> on_release_;
  std::function<void(int64_t)> on_frame_;
  bool released_ = false;
};

}  // namespace

Bytes KeyFrameWithParams() { return AnnexB({&kSPS, &kPPS, &kIDR}); }
Bytes KeyFrame() { return AnnexB({&kIDR}); }
Bytes DeltaFrame() { return AnnexB({&kSlice}); }
Bytes ParamsOnly() { return AnnexB({&kAUD, &kSPS, &kPPS, &kSEI}); }
Bytes SeiOnly() { return AnnexB({&kSEI}); }

// Only the first key frame carries the parameter sets; later ones are IDR only. Clip({{kKey, 0},
// {kDelta, 33'000}, {kKey, 66'000}}) gives SPS PPS IDR, a slice, then an IDR alone.
std::vector<ClipFrame> Clip(std::initializer_list<std::pair<Kind, int64_t>> frames) {
  std::vector<ClipFrame> out;
  for (auto [kind, ts] : frames) {
    out.push_back({kind == kDelta ? DeltaFrame()
                   : out.empty()  ? KeyFrameWithParams()
                                  : KeyFrame(),
                   ts});
  }
  return out;
}

// KeyFrames(1'000'000, 3'000'000) gives key frames at 0, 1'000'000 and 2'000'000, the first with
// parameter sets.
std::vector<ClipFrame> KeyFrames(int64_t step, int64_t end) {
  std::vector<ClipFrame> out;
  for (int64_t ts = 0; ts < end; ts += step) {
    out.push_back({out.empty() ? KeyFrameWithParams() : KeyFrame(), ts});
  }
  return out;
}

// Segments a single IDR-only key frame at time 0 and returns the byte size of the result.
size_t OneKeyFrameSegmentSize() {
  media::Segmenter s;
  const std::vector<uint8_t> frame = KeyFrame();
  const media::AU au{frame, 0, true, {}};
  return s.Segment(std::span<const media::AU>(&au, 1), 1000).value().size();
}

// Drops every put whose URL is the init URL and keeps the rest in their recorded order.
std::vector<Put> SegmentPuts(const FakeWorld& w) {
  std::vector<Put> out;
  for (const Put& p : w.puts) {
    if (p.url != kInitURL) out.push_back(p);
  }
  return out;
}

std::vector<Sample> TrunSamples(const std::vector<uint8_t>& segment) {
  static constexpr uint8_t kTrun[] = {'t', 'r', 'u', 'n'};
  const auto it = std::search(segment.begin(), segment.end(), std::begin(kTrun), std::end(kTrun));
  if (it == segment.end()) return {};
  // type, version+flags (data offset, duration, size, flags, cto), count, offset
  size_t at = static_cast<size_t>(it - segment.begin()) + 8;
  const uint32_t count = ReadU32(segment, at);
  // Skips the count and the data offset to reach the first sample.
  at += 8;
  std::vector<Sample> samples;
  // Each sample takes 16 bytes: duration at +0, size at +4, flags at +8, composition offset at
  // +12; only duration and flags are read.
  for (uint32_t i = 0; i < count; ++i, at += 16) {
    samples.push_back({ReadU32(segment, at), ReadU32(segment, at + 8)});
  }
  return samples;
}

std::string SegmentURL(int64_t ts) {
  return "https://s3.test/dev/" + std::to_string(ts) + ".m4s?X-Amz-Signature=seg";
}

PresignResponse DefaultPresignAnswer(const PresignCall& call) {
  PresignResponse resp;
  resp.bucket = "rec-bucket";
  // A call without segment times is an init request; otherwise one target is made for each
  // requested time.
  if (!call.segment_ts) {
    resp.init = PresignSegment{call.init_ts, kInitKey, kInitURL};
  } else {
    for (const int64_t ts : *call.segment_ts) {
      resp.segments.push_back({ts, "dev/" + std::to_string(ts) + ".m4s", SegmentURL(ts)});
    }
  }
  // Every answer carries the manifest target, whichever kind of request it was.
  resp.manifest = ManifestTarget{"dev/manifest.json", kManifestURL};
  return resp;
}

FakeWorld::FakeWorld() {
  config->device_mac = "ACDE48001122";
  presign_answer = [](const PresignCall& call) -> Result<PresignResponse> {
    return DefaultPresignAnswer(call);
  };
  put_answer = [](const std::string&) { return Ok(); };
}

RecordingEnv FakeWorld::Env() {
  RecordingEnv env;
  // With camera_opens false the camera fails to open, which the run sees as a null feed.
  env.open_camera = [this]() -> std::unique_ptr<FrameFeed> {
    if (!camera_opens) return nullptr;
    std::deque<Frame> script;
    // Moves each frame's bytes out of `frames`, so the script is built for one open only.
    for (ClipFrame& f : frames) script.push_back(Frame{std::move(f.bytes), f.ts_us});
    return std::make_unique<ClockedCamera>(
        std::move(script), stop,
        [this] {
          ++closes;
          events.push_back("close");
        },
        [this](int64_t ts_us) {
          // Camera times are microseconds; the steady clock works in milliseconds.
          camera_ms = ts_us / 1000;
          if (on_fetch) on_fetch(ts_us);
        });
  };
  env.presign = [this](const std::string& url, int64_t run_start_ms, int64_t init_ts,
                       std::optional<std::span<const int64_t>> segment_ts) {
    PresignCall call{url, run_start_ms, init_ts, std::nullopt};
    // The span only lives for the call, so its times are copied into the recorded call.
    if (segment_ts) call.segment_ts.emplace(segment_ts->begin(), segment_ts->end());
    presigns.push_back(call);
    events.push_back("presign");
    return presign_answer(call);
  };
  env.put = [this](const std::string& url, std::span<const uint8_t> body,
                   std::string_view content_type, const StopSignal&) {
    puts.push_back({url, Bytes(body.begin(), body.end()), std::string(content_type)});
    events.push_back("put");
    return put_answer(url);
  };
  env.put_manifest = [this](const std::string& url, std::string_view body) {
    manifests.emplace_back(body);
    manifest_urls.push_back(url);
    events.push_back("manifest");
    return put_answer(url);
  };
  // clock_ms++ returns the current value and then advances it, so every read is 1 ms later than
  // the one before.
  env.now_ms = [this] { return wall_clock ? wall_clock() : clock_ms++; };
  env.steady_ms = [this] { return camera_ms.load() + waited_ms.load(); };
  env.retry_wait = [this](std::chrono::seconds s, const StopSignal& hard_stop) {
    waits.push_back(static_cast<int>(s.count()));
    events.push_back("wait");
    // Adding the pause to waited_ms moves the steady clock forward even when no real time passes.
    waited_ms += s.count() * 1000;
    if (real_waits) return hard_stop.WaitFor(s);
    // Without real waits the pause ends at once, reporting only whether the hard stop has already
    // been given.
    return hard_stop.stopped();
  };
  env.config = [this] { return std::shared_ptr<const Config>(config); };
  env.keeper = [this] { return keeper; };
  env.open_ledger = open_ledger;
  env.shutting_down = shutting_down;
  env.build_time_ms = build_time_ms;
  env.remembered_run = [this] { return remembered; };
  env.remember_run = [this](const RememberedRun& run) { remembered = run; };
  // Never waits: it records the event and reports whether the stop has been given.
  env.clock_wait = [this](const StopSignal& s) {
    events.push_back("clock wait");
    return s.stopped();
  };
  env.wait_for_uploads_after_each_frame = lockstep;
  env.upload_queue_bytes = queue_bytes;
  env.memory_room_bytes = memory_room;
  env.drain_limit = drain_limit;
  env.status = &status;
  env.dropped_for_testing = on_drop;
  return env;
}

std::vector<std::string> FakeWorld::Run(int segment_seconds, const std::string& presign_url) {
  // The counter is shared by all worlds, so each run's marker is unique in the process log.
  static std::atomic<int> runs{0};
  const std::string marker = "test: run " + std::to_string(++runs);
  Log(marker);
  const RecordingEnv env = Env();
  RecordRun(stop, segment_seconds, presign_url, env);
  std::vector<std::string> lines;
  bool after_marker = false;
  // Only the latest 2000 lines are searched; a run that logs more loses its earliest lines, and
  // the marker with them.
  for (const std::string& line : ProcessLog().GetLog(2000)) {
    // "YYYY/MM/DD hh:mm:ss.mmm " ahead of every message.
    const std::string message = line.substr(24);
    if (after_marker) lines.push_back(message);
    if (message == marker) after_marker = true;
  }
  return lines;
}

}  // namespace qb::testing
