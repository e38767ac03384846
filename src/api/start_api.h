// Serves the local HTTP API on the calling thread until its listener fails.
#pragma once

#include <string>

#include "api/api_context.h"

namespace qb {

// Listens on `host`:`port`, logs "API listening on <host>:<port>" (and a
// warning, "API warning: listening beyond loopback on <host>:<port> — ...",
// when the address is not a loopback one), and serves with `ctx`. Returns only after logging "API
// error: <reason>" when listening or accepting fails.
void StartApi(const std::string& host, const std::string& port, const ApiContext& ctx);

}  // namespace qb
