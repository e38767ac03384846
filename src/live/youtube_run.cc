/*
 * Runs one publishing session until the stop signal is given. It opens the camera once, then
 * loops: it connects a Pusher through deps.new_pusher when none is held, fetches a frame, and
 * writes it. A failed connect is retried after a backoff that starts at 1 s. A write error drops
 * the pusher and reconnects after 1 s, and a fetch error pauses 10 ms. A true result from
 * deps.wait ends the run, and on every return the pusher is closed before the camera is released.
 */
#include "live/youtube_run.h"

#include <utility>

#include "core/config.h"
#include "media/h264.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kFirstBackoff{1};
constexpr seconds kBackoffDoublesBelow{30};  // so the pauses run 1, 2, 4, 8, 16, 32, 32 ...
constexpr seconds kPauseAfterWriteError{1};
constexpr milliseconds kPauseAfterFetchError{10};

}  // namespace

std::string durationText(seconds d) { return std::to_string(d.count()) + "s"; }

void youtubeRun(const StopSignal& stop, std::string_view ingest_url, std::string_view stream_key,
                const YoutubeRunDeps& deps) {
  std::unique_ptr<LiveFrameSource> camera = deps.open_camera();
  if (!camera) return;
  deps.log("youtube: H.264 stream started");

  std::unique_ptr<Pusher> pusher;
  // Every way out: the publisher goes first, then the camera stream.
  struct CloseInOrder {
    std::unique_ptr<Pusher>& pusher;
    std::unique_ptr<LiveFrameSource>& camera;
    ~CloseInOrder() {
      if (pusher) pusher->Close();
      pusher.reset();
      camera.reset();
    }
  } close_in_order{pusher, camera};

  const std::string connected_line =
      "youtube: connected to " + std::string(ingest_url.empty() ? kDefaultIngestURL : ingest_url);
  const LogSink pusher_log = [&deps](std::string_view text) {
    deps.log("youtube: " + std::string(text));
  };

  seconds backoff = kFirstBackoff;
  while (!stop.stopped()) {
    if (!pusher) {
      auto connected = deps.new_pusher(ingest_url, stream_key, pusher_log);
      if (!connected) {
        deps.log("youtube: connect failed (retry in " + durationText(backoff) +
                 "): " + connected.error().message());
        if (deps.wait(stop, backoff)) return;
        // The doubling comes after the wait, so the logged retry time matches the pause just
        // taken. For example, 16 s becomes 32 s, and 32 s is not below 30 s, so it stays.
        if (backoff < kBackoffDoublesBelow) backoff *= 2;
        continue;
      }
      pusher = std::move(*connected);
      deps.log(connected_line);
      // After a successful connect, a later connect failure starts again from a 1 s pause.
      backoff = kFirstBackoff;
    }

    FrameFetch fetch = camera->nextFrame();
    if (fetch.kind == FrameFetch::Kind::kError) {
      deps.log("youtube: get_buffer: " + fetch.error);
      if (deps.wait(stop, kPauseAfterFetchError)) return;
      continue;
    }
    // A skip goes straight to the next fetch with no pause, though the loop still checks the stop
    // signal first.
    if (fetch.kind == FrameFetch::Kind::kSkip) continue;

    const bool key = media::IsKeyframe(fetch.data);
    if (Status st = pusher->WriteFrame(fetch.data, fetch.ts_us, key); !st) {
      deps.log("youtube: push error — reconnecting: " + st.error().message());
      pusher->Close();
      pusher.reset();
      if (deps.wait(stop, kPauseAfterWriteError)) return;
    }
  }
}

}  // namespace qb
