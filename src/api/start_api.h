// The API's entry for the process: serves the local HTTP API on the calling
// thread until its listener fails.
#pragma once

#include "api/api_context.h"

namespace qb {

// Listens on API_BIND (default 127.0.0.1: the camera's reverse proxy, which
// enforces the login, reaches the API there) at the port of the current
// configuration, logs "API listening on <host>:<port>", and serves. Returns
// only after logging "API error: <reason>" when listening or accepting
// fails. `sources` gives the supervisors' running flags.
void startAPI(const StatusSources& sources = {});

// The production wiring of the handlers: the process-wide configuration,
// settings file, reload and statistics sampler, with `sources`' flags.
ApiContext processApiContext(const StatusSources& sources);

}  // namespace qb
