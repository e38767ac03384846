// Keeps the process's memory, where the stream key and the device's token
// live, out of core files and away from other processes of its user.
#pragma once

#include "core/error.h"

namespace qb {

// Sets the core file size limit to 0 (soft and hard, so nothing in the
// process can raise it again) and marks the process not dumpable. The limit
// stops core files wherever the kernel or a core handler honours it; "not
// dumpable" stops them even where a handler would not, and also keeps every
// other process of the same user (on the camera, every application runs as
// the same user) from attaching to this one or reading its memory and
// environment through /proc. Call before any thread starts. Errors name the
// call that failed.
Status SwitchOffCoreDumps();

}  // namespace qb
