// A process that hands out names and saves after each one, killed at a
// random moment: its own binary, so that the forks copy a small process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "engine/internal/config/atomic.h"
#include "engine/internal/dns/faketable.h"

namespace vrx::dns {
namespace {

using namespace faketable;

// Every restart must find one whole snapshot: the names
// n0..nJ, newest first, J never going back.
TEST(FakeFile, KilledWhileSaving) {
  int rounds = 50;
  if (const char* r = std::getenv("VRX_FAKEIP_KILL_ROUNDS")) rounds = std::atoi(r);
  char dir[] = "/tmp/fakeip-kill-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/fakeip.bin";
  auto readFile = [&] {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  ASSERT_TRUE(config::WriteFileAtomic(path, fileOf({}), 0600));
  std::mt19937 rng(41);
  int last = -1;
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      Table t(engineOptions());
      Bytes b = readFile();
      if (t.Load(readerOf(b))) _exit(2);
      for (int i = t.Names();; ++i) {
        t.Fake(nth(i));
        Error err = t.Save([&](std::span<const uint8_t> bytes) -> Error {
          auto r = config::WriteFileAtomic(path, bytes, 0600);
          return r ? Error{} : r.error();
        });
        if (err) _exit(3);
        // The parent's clock starts once the child is under way.
        if (ready[1] >= 0 && write(ready[1], "x", 1) == 1) {
          close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    usleep(rng() % 10000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    Table t(engineOptions());
    Bytes b = readFile();
    ASSERT_FALSE(t.Load(readerOf(b))) << "round " << round;
    auto entries = entriesOf(b);
    const int newest = static_cast<int>(entries.size()) - 1;
    EXPECT_GE(newest, last);
    for (int i = 0; i <= newest; ++i) {
      ASSERT_EQ(entries[newest - i].name, nth(i)) << "round " << round;
      ASSERT_EQ(entries[newest - i].slot, static_cast<uint32_t>(i));
    }
    last = newest;
  }
  std::remove(path.c_str());
  rmdir(dir);
  EXPECT_GT(last, 0) << "no name was ever saved";
}

}  // namespace
}  // namespace vrx::dns
