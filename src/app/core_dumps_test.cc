#include "app/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qb {
namespace {

// In a child, so the test process keeps its own limits.
TEST(SwitchOffCoreDumpsTest, LimitIsZeroForGoodAndTheProcessIsNotDumpable) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!SwitchOffCoreDumps().ok()) _exit(1);
    rlimit got{};
    if (getrlimit(RLIMIT_CORE, &got) != 0 || got.rlim_cur != 0 || got.rlim_max != 0) _exit(2);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(3);
    // Not even this process may raise it again (without privileges).
    const rlimit back{RLIM_INFINITY, RLIM_INFINITY};
    if (geteuid() != 0 && setrlimit(RLIMIT_CORE, &back) == 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qb
