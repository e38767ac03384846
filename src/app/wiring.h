// The production dependencies of the process, built in one place: the real
// camera, the upload client of the moment, the clock and real waits for the
// recording; the camera, the RTMP publisher and real waits for the live push;
// the settings file, reload and statistics for the API. The lower layers take
// these as injected collaborators and never reach for process-wide state.
#pragma once

#include "api/api_context.h"
#include "app/published_config.h"
#include "live/live_push_run.h"
#include "live/live_push_supervisor.h"
#include "recording/recording_env.h"
#include "recording/recording_status.h"
#include "recording/recording_supervisor.h"

namespace qb {

// Each exchange takes the upload client published at its moment; the run
// reads the configuration once, when it starts. The upload queue holds
// QUILLBOX_UPLOAD_QUEUE_MB MiB (1 to 4096; default 32). `published` and
// `status` (may be null) outlive it.
RecordingEnv ProductionRecordingEnv(const PublishedConfig& published,
                                    RecordingStatusBoard* status = nullptr);

// Polls `published` every 10 s; each run gets a detached thread of its own
// with ProductionRecordingEnv, reporting to `status` (may be null).
RecordingSupervisorDeps ProductionRecordingSupervisorDeps(const PublishedConfig& published,
                                                          RecordingStatusBoard* status = nullptr);

// The camera, ConnectPusher, waits that honour the stop signal, the process log.
LivePushRunDeps ProductionLivePushRunDeps();

// Polls `published` every 5 s; each run is RunLivePush with
// ProductionLivePushRunDeps.
LivePushSupervisorDeps ProductionLivePushSupervisorDeps(const PublishedConfig& published);

// The API's handlers on `published`, the settings file and the statistics
// sampler, with `status`' running flags.
ApiContext ProductionApiContext(PublishedConfig& published, StatusSources status);

// Serves the API on the calling thread on API_BIND (default 127.0.0.1: the
// camera's reverse proxy, which enforces the login, reaches the API there)
// at the port of the configuration published now; later reloads do not move
// it. Returns once listening or accepting has failed, after its log line.
void ServeProductionApi(PublishedConfig& published, StatusSources status);

}  // namespace qb
