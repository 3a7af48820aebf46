/*
 * Tests both pipe ends without real pipes. The command reader runs over scripted chunks and is
 * judged by its log and by how often it calls stop. The status writer runs on a fake clock and an
 * io_context the test polls by hand, while its real writer thread calls a function the test can
 * hold up or make fail. A condition variable lets the test wait for that thread instead of
 * sleeping.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "engine/internal/supervision/commands.h"
#include "engine/internal/supervision/status.h"

namespace vrx::supervision {
namespace {

using namespace std::chrono_literals;

// Reads the script's chunks one per call, then the end (or the error).
ReadFunc script(std::vector<std::string> chunks, Error end = {}) {
  // Shared, because a copied std::function must go on from the same position.
  auto at = std::make_shared<size_t>(0);
  return [chunks = std::move(chunks), end, at](std::span<char> buf) -> Result<size_t> {
    if (*at == chunks.size()) {
      if (end) return end;
      return size_t(0);
    }
    std::string& c = const_cast<std::string&>(chunks[*at]);
    // A chunk larger than the buffer is spread over calls: 200 bytes into 64 give 64, 64, 64 and
    // 8. An empty chunk would return 0 and read as the end of input.
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) ++*at;
    return n;
  };
}

TEST(ReadCommands, Lines) {
  const std::string unknown = "unknown command on the command pipe ignored";
  const std::string overlong = "overlong line on the command pipe ignored";
  const Error broken = errs::New("read: input/output error");
  struct row {
    const char* name;
    std::vector<std::string> chunks;
    Error end;
    std::string last;                   // the last record, which says why it stopped
    std::vector<std::string> unknowns;  // the lines warned as unknown
    size_t overlongs = 0;
  };
  // The rows with 63 and 64 bytes stand on either side of the 64-byte buffer's limit. The lone
  // "\r\n" is trimmed to an empty line, so it is absent from the unknown ones. The 200 bytes
  // overrun several buffers yet give one warning.
  const row rows[] = {
      {"stop with a carriage return", {"stop\r\n", "never read\n"}, {}, "stop requested on the command pipe"},
      {"split across reads", {"\n", "st", "op", "\n"}, {}, "stop requested on the command pipe"},
      {"a blank or capitals are unknown", {" stop\nSTOP\n\r\nstop\n"}, {}, "stop requested on the command pipe",
       {" stop", "STOP"}},
      {"100 bytes, then a command", {std::string(100, 'x') + "\nstop\n"}, {}, "stop requested on the command pipe",
       {}, 1},
      {"63 bytes and a line feed fit", {std::string(63, 'y') + "\n"}, {}, "command pipe closed; stopping",
       {std::string(63, 'y')}},
      {"64 bytes and a line feed do not", {std::string(64, 'y') + "\n"}, {}, "command pipe closed; stopping", {}, 1},
      {"an overlong line that never ends", {std::string(200, 'z')}, {}, "command pipe closed; stopping", {}, 1},
      {"stop without a line feed", {"stop"}, {}, "command pipe closed; stopping"},
      {"a read failure", {"sto"}, broken, "command pipe failed; stopping"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    logx::CaptureLogger log;
    int stops = 0;
    ReadCommands(script(r.chunks, r.end), [&] { stops++; }, log);
    // Exactly one call, whether the reader ended by command, end of input or failure.
    EXPECT_EQ(stops, 1);
    auto all = log.Records();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().msg, r.last);
    std::vector<std::string> unknowns;
    for (const auto& rec : log.Find(unknown)) unknowns.push_back(rec.Get("command"));
    EXPECT_EQ(unknowns, r.unknowns);
    EXPECT_EQ(log.Count(overlong), r.overlongs);
    if (r.end) {
      EXPECT_EQ(all.back().Get("err"), r.end.Message());
    }
  }
}

// The status writer on a fake clock, its lines collected by a writer the
// test may hold up.
class StatusPipe : public ::testing::Test {
 protected:
  void Start() {
    sw = StatusWriter::New(
        [this](std::string_view line) -> Result<void> {
          std::unique_lock lock(mu);
          // Counted before the hold, so WaitEntered can tell that a writer is blocked inside its
          // write.
          entered++;
          cv.notify_all();
          cv.wait(lock, [this] { return !hold; });
          if (fail) return errs::New("write: broken pipe");
          lines.emplace_back(line);
          cv.notify_all();
          return {};
        },
        [this] { return healthy.load(); },
        [this] {
          servingAsked++;
          return true;
        },
        log, clock);
    auto [c, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    asio::co_spawn(io, sw->Run(c), asio::detached);
    // Runs the coroutine to its first wait, so its first deadline is set before a test advances
    // the clock.
    io.poll();
  }
  // Lets a held writer leave its write first, then cancels the context and polls so that Run can
  // finish and tell the thread to end.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    if (stop) stop();
    io.poll();
  }
  void Tick() {
    // One heartbeat period; the poll then runs the tick on the test's own thread.
    clock.Advance(1s);
    io.poll();
  }
  // Waits until the writer has written n lines.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu);
    // After 10 s it returns what there is, so a missing line fails the comparison instead of
    // hanging the test.
    cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
    return lines;
  }
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }

  asio::io_context io;
  // Without it, a poll that found no outstanding work would stop the context, and later polls
  // would run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  rt::FakeClock clock;
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::shared_ptr<StatusWriter> sw;
  rt::CancelFunc stop;
  std::atomic<bool> healthy{true};
  std::atomic<int> servingAsked{0};
  // Guards lines, entered and hold between the test and the writer thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  int entered = 0;
  // The tests set these before Start, when no writer thread exists yet, and so without the lock.
  bool hold = false, fail = false;
};

TEST_F(StatusPipe, HeartbeatsOnlyWhileHealthyAndServing) {
  Start();
  for (int i = 0; i < 3; i++) {
    Tick();
    // Waiting for each line ensures the slot is empty at the next tick; otherwise that heartbeat
    // could be dropped.
    Wait(i + 1);
  }
  healthy = false;
  int asked = servingAsked;
  Tick();
  EXPECT_EQ(servingAsked, asked) << "serving is not asked of an unhealthy engine";
  healthy = true;
  Tick();
  // The unhealthy tick used up no number, so "hb 4" follows "hb 3" directly.
  EXPECT_EQ(Wait(4), (std::vector<std::string>{"hb 1\n", "hb 2\n", "hb 3\n", "hb 4\n"}));
}

TEST_F(StatusPipe, ABlockedWriterHoldsOneLineAndLosesNoNumber) {
  hold = true;
  Start();
  Tick();          // hb 1 taken by the writer, which blocks
  // Without this wait "hb 1" might still be in the slot, and the next tick would be dropped
  // instead of queued.
  WaitEntered(1);
  Tick();          // hb 2 waits in the slot
  Tick();          // dropped
  Tick();          // dropped
  Release();
  Wait(2);
  Tick();
  // Four ticks under the hold gave out only two numbers, so the tick after the release is "hb 3".
  EXPECT_EQ(Wait(3), (std::vector<std::string>{"hb 1\n", "hb 2\n", "hb 3\n"}));
}

TEST_F(StatusPipe, RetryReplacesAWaitingLineAndTwoMakeOne) {
  hold = true;
  Start();
  Tick();
  WaitEntered(1);
  Tick();  // hb 2 waits
  sw->Retry();
  sw->Retry();
  // Both requests are pending before the loop runs, so it wakes once for them. This must come
  // before the release, while "hb 2" is still in the slot to be replaced.
  io.poll();
  Release();
  Wait(2);
  Tick();
  // The replaced heartbeat had its number; the next one goes on from it.
  EXPECT_EQ(Wait(3), (std::vector<std::string>{"hb 1\n", "retry\n", "hb 3\n"}));
}

TEST_F(StatusPipe, AFailedWriteIsLoggedOnce) {
  fail = true;
  Start();
  for (int i = 1; i <= 3; i++) {
    Tick();
    // Ensures the writer has emptied the slot, so the next tick's line is accepted and gets a
    // write of its own.
    WaitEntered(i);
  }
  // The third write has begun, so the first failure is logged.
  EXPECT_EQ(log->Count("status pipe write failed"), 1u);
}

}  // namespace
}  // namespace vrx::supervision
