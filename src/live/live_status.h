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
#include <vector>

namespace qb {

struct LiveStatus {
  bool running = false;                       // a live push run exists
  bool connected = false;                     // its publisher has had publish accepted
  std::optional<int64_t> connected_since_ms;  // Unix ms of that, while connected
  int64_t bitrate_kbps = 0;                   // video bytes sent over the last 10 s
  // Pictures handed to the connection (and not taken back from its send
  // queue), all runs together.
  int64_t frames_sent = 0;
  int64_t reconnects = 0;  // connection attempts after a run's first one, all runs together
  // Pictures skipped because sending fell behind, all runs together.
  int64_t frames_skipped = 0;
  // Sending is behind the camera by more than the congestion limit, or is
  // skipping to a key frame (live/congestion.h).
  bool congested = false;
  // How far sending was behind the camera at the latest picture (ms).
  int64_t send_lag_ms = 0;
  // The connection's stream against the destination's ingest rules, one text
  // per rule it breaks (live/ingest_rules.h); empty when it keeps them or
  // before they could be measured. Kept across reconnections (it is the
  // camera's stream), cleared when the run ends.
  std::vector<std::string> ingest_warnings;
  // The latest connection or push failure, as logged (stream key masked, URL
  // without user information and query); empty when there was none.
  std::string last_error;
};

class LiveStatusBoard {
 public:
  void RunStarted();
  // Also ends a connection still marked (and congestion with it).
  void RunEnded();
  // A connection attempt of the run: `first` for the run's first one.
  void ConnectAttempt(bool first);
  void Connected(int64_t now_ms);
  void Disconnected();
  // One picture of `video_bytes` payload bytes went to the connection.
  void FrameSent(int64_t now_ms, int64_t video_bytes);
  void SetLastError(std::string text);
  // After each picture: the pictures it skipped (`withdrawn` of them had
  // been counted by FrameSent and are no longer sent), and how sending stands.
  void SendState(int64_t skipped, int64_t withdrawn, bool congested, int64_t send_lag_ms);
  void SetIngestWarnings(std::vector<std::string> warnings);

  // Unix ms now, for the rate window.
  LiveStatus Snapshot(int64_t now_ms) const;

 private:
  // Video bytes per second of the last 10 s: slot = second % 10, valid while
  // its second is within the window. Fixed size: nothing grows.
  static constexpr int kWindowSeconds = 10;
  void EndConnection();  // under mu_
  struct Slot {
    int64_t second = -1;
    int64_t bytes = 0;
  };

  mutable std::mutex mu_;
  LiveStatus status_;                        // guarded by mu_; bitrate computed on Snapshot
  std::array<Slot, kWindowSeconds> window_;  // guarded by mu_
};

}  // namespace qb
