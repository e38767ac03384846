#include "live/live_push_run.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/camera_feed.h"
#include "core/config.h"
#include "core/log_buffer.h"
#include "core/url_display.h"
#include "live/ingest_rules.h"
#include "media/h264.h"

namespace qb {
namespace {

using std::chrono::seconds;

constexpr seconds kFirstBackoff{1};
constexpr seconds kBackoffDoublesBelow{30};  // so the pauses run 1, 2, 4, 8, 16, 32, 32 ...
constexpr seconds kPauseAfterWriteError{1};
// A connection that breaks sooner counts as a failed attempt: a server that
// takes publish and then drops the stream must not be dialled every second.
constexpr int64_t kLastingConnectionMs = 10'000;
// Sending this far behind the camera makes the uploads yield (core/uplink_share.h).
constexpr int64_t kUploadsYieldBehindMs = 500;

}  // namespace

std::string DurationText(seconds d) { return std::to_string(d.count()) + "s"; }

void RunLivePush(const StopSignal& stop, std::string_view ingest_url, std::string_view stream_key,
                 const LivePushRunDeps& deps) {
  struct RunOnBoard {
    LiveStatusBoard* board;
    explicit RunOnBoard(LiveStatusBoard* b) : board(b) {
      if (board != nullptr) board->RunStarted();
    }
    ~RunOnBoard() {
      if (board != nullptr) board->RunEnded();
    }
    RunOnBoard(const RunOnBoard&) = delete;
    RunOnBoard& operator=(const RunOnBoard&) = delete;
  } run_on_board(deps.status);

  std::unique_ptr<FrameFeed> camera = deps.open_camera();
  if (!camera) return;

  std::unique_ptr<Pusher> pusher;
  // Every way out: the publisher goes first, then the camera stream.
  struct CloseInOrder {
    std::unique_ptr<Pusher>& pusher;
    std::unique_ptr<FrameFeed>& camera;
    ~CloseInOrder() {
      if (pusher) pusher->Close();
      pusher.reset();
      camera.reset();
    }
  } close_in_order{pusher, camera};

  // Lines that carry outside text (the URL, the server's or the network's
  // errors) go through RedactKey: an operator may have pasted the key into
  // the URL, and a server may quote the URL back.
  const auto log = [&deps, stream_key](std::string line) {
    deps.log(RedactKey(std::move(line), stream_key));
  };
  const std::string connected_line =
      "youtube: connected to " +
      UrlWithoutSecrets(ingest_url.empty() ? kDefaultIngestURL : ingest_url);
  const LogSink pusher_log = [&log](std::string_view text) {
    log("youtube: " + std::string(text));
  };
  LiveStatusBoard* const board = deps.status;
  const auto note_error = [board, stream_key](const std::string& text) {
    if (board != nullptr) board->SetLastError(RedactKey(text, stream_key));
  };

  const Destination destination = DestinationOf(ingest_url);
  FirstGopMeter meter;
  int64_t video_kbps = 0;  // the camera's, from the latest measured group of pictures
  CongestionEpisodes episodes;
  int64_t skipped_before = 0;  // by the run's earlier connections
  const auto end_connection = [&] {
    if (!pusher) return;
    if (auto line = episodes.End(deps.now_ms(), skipped_before + pusher->Skipped())) {
      log("youtube: " + *line);
    }
    skipped_before += pusher->Skipped();
    if (deps.uplink != nullptr) deps.uplink->LiveIdle();
  };
  // Every way out (after the publisher has been closed above).
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } say_last_episode{[&] { end_connection(); }};

  // Each frame's units are found once, here; the publisher reads them. The
  // frame's buffer and the index are kept for the next frame.
  media::NalIndex units;
  std::vector<uint8_t> spare;
  seconds backoff = kFirstBackoff;
  bool first_attempt = true;
  int64_t connected_at_ms = 0;
  while (!stop.stopped()) {
    if (!pusher) {
      if (board != nullptr) board->ConnectAttempt(first_attempt);
      first_attempt = false;
      auto connected = deps.new_pusher(ingest_url, stream_key, pusher_log);
      if (!connected) {
        log("youtube: connect failed (retry in " + DurationText(backoff) +
            "): " + connected.error().message());
        note_error(connected.error().message());
        if (deps.wait(stop, backoff)) return;
        if (backoff < kBackoffDoublesBelow) backoff *= 2;
        continue;
      }
      pusher = std::move(*connected);
      meter = FirstGopMeter();
      log(connected_line);
      connected_at_ms = deps.now_ms();
      if (board != nullptr) board->Connected(connected_at_ms);
    }

    // A skip, or a failed fetch that the feed has logged and paused on; the
    // loop's condition sees a stop given during that pause.
    std::optional<Frame> frame = camera->Fetch(stop, std::move(spare));
    if (!frame) continue;

    units.Build(frame->data);
    const bool key = units.IsKeyframe();
    const Status st = pusher->WriteFrame(frame->data, units, frame->ts_us, key);
    if (st && units.HasVCL()) {
      if (auto shape = meter.Picture(frame->ts_us, key, static_cast<int64_t>(frame->data.size()))) {
        shape->width = pusher->Width();
        shape->height = pusher->Height();
        video_kbps = shape->video_kbps;
        std::vector<std::string> warnings = IngestWarnings(destination, *shape);
        if (!warnings.empty()) {
          std::string line = "youtube: stream outside the ingest rules: ";
          for (size_t i = 0; i < warnings.size(); ++i) line += (i ? "; " : "") + warnings[i];
          log(std::move(line));
        }
        if (board != nullptr) board->SetIngestWarnings(std::move(warnings));
      }
    }
    spare = std::move(frame->data);
    if (!st) {
      log("youtube: push error — reconnecting: " + st.error().message());
      note_error(st.error().message());
      if (board != nullptr) board->Disconnected();
      end_connection();
      pusher->Close();
      pusher.reset();
      const bool lasted = deps.now_ms() - connected_at_ms >= kLastingConnectionMs;
      if (lasted) backoff = kFirstBackoff;
      if (deps.wait(stop, lasted ? kPauseAfterWriteError : backoff)) return;
      if (!lasted && backoff < kBackoffDoublesBelow) backoff *= 2;
      continue;
    }
    if (!units.HasVCL()) continue;
    const int64_t now_ms = deps.now_ms();
    if (board != nullptr) {
      if (pusher->LastPictureBytes() > 0) board->FrameSent(now_ms, pusher->LastPictureBytes());
      board->SendState(pusher->LastSkipped(), pusher->LastWithdrawn(), pusher->Congested(),
                       pusher->BehindMs());
    }
    if (auto line = episodes.Note(now_ms, pusher->Congested(), pusher->BehindMs(),
                                  skipped_before + pusher->Skipped())) {
      log("youtube: " + *line);
    }
    // Uploads are asked to yield a step before the push counts as congested:
    // what they already sent still has to drain before the push gains.
    if (deps.uplink != nullptr) {
      deps.uplink->Live(pusher->Congested() || pusher->BehindMs() > kUploadsYieldBehindMs,
                        video_kbps);
    }
  }
}

}  // namespace qb
