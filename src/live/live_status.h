// What the live push is doing right now, for the API's status action: written
// by the live push run (and its publisher's frames), read by API requests.
//
// Threads: every method may be called from any thread; one mutex guards the
// board, and nothing else is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

struct LiveStatus {
  bool running = false;                       // a live push run exists
  bool connected = false;                     // its publisher has had publish accepted
  std::optional<int64_t> connected_since_ms;  // Unix ms of that, while connected
  int64_t bitrate_kbps = 0;                   // video bytes sent over the last 10 s
  int64_t frames_sent = 0;                    // pictures sent, all runs together
  int64_t reconnects = 0;  // connection attempts after a run's first one, all runs together
  // The latest connection or push failure, as logged (stream key masked, URL
  // without user information and query); empty when there was none.
  std::string last_error;
};

class LiveStatusBoard {
 public:
  void RunStarted();
  // Also ends a connection still marked.
  void RunEnded();
  // A connection attempt of the run: `first` for the run's first one.
  void ConnectAttempt(bool first);
  void Connected(int64_t now_ms);
  void Disconnected();
  // One picture of `video_bytes` payload bytes went to the connection.
  void FrameSent(int64_t now_ms, int64_t video_bytes);
  void SetLastError(std::string text);

  // Unix ms now, for the rate window.
  LiveStatus Snapshot(int64_t now_ms) const;

 private:
  // Video bytes per second of the last 10 s: slot = second % 10, valid while
  // its second is within the window. Fixed size: nothing grows.
  static constexpr int kWindowSeconds = 10;
  struct Slot {
    int64_t second = -1;
    int64_t bytes = 0;
  };

  mutable std::mutex mu_;
  LiveStatus status_;                        // guarded by mu_; bitrate computed on Snapshot
  std::array<Slot, kWindowSeconds> window_;  // guarded by mu_
};

}  // namespace qb
