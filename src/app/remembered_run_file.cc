/*
 * Keeps the remembered run as two numbers in one file, writing a temporary file first and renaming
 * it over the old one.
 */
#include "app/remembered_run_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/app_config.h"
#include "core/text_format.h"

namespace qb {
namespace {

std::string Path() { return SettingsDir() + "/recording-clock"; }

}  // namespace

RememberedRun LoadRememberedRun() {
  std::ifstream in(Path());
  RememberedRun run;
  long long start = 0, end = 0;
  // A missing, short or malformed file, or a start of 0 or less, returns the run
  // default-constructed.
  if (in >> start >> end && start > 0 && end >= 0) {
    run.start_ms = start;
    run.end_ms = end;
  }
  return run;
}

Status SaveRememberedRun(const RememberedRun& run) {
  const std::string path = Path(), tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << run.start_ms << ' ' << run.end_ms << '\n';
    if (!out.flush()) return Error("write " + tmp + ": failed");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error("rename " + tmp + ": " + ErrnoText(errno));
  }
  return Ok();
}

}  // namespace qb
