#include "recording/spool_drain.h"

#include <algorithm>
#include <utility>

#include "core/log_buffer.h"

namespace qb {
namespace {

constexpr const char kVideoMP4[] = "video/mp4";
// The manifest's cadence, as for live uploads: after the first, then every fourth.
constexpr int kManifestEvery = 4;

std::string Describe(const SpoolKey& key) {
  return key.kind == SpoolKind::kInit ? "init segment of run " + std::to_string(key.run_start_ms)
                                      : "segment " + std::to_string(key.segment_ts) + " of run " +
                                            std::to_string(key.run_start_ms);
}

}  // namespace

SpoolDrain::SpoolDrain(Spool& spool, SpoolRunBook& book, SpoolDrainEnv env)
    : spool_(spool), book_(book), env_(std::move(env)) {}

SpoolDrain::Step SpoolDrain::DrainOldest() {
  const std::string presign_url = env_.presign_url();
  if (presign_url.empty()) return Step::kFailed;
  const std::optional<SpoolEntry> oldest = spool_.Oldest();
  if (!oldest) return FinishLeftRuns(presign_url) ? Step::kIdle : Step::kFailed;
  return oldest->key.kind == SpoolKind::kInit ? DrainInit(oldest->key, presign_url)
                                              : DrainMedia(oldest->key, presign_url);
}

SpoolDrain::Step SpoolDrain::DrainInit(const SpoolKey& key, const std::string& presign_url) {
  const int64_t run = key.run_start_ms;
  Result<SpoolFile> file = spool_.Read(key);
  if (!file) return Step::kProgress;  // removed (and said) by the spool
  book_.Adopt(file->meta);
  std::optional<std::string> manifest_url;
  if (!book_.IsInitUploaded(run)) {
    Result<PresignResponse> resp = env_.presign(presign_url, run, run, std::nullopt);
    if (!resp || !resp->init) {
      Log("recording: spool: presign for " + Describe(key) + " failed" +
          (resp ? std::string() : ": " + resp.error().message()));
      return Step::kFailed;
    }
    if (Status st = env_.put(resp->init->url, file->payload, kVideoMP4); !st) {
      Log("recording: spool: upload of " + Describe(key) + ": " + st.error().message());
      return Step::kFailed;
    }
    book_.InitUploaded(run, resp->init->key);
    if (resp->manifest) manifest_url = resp->manifest->url;
  }
  spool_.Remove(key);
  AfterDrained(run, manifest_url);
  return Step::kProgress;
}

SpoolDrain::Step SpoolDrain::DrainMedia(const SpoolKey& key, const std::string& presign_url) {
  const int64_t run = key.run_start_ms;
  Result<SpoolFile> file = spool_.Read(key);
  if (!file) return Step::kProgress;
  book_.Adopt(file->meta);
  std::optional<std::string> manifest_url;
  // Uploaded already: a process ended between the upload and the deletion.
  if (!book_.IsUploaded(run, key.segment_ts)) {
    const int64_t wanted[] = {key.segment_ts};
    Result<PresignResponse> resp =
        env_.presign(presign_url, run, 0, std::span<const int64_t>(wanted));
    if (!resp) {
      Log("recording: spool: presign for " + Describe(key) + ": " + resp.error().message());
      return Step::kFailed;
    }
    const auto target = std::find_if(resp->segments.begin(), resp->segments.end(),
                                     [&](const auto& s) { return s.ts == key.segment_ts; });
    if (target == resp->segments.end()) {
      Log("recording: spool: no presigned url for " + Describe(key));
      return Step::kFailed;
    }
    if (Status st = env_.put(target->url, file->payload, kVideoMP4); !st) {
      Log("recording: spool: upload of " + Describe(key) + ": " + st.error().message());
      return Step::kFailed;
    }
    // Listed before the file goes: a process killed in between uploads it
    // again at most, and lists it once.
    book_.SegmentUploaded(run, key.segment_ts);
    if (resp->manifest) manifest_url = resp->manifest->url;
  }
  spool_.Remove(key);
  AfterDrained(run, manifest_url);
  return Step::kProgress;
}

void SpoolDrain::AfterDrained(int64_t run, const std::optional<std::string>& manifest_url) {
  Cadence& c = cadence_[run];
  ++c.since;
  const bool last = !spool_.HoldsRun(run);
  if (manifest_url && (!c.written || c.since >= kManifestEvery || last)) {
    book_.WriteManifest(run, *manifest_url, env_.put_manifest);
    c.written = true;
    c.since = 0;
  }
  if (last) {
    cadence_.erase(run);
    // Without a manifest URL in hand (the segment had been uploaded before),
    // the final manifest is left to FinishLeftRuns, which asks for one.
    if (manifest_url) book_.FinishIfDone(run);
  }
}

bool SpoolDrain::FinishLeftRuns(const std::string& presign_url) {
  bool all = true;
  for (const int64_t run : spool_.RunStates()) {
    if (book_.IsLive(run) || spool_.HoldsRun(run)) continue;
    // An earlier process ended without its final manifest: write it with
    // every segment it uploaded (a fresh request hands out the manifest URL).
    const std::vector<int64_t> uploaded = book_.Uploaded(run);
    if (!uploaded.empty()) {
      const int64_t wanted[] = {uploaded.back()};
      Result<PresignResponse> resp =
          env_.presign(presign_url, run, 0, std::span<const int64_t>(wanted));
      if (!resp) {
        Log("recording: spool: presign for the manifest of run " + std::to_string(run) + ": " +
            resp.error().message());
        all = false;  // tried again at the next pass
        continue;
      }
      if (resp->manifest) book_.WriteManifest(run, resp->manifest->url, env_.put_manifest);
    }
    book_.FinishIfDone(run);
  }
  return all;
}

void RunSpoolDrain(const StopSignal& stop, SpoolDrain& drain, const SpoolDrainPacing& pacing) {
  std::chrono::milliseconds backoff = pacing.first_backoff;
  while (!stop.stopped()) {
    if (pacing.live_idle && !pacing.live_idle()) {
      stop.WaitFor(pacing.poll);
      continue;
    }
    switch (drain.DrainOldest()) {
      case SpoolDrain::Step::kProgress:
        backoff = pacing.first_backoff;
        break;
      case SpoolDrain::Step::kIdle:
        backoff = pacing.first_backoff;
        stop.WaitFor(pacing.poll);
        break;
      case SpoolDrain::Step::kFailed:
        stop.WaitFor(backoff);
        backoff = std::min(backoff * 2, pacing.max_backoff);
        break;
    }
  }
}

}  // namespace qb
