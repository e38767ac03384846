// One live push run: the camera's H.264 stream forwarded to the RTMP ingest,
// across network and server failures, until the run is told to stop.
//
// Threads: the run is one task (started by the live push supervisor) that
// owns its camera stream and its publisher; it looks at its stop signal at
// the top of each turn and during every wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/frame_feed.h"
#include "core/error.h"
#include "core/stop_signal.h"
#include "core/uplink_share.h"
#include "live/live_status.h"
#include "live/pusher.h"
#include "live/redact_key.h"

namespace qb {

// What the run needs from the world; tests substitute fakes and instant waits.
struct LivePushRunDeps {
  // Opens and starts the camera stream and logs the outcome ("youtube:
  // vdo_stream_new(H264) failed: <text>", "youtube: vdo_stream_start failed:
  // <text>" or "youtube: H.264 stream started"); null when it could not be
  // opened.
  // The feed's failed fetches are logged with the same "youtube: " prefix.
  std::function<std::unique_ptr<FrameFeed>()> open_camera;
  // ConnectPusher.
  std::function<Result<std::unique_ptr<Pusher>>(std::string_view ingest_url,
                                                std::string_view stream_key, LogSink logf)>
      new_pusher;
  // Waits `d` or until `stop` is given; true when stopped.
  std::function<bool(const StopSignal& stop, std::chrono::milliseconds d)> wait;
  std::function<void(std::string_view)> log;
  // Unix ms; tells how long a connection lasted and stamps the status board.
  std::function<int64_t()> now_ms;
  // Optional; not owned, outlives the run.
  LiveStatusBoard* status = nullptr;
  // Optional; not owned, outlives the run: told after each picture whether
  // sending is congested, so that uploads yield (core/uplink_share.h).
  UplinkShare* uplink = nullptr;
};

// Runs until `stop` is given or the camera stream cannot be opened. A failed
// connection attempt (refused, TLS, a publish the server rejected or did not
// answer) is retried after 1, 2, 4, 8, 16 and then 32 s. A failed frame write
// closes the publisher; a connection that had lasted 10 s or more connects
// again after 1 s and starts the back-off afresh, a shorter one counts as a
// failed attempt and waits the back-off, which keeps doubling. On every way
// out the publisher is closed before the camera stream is released. The
// stream key goes only to ConnectPusher and never into a log line; the ingest
// URL is logged without user information and query.
//
// While the uplink cannot carry the video, pictures are skipped to the next
// key frame (live/congestion.h); the log says when congestion starts and,
// once it has been over for 10 s, what it cost. A connection's first group
// of pictures is checked against the destination's ingest rules
// (live/ingest_rules.h): what it breaks is logged once per connection as
// "youtube: stream outside the ingest rules: <texts>" (joined by "; ") and shown
// on the status board; the push goes on.
void RunLivePush(const StopSignal& stop, std::string_view ingest_url, std::string_view stream_key,
                 const LivePushRunDeps& deps);

// "1s", "32s": whole seconds as a duration text.
std::string DurationText(std::chrono::seconds d);

}  // namespace qb
