/*
 * Checks that the directory lock shuts out a second taker, passes to a waiter once released and
 * does not outlive a killed process. Each test locks a temporary directory of its own.
 */
#include "engine/internal/node/lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/internal/node/errors.h"
#include "engine/internal/node/testutil.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;

TEST(DirLock, OneOwnerAtATime) {
  testutil::TempDir dir;
  auto first = LockConfigDir(dir.path(), 0ms);
  ASSERT_TRUE(first);
  // Refused even within one process, with no wait allowed.
  auto second = LockConfigDir(dir.path(), 0ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errs::Is(second.error(), ErrNodeRunning));
  EXPECT_EQ(second.error().Message(), ErrNodeRunning.Message() + ": " + dir.path());

  // A waiter gets the lock soon after the holder lets go.
  std::thread releaser([&] {
    // Well inside the 5 s the waiter allows.
    std::this_thread::sleep_for(100ms);
    first->Release();
  });
  auto waited = LockConfigDir(dir.path(), 5s);
  releaser.join();
  ASSERT_TRUE(waited);
  waited->Release();
  waited->Release();  // a second release does nothing
  EXPECT_FALSE(waited->Held());

  auto missing = LockConfigDir(dir.file("absent"), 0ms);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("locking " + dir.file("absent") + ": "));
}

TEST(DirLock, KilledHolderReleasesIt) {
  testutil::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Taken after the fork, so the parent has no copy of the descriptor that could keep the lock
    // held.
    auto l = LockConfigDir(dir.path(), 0ms);
    char c = l ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so its lock is in place before the parent tries.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(LockConfigDir(dir.path(), 0ms));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(LockConfigDir(dir.path(), 0ms));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vrx::node
