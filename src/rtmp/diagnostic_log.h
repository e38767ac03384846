// The process's general diagnostic log on standard error: one stamped line per
// call, for the few events that must be visible even when a connection's own
// logger discards everything.
#pragma once

#include <string_view>

namespace qb::rtmp {

// Writes "<local time> INFO <message>\n" to standard error in one write.
void DiagnosticInfo(std::string_view message);

}  // namespace qb::rtmp
