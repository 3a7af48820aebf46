#include "engine/internal/safe/safe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"

namespace vrx::safe {
namespace {

struct Crash {
  std::string name, value;
};

// Installs recording handlers for one test and removes them after.
class SafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPanicHandler([this](std::string_view n, std::string_view v, std::string_view) {
      std::lock_guard lock(mu);
      panics.push_back({std::string(n), std::string(v)});
    });
    SetFatalHandler([this](std::string_view n, std::string_view v) {
      std::lock_guard lock(mu);
      fatals.push_back({std::string(n), std::string(v)});
      fatalAt.push_back(clock.Now());
    });
  }
  void TearDown() override {
    SetPanicHandler(nullptr);
    SetFatalHandler(nullptr);
  }
  size_t PanicCount() {
    std::lock_guard lock(mu);
    return panics.size();
  }
  size_t FatalCount() {
    std::lock_guard lock(mu);
    return fatals.size();
  }

  rt::Loops loops{2, 1};
  rt::FakeClock clock;
  std::mutex mu;
  std::vector<Crash> panics, fatals;
  std::vector<rt::TimePoint> fatalAt;
};

TEST_F(SafeTest, GoReportsCrashThenWaitReturns) {
  Group g("test", clock);
  uint64_t before = Panics();
  int64_t liveBefore = Live();
  g.Go("crasher", loops.Next(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  g.WaitBlocking();
  ASSERT_EQ(PanicCount(), 1u);
  EXPECT_EQ(panics[0].name, "crasher");
  EXPECT_EQ(panics[0].value, "boom");
  EXPECT_EQ(Panics(), before + 1);
  EXPECT_EQ(Live(), liveBefore);
}

TEST_F(SafeTest, ATaskOnAPoolRacesNoneOfItsWaits) {
  // Both branches of every wait are ready at once: were the task's handlers
  // run on several of the pool's threads, their completions would race the
  // cancellation of the losing branch.
  using namespace boost::asio::experimental::awaitable_operators;
  asio::thread_pool pool{4};
  Group g("pool");
  rt::Latch a, b;
  a.Close();
  b.Close();
  std::atomic<int> rounds{0};
  g.Go("waits", pool.get_executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2000; i++) {
      co_await (a.Wait() || b.Wait());
      rounds++;
    }
  });
  g.WaitBlocking();
  EXPECT_EQ(rounds.load(), 2000);
  pool.join();
}

TEST_F(SafeTest, CallContainsCrashesAndBrokenHandlers) {
  EXPECT_FALSE(Call("fine", [] {}));
  EXPECT_TRUE(Call("error value", [] { Check(errs::New("pkg: broken")); }));
  EXPECT_EQ(panics.back().value, "pkg: broken");
  SetPanicHandler([](std::string_view, std::string_view, std::string_view) { throw std::runtime_error("handler"); });
  EXPECT_TRUE(Call("thrown text", [] { throw std::string("text"); }));
}

TEST_F(SafeTest, CallAwaitContainsACrashAfterASuspension) {
  auto run = [](std::string name, bool crash) -> asio::awaitable<bool> {
    auto body = [crash]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (crash) throw std::runtime_error("after a wait");
    };
    co_return co_await CallAwait(std::move(name), body);
  };
  EXPECT_FALSE(asio::co_spawn(loops.Next(), run("fine", false), asio::use_future).get());
  EXPECT_EQ(PanicCount(), 0u);
  EXPECT_TRUE(asio::co_spawn(loops.Next(), run("awaited", true), asio::use_future).get());
  ASSERT_EQ(PanicCount(), 1u);
  EXPECT_EQ(panics[0].name, "awaited");
  EXPECT_EQ(panics[0].value, "after a wait");
}

TEST_F(SafeTest, WithoutHandlersCrashesAreLogged) {
  SetPanicHandler(nullptr);
  SetFatalHandler(nullptr);
  auto log = std::make_shared<logx::CaptureLogger>();
  logx::SetDefault(log);
  Group g("test", clock);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  g.Loop(ctx, "always", loops.Next(), [](rt::Context) -> asio::awaitable<void> {
    throw std::runtime_error("again");
    co_return;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.AdvanceToNext();
  }
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  g.WaitBlocking();
  logx::SetDefault(nullptr);
  auto crashes = log->Find("goroutine panicked");
  ASSERT_GE(crashes.size(), 3u);
  EXPECT_EQ(crashes[0].level, logx::Level::Error);
  EXPECT_EQ(crashes[0].Get("goroutine"), "always");
  EXPECT_EQ(crashes[0].Get("panic"), "again");
  EXPECT_FALSE(crashes[0].Get("stack").empty());
  EXPECT_EQ(log->Count("goroutine keeps panicking and no fatal handler is set"), crashes.size() - 2);
}

TEST_F(SafeTest, LoopRunsNormalFunctionOnce) {
  Group g("test", clock);
  std::atomic<int> runs{0};
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  g.Loop(ctx, "once", loops.Next(), [&](rt::Context) -> asio::awaitable<void> {
    ++runs;
    co_return;
  });
  g.WaitBlocking();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(ctx.IsDone());
  cancel();
}

// A task that crashes at once every time: waits of 100 ms and 200 ms, then
// the fatal handler at the third crash and 10 s waits from then on.
TEST_F(SafeTest, LoopBackoffAndFatalOnThirdCrash) {
  Group g("test", clock);
  std::atomic<int> runs{0};
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  g.Loop(ctx, "flaky", loops.Next(), [&](rt::Context) -> asio::awaitable<void> {
    throw std::runtime_error("crash " + std::to_string(++runs));
    co_return;
  });
  std::vector<rt::Duration> waits;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));
    waits.push_back(clock.AdvanceToNext());
  }
  using namespace std::chrono_literals;
  EXPECT_EQ(waits, (std::vector<rt::Duration>{100ms, 200ms, 10s, 10s}));
  ASSERT_TRUE(clock.AwaitPending(1));
  ASSERT_EQ(FatalCount(), 3u);  // third, fourth and fifth crash
  EXPECT_EQ(fatals[0].name, "flaky");
  EXPECT_EQ(fatals[0].value, "crash 3");
  // Ending the context during the wait ends the task without another run.
  int before = runs;
  cancel();
  g.WaitBlocking();
  EXPECT_EQ(runs, before);
}

TEST_F(SafeTest, LongRunResetsDelayAndOldCrashesExpire) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<rt::Duration> runs;  // how long each run lasts before it crashes
    std::vector<rt::Duration> waits;  // the restart waits expected after each crash
    size_t fatals;
  } cases[] = {
      // crashes at 0 s, 30 s and 61 s: the first lies more than 60 s back
      {"window", {0s, 29900ms, 30800ms}, {100ms, 200ms, 400ms}, 0},
      // crashes at 0 s, 30 s and 60 s: three within the window
      {"three in window", {0s, 29900ms, 29800ms}, {100ms, 200ms, 10s}, 1},
      // a run of 61 s puts the delay back to 100 ms; exactly 60 s keeps it
      {"long run", {0s, 0s, 61s}, {100ms, 200ms, 100ms}, 0},
      {"exactly 60s", {0s, 0s, 60s}, {100ms, 200ms, 400ms}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fatals.clear();
    Group g("test", clock);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::atomic<size_t> run{0};
    auto body = [&, runs = c.runs](rt::Context) -> asio::awaitable<void> {
      size_t i = run++;
      if (i < runs.size() && runs[i] > 0s) co_await clock.Sleep(runs[i]);
      throw std::runtime_error("crash");
    };
    g.Loop(ctx, "timed", loops.Next(), body);
    std::vector<rt::Duration> waits;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      if (c.runs[i] > 0s) {
        ASSERT_TRUE(clock.AwaitPending(1));
        ASSERT_EQ(clock.AdvanceToNext(), c.runs[i]);
      }
      ASSERT_TRUE(clock.AwaitPending(1));
      // The last wait is read, not run out: running it would start a run
      // that crashes once more.
      if (i + 1 < c.runs.size()) {
        waits.push_back(clock.AdvanceToNext());
      } else {
        waits.push_back(*clock.NextDue() - clock.Now());
      }
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(FatalCount(), c.fatals);
    cancel();
    g.WaitBlocking();
  }
}

TEST_F(SafeTest, TasksStartedByTasksAreWaitedForAndListed) {
  Group g("parent", clock);
  rt::Latch release;
  std::atomic<int> done{0};
  auto child = [&]() -> asio::awaitable<void> {
    co_await release.Wait();
    ++done;
  };
  auto parent = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) g.Go("child", loops.Next(), child);
    ++done;
    co_return;
  };
  g.Go("spawner", loops.Next(), parent);
  // All three children are registered and visible in the task list.
  auto listed = [] {
    size_t n = 0;
    for (const auto& t : Tasks()) n += t.name == "child" && t.group == "parent";
    return n;
  };
  for (int i = 0; i < 5000 && listed() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(listed(), 3u);
  release.Close();
  g.WaitBlocking();
  EXPECT_EQ(done, 4);
}

// A task started from its own loop runs after its starter, never inside
// it: a starter that holds a lock the task takes must not deadlock, and
// sees Go return before the task's first step.
TEST_F(SafeTest, GoNeverRunsTheTaskInsideItsStarter) {
  Group g("test", clock);
  asio::any_io_executor ex = loops.Next();
  std::mutex mu;
  std::vector<std::string> steps;
  auto task = [&]() -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    steps.push_back("task");
    co_return;
  };
  auto starter = [&]() -> asio::awaitable<void> {
    std::lock_guard lock(mu);
    g.Go("locker", ex, task);
    steps.push_back("go returned");
    co_return;
  };
  g.Go("starter", ex, starter);
  g.WaitBlocking();
  EXPECT_EQ(steps, (std::vector<std::string>{"go returned", "task"}));
}

// GoNow on the task's own loop runs it up to its first wait before it
// returns; from another thread the task still runs on its loop only.
TEST_F(SafeTest, GoNowRunsTheFirstStepInPlaceOnItsLoop) {
  Group g("test", clock);
  asio::any_io_executor ex = loops.Next();
  std::vector<std::string> steps;  // touched on ex's thread only
  rt::Latch release;
  std::atomic<bool> onLoop{true};
  auto task = [&]() -> asio::awaitable<void> {
    steps.push_back("task begins");
    co_await release.Wait();
    steps.push_back("task ends");
  };
  auto starter = [&]() -> asio::awaitable<void> {
    g.GoNow("inline", ex, task);
    steps.push_back("go returned");
    co_return;
  };
  g.Go("starter", ex, starter);
  auto fromElsewhere = [&]() -> asio::awaitable<void> {
    auto here = co_await asio::this_coro::executor;
    if (here != ex) onLoop = false;
    co_return;
  };
  g.GoNow("elsewhere", ex, fromElsewhere);  // this thread is no loop
  // Even if the task has not begun yet, its wait completes through the
  // queue, after its starter went on.
  release.Close();
  g.WaitBlocking();
  EXPECT_EQ(steps, (std::vector<std::string>{"task begins", "go returned", "task ends"}));
  EXPECT_TRUE(onLoop);
}

// A task's function may hold the last reference to the object that owns
// its group (an object dropped while its tasks finish): the group must have
// counted the task out before that function goes.
TEST_F(SafeTest, ATaskMayHoldTheLastReferenceToItsGroup) {
  struct owner {
    Group g{"owned"};
  };
  std::promise<void> ran;
  auto ended = ran.get_future();
  {
    auto o = std::make_shared<owner>();
    o->g.Go("holder", loops.Next(), [o, &ran]() -> asio::awaitable<void> {
      ran.set_value();
      co_return;
    });
  }
  ended.wait();
  // The owner went with the task's function; a process that aborted would
  // not get here.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Many tasks across loops start, crash and end while another task waits for
// the group; the count never goes wrong.
TEST(SafeStress, GroupsAcrossLoops) {
  SetPanicHandler([](std::string_view, std::string_view, std::string_view) {});
  rt::Loops loops(4, 1);
  Group g("stress");
  std::atomic<int> ran{0};
  auto leaf = [&]() -> asio::awaitable<void> {
    if (++ran % 7 == 0) throw std::runtime_error("leaf");
    co_return;
  };
  auto spawner = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) g.Go("leaf", loops.Next(), leaf);
    co_return;
  };
  Group waiter("waiter");
  std::atomic<bool> waited{false};
  for (int i = 0; i < 20; ++i) g.Go("spawner", loops.Next(), spawner);
  auto waitAll = [&]() -> asio::awaitable<void> {
    co_await g.Wait();
    waited = true;
  };
  waiter.Go("wait", loops.Next(), waitAll);
  g.WaitBlocking();
  waiter.WaitBlocking();
  EXPECT_TRUE(waited);
  EXPECT_EQ(ran, 1000);
  SetPanicHandler(nullptr);
}

}  // namespace
}  // namespace vrx::safe
