// What the device remembers of its newest recording run across restarts
// (recording/run_clock.h), kept whether or not the spool is on: one line
// "<start ms> <end ms>" in "recording-clock" beside the settings file,
// replaced through a temporary file and a rename. A file that is missing or
// cannot be read remembers nothing.
#pragma once

#include "core/error.h"
#include "recording/run_clock.h"

namespace qb {

RememberedRun LoadRememberedRun();
Status SaveRememberedRun(const RememberedRun& run);

}  // namespace qb
