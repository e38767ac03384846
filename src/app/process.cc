#include "app/process.h"

#include "api/start_api.h"
#include "app/memory_ceiling.h"
#include "app/repeating_task.h"
#include "app/signals.h"
#include "recording/recording_supervisor.h"
#include "core/current.h"
#include "core/log_buffer.h"
#include "live/live_push_supervisor.h"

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
  reloadConfig();
  // 4, 5. Signal queue and watcher.
  StartSignalWatcher();
  // 6. Long-lived tasks, in this order:
  //    - the recording supervisor, cloudRecordLoop (polls at once, then every 10 s);
  //    - the live push supervisor, LivePushSupervisorLoop (polls at once, then every 5 s);
  //    - the configuration refresher.
  startCloudRecordLoop();
  StartLivePushSupervisor();
  RepeatingTask refresher(kConfigRefreshInterval, [] { reloadConfig(); });
  // 7. The API on this thread: startAPI serves until its listener fails, logs
  //    "API error: %v" itself and returns; the process then ends with status 0
  //    without stopping the other tasks.
  startAPI(StatusSources{.recording_running = recIsRunning, .live_running = ytIsRunning});
  EndProcess(0);
}

}  // namespace qb
