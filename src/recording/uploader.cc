/*
 * Stores a recording's init segment, media segments and manifest through the environment's presign
 * and PUT calls, keeping the run's ledger and the optional status in step. StoreInit presigns the
 * init and manifest targets and PUTs the init. StoreSegment takes a cached or freshly presigned
 * URL, PUTs with up to three counted attempts and pauses of 1, 2 and 3 s, then marks the segment
 * stored and writes the manifest if due. Each successful presign notes the manifest URL in the
 * ledger, or that there is none. Failures are sorted by NoteFailure into the status's failure
 * kinds.
 */
#include "recording/uploader.h"

#include <algorithm>
#include <cctype>

#include "core/log_buffer.h"

namespace qb {
namespace {

constexpr const char kVideoMP4[] = "video/mp4";
constexpr int kUploadAttempts = 3;

// A pre-signed URL that has outlived its lifetime is refused with 403 and a
// body that says so ("Request has expired" in object storage's XML answer).
bool SaysExpired(const Error& e) {
  std::string text = e.message();
  // Only a PUT refused with 403 counts, so "s3 put 400: Request has expired" keeps its URL; the
  // body is lowercased so its case does not matter.
  if (text.rfind("s3 put 403: ", 0) != 0) return false;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("request has expired") != std::string::npos;
}

}  // namespace

void Uploader::NoteFailure(const Error& e, bool presign) {
  if (status_ == nullptr) return;
  UploadFailureKind kind = UploadFailureKind::kConnection;
  const std::string& text = e.message();
  // A presign failure is classed as such whatever its text; after that a timeout wins over the
  // status prefix, and anything else counts as a connection failure.
  if (presign) {
    kind = UploadFailureKind::kPresign;
  } else if (e.Is(ErrorKind::kTimeout)) {
    kind = UploadFailureKind::kTimeout;
  } else if (text.rfind("s3 put 4", 0) == 0) {
    kind = UploadFailureKind::kStore4xx;
  } else if (text.rfind("s3 put 5", 0) == 0) {
    kind = UploadFailureKind::kStore5xx;
  }
  status_->UploadFailed(kind);
}

Status Uploader::StoreInit(RunLedger& run, const std::string& presign_url,
                           std::span<const uint8_t> init, const StopSignal& cancel) {
  const RunInfo& info = run.info();
  auto resp = env_.presign(presign_url, info.run_start_ms, info.run_start_ms, std::nullopt);
  // An answer without an init target fails the same way as a failed presign.
  if (!resp || !resp->init) {
    NoteFailure(resp ? Error("no init target") : resp.error(), true);
    const std::string line = "recording: init presign failed";
    Log(line);
    return Error(line);
  }
  if (resp->manifest) {
    run.NoteManifestURL(resp->manifest->url);
  } else {
    run.NoManifestTarget();
  }
  Log("recording: fresh URLs — init + manifest (bucket=" + resp->bucket + ")");
  if (auto st = env_.put(resp->init->url, init, kVideoMP4, cancel); !st) {
    NoteFailure(st.error(), false);
    const std::string line = "recording: init upload: " + st.error().message();
    Log(line);
    return Error(line);
  }
  // The init's key reaches the ledger only once its PUT has succeeded.
  run.InitStored(resp->init->key);
  return Ok();
}

std::optional<std::string> Uploader::LookUpSegmentURL(RunLedger& run,
                                                      const std::string& presign_url, int64_t ts_ms,
                                                      bool fresh) {
  if (!fresh) {
    if (auto cached = run.TakeCachedURL(ts_ms)) return cached;
  }
  // Asks for this timestamp alone; every segment URL in the answer is cached, and the return is
  // nullopt when the answer lacked this one.
  const int64_t wanted[] = {ts_ms};
  auto resp =
      env_.presign(presign_url, run.info().run_start_ms, 0, std::span<const int64_t>(wanted));
  if (!resp) {
    NoteFailure(resp.error(), true);
    const std::string line = "recording: presign batch: " + resp.error().message();
    Log(line);
    if (status_ != nullptr) status_->SetLastError(line);
    return std::nullopt;
  }
  if (resp->manifest) {
    run.NoteManifestURL(resp->manifest->url);
  } else {
    run.NoManifestTarget();
  }
  for (auto& seg : resp->segments) run.CacheURL(seg.ts, std::move(seg.url));
  Log("recording: fresh URLs — " + std::to_string(resp->segments.size()) +
      " segment presigns + manifest (bucket=" + resp->bucket + ")");
  return run.TakeCachedURL(ts_ms);
}

Uploader::Stored Uploader::StoreSegment(RunLedger& run, const std::string& presign_url,
                                        const SegmentUpload& seg, const StopSignal& hard_stop) {
  auto url = LookUpSegmentURL(run, presign_url, seg.ts_ms, false);
  if (!url) return {Outcome::kNoURL, std::nullopt};
  std::optional<Error> last_error;
  bool refreshed = false;
  // The attempt is counted only at the bottom, so the refresh's `continue` is free: expired once
  // gives two PUTs and no pause; expired for good gives one refresh, then three attempts with
  // pauses of 1, 2 and 3 s.
  for (int attempt = 1; attempt <= kUploadAttempts;) {
    auto st = env_.put(*url, seg.bytes, kVideoMP4, hard_stop);
    if (st) {
      last_error.reset();
      break;
    }
    last_error = st.error();
    NoteFailure(st.error(), false);
    // The URL waited past its lifetime: a fresh one, once, and that attempt
    // does not count.
    if (!refreshed && SaysExpired(st.error())) {
      refreshed = true;
      Log("recording: " + seg.name + " URL expired — asking for a fresh one");
      // If the fresh presign fails, this attempt pauses and counts like any other.
      if (auto fresh = LookUpSegmentURL(run, presign_url, seg.ts_ms, true)) {
        url = std::move(fresh);
        continue;
      }
    }
    // Also after the last attempt: a store that just failed gets a moment.
    const bool hard_stopped = env_.retry_wait(std::chrono::seconds(attempt), hard_stop);
    ++attempt;
    if (hard_stopped) break;
  }
  if (last_error) return {Outcome::kFailed, std::move(last_error)};
  run.SegmentStored(seg.ts_ms, seg.end_ms, seg.from_spool);
  if (status_ != nullptr) {
    status_->SegmentUploaded(env_.now_ms(), static_cast<int64_t>(seg.bytes.size()));
  }
  // The segment counts as stored whether or not this manifest write succeeds.
  WriteManifestIfDue(run, presign_url, hard_stop);
  return {Outcome::kStored, std::nullopt};
}

bool Uploader::WriteManifestIfDue(RunLedger& run, const std::string& presign_url,
                                  const StopSignal& hard_stop) {
  // Nothing due is a success.
  if (!run.ManifestDue()) return true;
  if (run.NeedsManifestURL()) {
    // A run an earlier process left behind: a segment request for its newest
    // listed segment hands out the manifest's URL too.
    const std::vector<int64_t> listed = run.Listed();
    const int64_t wanted[] = {listed.back()};
    auto resp =
        env_.presign(presign_url, run.info().run_start_ms, 0, std::span<const int64_t>(wanted));
    if (!resp) {
      NoteFailure(resp.error(), true);
      Log("recording: presign for the manifest of run " + std::to_string(run.info().run_start_ms) +
          ": " + resp.error().message());
      return false;
    }
    if (resp->manifest) {
      run.NoteManifestURL(resp->manifest->url);
    } else {
      // With no manifest target there is nothing to write, so this counts as done.
      run.NoManifestTarget();
      return true;
    }
  }
  // The lock is held across all attempts and their pauses.
  auto lock = run.LockManifest();
  for (int attempt = 1;; ++attempt) {
    // Drafted anew for every attempt: the newest list, the time of this PUT.
    std::optional<RunLedger::Draft> draft = run.DraftManifest(env_.now_ms());
    if (!draft) return true;
    auto st = env_.put_manifest(draft->url, draft->body);
    if (st) {
      run.ManifestStored(draft->version);
      // False when the ledger is due again after this draft's version, such as a segment listed
      // meanwhile.
      return !run.ManifestDue();
    }
    NoteFailure(st.error(), false);
    // No pause follows the third failure: three refusals give waits of 1 and 2 s and one failure
    // line.
    if (attempt >= kUploadAttempts || env_.retry_wait(std::chrono::seconds(attempt), hard_stop)) {
      const std::string line = "recording: manifest PUT: " + st.error().message();
      Log(line);
      if (status_ != nullptr) status_->SetLastError(line);
      return false;
    }
  }
}

}  // namespace qb
