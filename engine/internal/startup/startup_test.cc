#include "engine/internal/startup/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrx::startup {
namespace {

// What the child saw, as plain bytes for the pipe.
struct seen {
  uint64_t before = 0, soft = 0, hard = 0;
  bool raised = false, pipeFailed = false, fileTooBig = false;
};

// In a child of its own, started with a soft limit of 64 under a hard
// limit of 256: Prepare takes all 256, and neither a write to a pipe whose
// reader is gone nor one past the file-size limit kills the process: they
// fail with EPIPE and EFBIG.
TEST(Startup, TakesTheHardLimitAndSurvivesABrokenPipeAndTheSizeLimit) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit l{64, 256};
    if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(3);
    seen s;
    Files f = Prepare();
    s.before = f.Before;
    s.soft = f.Soft;
    s.hard = f.Hard;
    s.raised = !f.RaiseErr;
    int p[2];
    if (::pipe(p) != 0) ::_exit(4);
    ::close(p[0]);
    s.pipeFailed = ::write(p[1], "x", 1) < 0 && errno == EPIPE;
    rlimit size{4, 4};
    FILE* tmp = ::tmpfile();
    if (tmp == nullptr || ::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(6);
    s.fileTooBig = ::write(::fileno(tmp), "12345678", 8) == 4 && ::write(::fileno(tmp), "5", 1) < 0 && errno == EFBIG;
    ::_exit(::write(report[1], &s, sizeof s) == ssize_t(sizeof s) ? 0 : 5);
  }
  ::close(report[1]);
  seen s;
  ssize_t n = ::read(report[0], &s, sizeof s);
  ::close(report[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  ASSERT_EQ(n, ssize_t(sizeof s));
  EXPECT_EQ(s.before, 64u);
  EXPECT_EQ(s.soft, 256u);
  EXPECT_EQ(s.hard, 256u);
  EXPECT_TRUE(s.raised);
  EXPECT_TRUE(s.pipeFailed) << "SIGPIPE was not ignored";
  EXPECT_TRUE(s.fileTooBig) << "SIGXFSZ was not ignored";
}

}  // namespace
}  // namespace vrx::startup
