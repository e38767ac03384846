// The production dependencies of the process, built in one place: the real
// camera, the upload client of the moment, the clock and real waits for the
// recording; the camera, the RTMP publisher and real waits for the live push;
// the settings file, reload and statistics for the API. The lower layers take
// these as injected collaborators and never reach for process-wide state.
#pragma once

#include "api/api_context.h"
#include "app/published_config.h"
#include "app/spool_service.h"
#include "live/live_push_run.h"
#include "live/live_push_supervisor.h"
#include "live/live_status.h"
#include "recording/recording_env.h"
#include "recording/recording_status.h"
#include "recording/recording_supervisor.h"

namespace qb {

// The presign and upload exchanges on the process's one upload client, the
// clocks and real waits: for the runs and the spool's drain alike.
// `published` outlives it.
UploadEnv ProductionUploadEnv(const PublishedConfig& published);

// The run reads the configuration once, when it starts. The upload queue
// holds at least QUILLBOX_UPLOAD_QUEUE_MB MiB (1 to 4096; default 32).
// `published`, `status` and `spool` (either may be null) outlive it.
RecordingEnv ProductionRecordingEnv(const PublishedConfig& published,
                                    RecordingStatusBoard* status = nullptr,
                                    SpoolService* spool = nullptr);

// Polls `published` every 10 s; each run gets a detached thread of its own
// with ProductionRecordingEnv, reporting to `status` (may be null).
RecordingSupervisorDeps ProductionRecordingSupervisorDeps(const PublishedConfig& published,
                                                          RecordingStatusBoard* status = nullptr,
                                                          SpoolService* spool = nullptr);

// The camera, ConnectPusher, waits that honour the stop signal, the process
// log, the system clock, `status` and `uplink` (each may be null; they
// outlive the runs).
LivePushRunDeps ProductionLivePushRunDeps(LiveStatusBoard* status = nullptr,
                                          UplinkShare* uplink = nullptr);

// Polls `published` every 5 s; each run is RunLivePush with
// ProductionLivePushRunDeps(status, uplink).
LivePushSupervisorDeps ProductionLivePushSupervisorDeps(const PublishedConfig& published,
                                                        LiveStatusBoard* status = nullptr,
                                                        UplinkShare* uplink = nullptr);

// The API's handlers on `published`, the settings file and the statistics
// sampler, with `status`' running flags.
// The runs' counters behind the status action; either may be null (read as
// zero). Both outlive the API.
struct JobBoards {
  const RecordingStatusBoard* recording = nullptr;
  const LiveStatusBoard* live = nullptr;
  const SpoolService* spool = nullptr;
};

ApiContext ProductionApiContext(PublishedConfig& published, StatusSources status,
                                const JobBoards& boards);

// Serves the API on the calling thread on API_BIND (default 127.0.0.1: the
// camera's reverse proxy, which enforces the login, reaches the API there)
// at the port of the configuration published now; later reloads do not move
// it. Returns once listening or accepting has failed, after its log line.
void ServeProductionApi(PublishedConfig& published, StatusSources status, const JobBoards& boards);

}  // namespace qb
