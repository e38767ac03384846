#include "app/process.h"

#include <thread>

#include "app/memory_ceiling.h"
#include "app/published_config.h"
#include "app/repeating_task.h"
#include "app/signals.h"
#include "app/wiring.h"
#include "core/log_buffer.h"
#include "live/live_push_supervisor.h"
#include "recording/recording_supervisor.h"

namespace qb {

void RunProcess() {
  // Before any thread exists (the memory watchdog is the first), so that every
  // thread inherits the mask and only the signal watcher takes the signals.
  BlockTerminationSignals();
  IgnoreBrokenPipe();

  // 1. Soft memory ceiling.
  MemoryCeiling memory({});
  // 2. Banner.
  Log("quillbox-acap starting");
  // 3. First configuration and upload client; logs the "config: " line.
  PublishedConfig published;
  published.Reload();
  // 4, 5. Signal queue and watcher.
  StartSignalWatcher();
  // 6. Long-lived tasks, in this order:
  //    - the recording supervisor (polls at once, then every 10 s);
  //    - the live push supervisor (polls at once, then every 5 s);
  //    - the configuration refresher.
  // This function never returns (the process ends through EndProcess), so
  // these locals outlive every thread that uses them, and `stop` is never
  // given: the supervisors run for the life of the process.
  const StopSignal stop;
  RecordingSupervisor recording(ProductionRecordingSupervisorDeps(published));
  LivePushSupervisor live_push(ProductionLivePushSupervisorDeps(published));
  std::thread([&recording, &stop] { recording.Run(stop); }).detach();
  std::thread([&live_push, &stop] { live_push.Run(stop); }).detach();
  RepeatingTask refresher(kConfigRefreshInterval, [&published] { published.Reload(); });
  // 7. The API on this thread: it serves until its listener fails, logs
  //    "API error: <cause>" itself and returns; the process then ends with
  //    status 0 without stopping the other tasks.
  ServeProductionApi(published, StatusSources{
      .recording_running = [&recording] { return recording.Running(); },
      .live_running = [&live_push] { return live_push.Running(); },
  });
  EndProcess(0);
}

}  // namespace qb
