// The one way a recording's objects reach the store, for live segments (the
// run's upload task) and spooled ones (the drain) alike: the same attempts,
// the same fresh URLs, the same manifest cadence, all noted in the run's
// ledger.
//
// Log texts (besides those of the presign and upload client):
//   "recording: init presign failed"
//   "recording: fresh URLs — init + manifest (bucket=<bucket>)"
//   "recording: init upload: <cause>"
//   "recording: presign batch: <cause>"
//   "recording: fresh URLs — <n> segment presigns + manifest (bucket=<bucket>)"
//   "recording: <name> URL expired — asking for a fresh one"
//   "recording: manifest PUT: <cause>"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/stop_signal.h"
#include "recording/recording_env.h"
#include "recording/recording_status.h"
#include "recording/run_ledger.h"

namespace qb {

// A media segment on its way: from memory or from the spool.
struct SegmentUpload {
  std::string name;  // in log lines: "seg <n>", or which spooled segment
  int64_t ts_ms = 0;
  int64_t end_ms = 0;
  std::span<const uint8_t> bytes;
  bool from_spool = false;
};

class Uploader {
 public:
  enum class Outcome {
    kStored,
    kNoURL,   // the presign service gave no URL for it (said in the log)
    kFailed,  // every attempt failed; `error` says the last cause
  };
  struct Stored {
    Outcome outcome = Outcome::kStored;
    std::optional<Error> error;
  };

  // `env` and `status` (may be null) outlive the uploader.
  Uploader(const UploadEnv& env, RecordingStatusBoard* status) : env_(env), status_(status) {}

  // The init segment: an init request, then one PUT. Notes the key (and the
  // manifest URL) in the ledger. The error is the line already logged.
  Status StoreInit(RunLedger& run, const std::string& presign_url, std::span<const uint8_t> init,
                   const StopSignal& cancel);

  // A media segment: its URL from the ledger's cache or a segment request,
  // then up to three PUTs, 1 s, 2 s and 3 s apart (also after the last), or
  // fewer once `hard_stop` is given; a URL that expired while the segment
  // waited is asked for afresh once, and that attempt does not count. Once
  // stored it is noted in the ledger, and the manifest written when due.
  Stored StoreSegment(RunLedger& run, const std::string& presign_url, const SegmentUpload& segment,
                      const StopSignal& hard_stop);

  // Writes the run's newest manifest when the ledger says it is due: up to
  // three PUTs, 1 s and 2 s apart. Asks the presign service for a manifest
  // URL when the ledger has none. True when nothing is due any more.
  bool WriteManifestIfDue(RunLedger& run, const std::string& presign_url,
                          const StopSignal& hard_stop);

 private:
  std::optional<std::string> LookUpSegmentURL(RunLedger& run, const std::string& presign_url,
                                              int64_t ts_ms, bool fresh);
  void NoteFailure(const Error& e, bool presign);

  const UploadEnv& env_;
  RecordingStatusBoard* const status_;
};

}  // namespace qb
