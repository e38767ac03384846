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

// Eleven members, and the spool's two once the settings file names one:
// the settings file is read first (only its presign URL is shown, as
// "presign_config"), then one snapshot of the effective configuration and
// the running flags. Each setting is shown as core/settings_table.h says:
// URLs without their query (the device's token) and user information, the
// stream key only as whether it is set.
JsonTable ConfigJson(const ApiContext& ctx);

}  // namespace qb
