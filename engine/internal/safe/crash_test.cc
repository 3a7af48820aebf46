/*
 * Checks the crash report from outside, since a fatal signal would end the test runner too. The
 * parent test starts this same binary filtered to CrashChild.Dies, passes the way to die and the
 * file path in the environment, then compares the pipe's text, the file's text and the wait
 * status. A separate test checks the text buffer's formatting without any crash.
 */
#include "engine/internal/safe/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/crashtext.h"
#include "engine/internal/safe/safe.h"

namespace vrx::safe {
namespace {

std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The crashing program: a named task is live when it dies.
TEST(CrashChild, Dies) {
  const char* how = getenv("VRX_CRASH_HOW");
  if (!how) GTEST_SKIP() << "runs only as the child of CrashOutput.ReportsAndDiesBySignal";
  InstallCrashHandler();
  int fd = ::open(getenv("VRX_CRASH_FILE"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(SetCrashFile(fd));
  ::close(fd);
  static asio::io_context io;  // never run: the task stays live
  static Group* g = new Group("witnesses");
  // Go enters the task in the table before it posts the first step, so the report lists it though
  // no loop runs it.
  g->Go("crash witness", io.get_executor(), []() -> asio::awaitable<void> { co_return; });
  if (std::string_view(how) == "segv") {
    volatile int* p = nullptr;
    *p = 1;
  }
  std::abort();
}

TEST(CrashOutput, ReportsAndDiesBySignal) {
  for (auto [how, sig, name] : {std::tuple{"segv", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}}) {
    char tmpl[] = "/tmp/vrx-crashout-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string file = dir + "/engine.log";
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = rt::testing::Spawn("/proc/self/exe", {"--gtest_filter=CrashChild.Dies"}, err[1], err[1], {},
                                   {std::string("VRX_CRASH_HOW=") + how, "VRX_CRASH_FILE=" + file}, {err[0]});
    ::close(err[1]);
    // Reads until every write end is closed, which is why the parent closes its own first. Reading
    // before waitpid keeps the child from blocking on a full pipe.
    std::string stderrText = readAllFrom(err[0]);
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << how << " status " << status;
    std::ifstream in(file);
    std::string crashText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& text : {crashText, stderrText}) {
      EXPECT_NE(text.find(std::string("fatal signal ") + name), std::string::npos) << text;
      EXPECT_NE(text.find("stack of the crashing thread:\n"), std::string::npos) << text;
      // The 20 begins the year of the start time, so the check does not depend on the exact
      // moment.
      EXPECT_NE(text.find("\"crash witness\" in group \"witnesses\", started 20"), std::string::npos) << text;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(CrashOutput, TextNeedsNoAllocation) {
  crashText t;
  t.add("n=").num(-42).add(" x=").hex(0xbeef).add(" at ").utc(1738367999042);
  EXPECT_EQ(std::string(t.data(), t.size()), "n=-42 x=beef at 2025-01-31T23:59:59.042Z");
  t.reset();
  // Division truncates toward zero, so -1 gives 0 seconds and -1 ms. Borrowing makes that 999 ms
  // and second -1, then 86399 seconds into day -1.
  t.utc(-1);
  EXPECT_EQ(std::string(t.data(), t.size()), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace vrx::safe
