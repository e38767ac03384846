// The two read-only views of the API: the status ("health") and the
// configuration ("config"). Built afresh for each request; neither ever holds
// the live stream key or a URL's query.
#pragma once

#include "api/api_context.h"
#include "api/json_table.h"

namespace qb {

// Nine members from one snapshot of the effective configuration and the two
// running flags.
JsonTable StatusJson(const ApiContext& ctx);

// Eleven members: the settings file is read first (only its presign URL is
// shown, as "presign_config"), then one snapshot of the effective
// configuration and the running flags. Presign URLs are shown without their
// query part, which holds the device's token.
JsonTable ConfigJson(const ApiContext& ctx);

}  // namespace qb
