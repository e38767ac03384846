// The process-wide published records. Each is an immutable record behind a
// shared pointer, swapped whole by reloadConfig(); shared ownership is the
// design here, so a reader holding an old record keeps a valid one.
#pragma once

#include <memory>

#include "core/config.h"

namespace qb {

struct Sender;  // core/sender.h

// Snapshots of the published records; never empty after the first reload.
std::shared_ptr<const Config> currentConfig();
std::shared_ptr<const Sender> currentSender();

// Builds and publishes a new Config and then a new Sender, serialised by one
// lock so that a reload that read older settings never publishes last.
void reloadConfig();

}  // namespace qb
