/*
 * Zeroes the core limit, then clears the dumpable flag, stopping at the first call that fails.
 */
#include "app/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "core/text_format.h"

namespace qb {

Status SwitchOffCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Error("setrlimit core: " + ErrnoText(errno));
  // A failure here still leaves the zero core limit in place.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error("prctl dumpable: " + ErrnoText(errno));
  }
  return Ok();
}

}  // namespace qb
