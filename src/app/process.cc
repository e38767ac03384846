#include "app/process.h"

#include <chrono>
#include <thread>

#include "app/core_dumps.h"
#include "app/memory_ceiling.h"
#include "app/published_config.h"
#include "app/repeating_task.h"
#include "app/signals.h"
#include "app/spool_service.h"
#include "app/wiring.h"
#include "core/log_buffer.h"
#include "core/uplink_share.h"
#include "live/live_push_supervisor.h"
#include "recording/recording_status.h"
#include "recording/recording_supervisor.h"

namespace qb {

void RunProcess() {
  // Signals are blocked before any thread exists (the memory watchdog is the
  // first), so every thread inherits the mask and only the signal watcher
  // takes them; core dumps go off as early, before any secret is read. The
  // banner and the first configuration ("config: " line) come before any task
  // that reads it; then the recording supervisor, the live push supervisor
  // (each passes at once) and the refresher; the API serves last, on this
  // thread, and when its listener fails (it logs "API error: <cause>") the
  // process ends with status 0 without stopping the others.
  //
  // This function never returns (the process ends through EndProcess), so its
  // locals outlive every task that uses them, and `stop` is never given.
  BlockTerminationSignals();
  IgnoreBrokenPipe();
  const Status no_core_dumps = SwitchOffCoreDumps();
  MemoryCeiling memory({});
  // A fault that logs many times a second is summarised instead of pushing
  // the in-memory log out; the tick writes the summary of a burst that went
  // quiet when nothing else is logged.
  ProcessLog().SummariseRepeats();
  RepeatingTask log_summaries(std::chrono::seconds(1), [] { ProcessLog().WriteDueSummaries(); });
  Log("quillbox-acap starting");
  if (!no_core_dumps) {
    Log("core dumps could not be switched off: " + no_core_dumps.error().message());
  }
  // Live video first: while the push falls behind, uploads yield.
  UplinkShare uplink;
  PublishedConfig published([&uplink] { return uplink.UploadLimit(); });
  published.Reload();
  RecordingStatusBoard recording_status;
  // With the spool on: opened and drained from the start, and given up to
  // 2 s at a signal to spool what the recording holds.
  SpoolService spool(published, &recording_status, ProductionUploadEnv(published));
  spool.Start(*published.CurrentConfig());
  StartSignalWatcher([&spool] { spool.FlushForExit(std::chrono::seconds(2)); });

  const StopSignal stop;
  RecordingSupervisor recording(
      ProductionRecordingSupervisorDeps(published, &recording_status, &spool));
  LiveStatusBoard live_status;
  LivePushSupervisor live_push(ProductionLivePushSupervisorDeps(published, &live_status, &uplink));
  std::thread([&recording, &stop] { recording.Run(stop); }).detach();
  std::thread([&live_push, &stop] { live_push.Run(stop); }).detach();
  RepeatingTask refresher(kConfigRefreshInterval, [&published] { published.Reload(); });
  ServeProductionApi(
      published,
      StatusSources{
          .recording_running = [&recording] { return recording.Running(); },
          .live_running = [&live_push] { return live_push.Running(); },
          .recording_applied = [&recording] { return recording.AppliedGeneration(); },
          .live_applied = [&live_push] { return live_push.AppliedGeneration(); },
      },
      JobBoards{.recording = &recording_status, .live = &live_status, .spool = &spool});
  EndProcess(0);
}

}  // namespace qb
