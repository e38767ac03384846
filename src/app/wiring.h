// The production dependencies of the process, built in one place: the real
// camera, the upload client of the moment, the clock and real waits for the
// recording; the camera, the RTMP publisher and real waits for the live push;
// the settings file, reload and statistics for the API. The lower layers take
// these as injected collaborators and never reach for process-wide state.
#pragma once

#include "api/api_context.h"
#include "live/live_push_run.h"
#include "live/live_push_supervisor.h"
#include "recording/recording_env.h"
#include "recording/recording_supervisor.h"

namespace qb {

// Each exchange takes the upload client published at its moment; the run
// reads the configuration once, when it starts.
RecordingEnv ProductionRecordingEnv();

// Polls the published configuration every 10 s; each run gets a detached thread of its own
// with ProductionRecordingEnv.
RecordingSupervisorDeps ProductionRecordingSupervisorDeps();

// The camera, NewPusher, waits that honour the stop signal, the process log.
LivePushRunDeps ProductionLivePushRunDeps();

// Polls the published configuration every 5 s; each run is RunLivePush with
// ProductionLivePushRunDeps.
LivePushSupervisorDeps ProductionLivePushSupervisorDeps();

// The API's handlers on the published configuration, the settings file and the statistics
// sampler, with `status`' running flags.
ApiContext ProductionApiContext(StatusSources status);

// Serves the API on the calling thread on API_BIND (default 127.0.0.1: the
// camera's reverse proxy, which enforces the login, reaches the API there)
// at the port of the configuration published now; later reloads do not move
// it. Returns once listening or accepting has failed, after its log line.
void ServeProductionApi(StatusSources status);

}  // namespace qb
