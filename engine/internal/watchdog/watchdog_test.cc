#include "engine/internal/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/watchdog/dump.h"

namespace vrx::watchdog {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// An actor whose answer the test scripts: after a delay of fake time, never
// (only once its context is cancelled), with an error, or with a crash.
class ScriptedActor final : public Prober {
 public:
  enum Mode { Answer, Stuck, Deaf, Throw };

  ScriptedActor(rt::Clock& clock, Mode mode, rt::Duration delay = {}, Error err = {})
      : clock_(clock), mode_(mode), delay_(delay), err_(err) {}

  asio::awaitable<Error> Probe(rt::Context ctx) override {
    ++calls;
    if (mode_ == Throw) throw std::runtime_error("probe broke");
    if (mode_ == Stuck) {
      co_await ctx.Done();
      ++cancelled;
      co_return ctx.Err();
    }
    if (mode_ == Deaf) {
      // Answers late whatever the context says.
      co_await clock_.Sleep(delay_);
      co_return err_;
    }
    if (delay_ > rt::Duration::zero()) {
      auto woke = co_await (clock_.Sleep(delay_) || ctx.Done());
      if (woke.index() == 1) {
        ++cancelled;
        co_return ctx.Err();
      }
    }
    co_return err_;
  }

  int calls = 0;
  int cancelled = 0;

 private:
  rt::Clock& clock_;
  Mode mode_;
  rt::Duration delay_;
  Error err_;
};

struct Panic {
  std::string name, value;
};

// Runs the watchdog on a loop that the test thread drives itself, so that
// every wake-up caused by moving the fake clock has run before the test
// looks.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    safe::SetPanicHandler([this](std::string_view n, std::string_view v, std::string_view) {
      panics.push_back({std::string(n), std::string(v)});
    });
  }

  void TearDown() override {
    Stop();
    safe::SetPanicHandler(nullptr);
  }

  Config Base() {
    Config cfg;
    cfg.Awake = clock;
    cfg.Logger = log;
    cfg.Beat = [this] { ++beats; };
    cfg.OnHang = [this](std::string_view name, std::string_view dump) {
      hangs.emplace_back(name);
      hangAt.push_back(clock.Now() - start);
      lastDump = dump;
    };
    return cfg;
  }

  void Start(Config cfg) {
    wd = New(std::move(cfg));
    StartRun();
  }

  void StartRun() {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    running = true;
    asio::co_spawn(io, wd->Run(c), [this](std::exception_ptr e) {
      running = false;
      if (e) std::rethrow_exception(e);
    });
    io.poll();
  }

  // Ends Run and lets it finish.
  void Stop() {
    if (!running) return;
    stop();
    for (int i = 0; i < 1000; ++i) {
      io.poll();
      if (!running) break;
      // A probe that ignores its context may still be sleeping.
      clock.Advance(1ms);
    }
    ASSERT_FALSE(running) << "Run did not return";
  }

  std::shared_ptr<ScriptedActor> Actor(ScriptedActor::Mode mode, rt::Duration delay = {}, Error err = {}) {
    return std::make_shared<ScriptedActor>(clock, mode, delay, err);
  }

  // Moves fake time forward in small steps, running what each step wakes.
  void Step(rt::Duration total) {
    io.poll();
    for (rt::Duration done{}; done < total; done += 1ms) {
      clock.Advance(1ms);
      io.poll();
    }
  }
  void StepTo(rt::Duration sinceStart) { Step(sinceStart - (clock.Now() - start)); }

  std::vector<logx::CaptureLogger::Record> Warnings() { return log->Find("actor failed its watchdog probe"); }
  std::vector<logx::CaptureLogger::Record> HangLogs() { return log->Find("actor did not answer the watchdog"); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  rt::FakeClock clock;
  rt::TimePoint start = clock.Now();
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::unique_ptr<Watchdog> wd;
  rt::CancelFunc stop;
  bool running = false;
  int beats = 0;
  std::vector<std::string> hangs;
  std::vector<rt::Duration> hangAt;
  std::string lastDump;
  std::vector<Panic> panics;
};

TEST_F(WatchdogTest, NoActorsBeatEveryIntervalAndStayHealthy) {
  Config cfg = Base();
  cfg.Interval = -1s;  // the default 5 s
  Start(cfg);
  EXPECT_FALSE(wd->Healthy()) << "no round has finished yet";
  for (int round = 1; round <= 4; ++round) {
    Step(5s);
    EXPECT_EQ(beats, round);
    EXPECT_TRUE(wd->Healthy());
  }
  EXPECT_TRUE(log->Records().empty());
}

// One actor under the default Interval 5 s and Deadline 10 s, watched for
// 17 s: the first probe starts at 5 s.
TEST_F(WatchdogTest, AnswerTimes) {
  struct Case {
    const char* name;
    rt::Duration delay;
    size_t hangs;
    bool healthy;  // at the end
    int wantBeats;
  } cases[] = {
      {"at once", 0s, 0, true, 3},
      {"within the interval", 4900ms, 0, true, 2},
      // The round that starts while the probe is out finishes unclean; the
      // answer itself is in time.
      {"after 7s", 7s, 0, false, 0},
      {"just before the deadline", 9999ms, 0, false, 0},
      {"at the deadline", 10s, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    beats = 0;
    hangs.clear();
    log = std::make_shared<logx::CaptureLogger>();
    start = clock.Now();
    Start(Base());
    auto actor = Actor(ScriptedActor::Answer, c.delay);
    auto unregister = wd->Register("slow", actor);
    StepTo(17s);
    EXPECT_EQ(hangs.size(), c.hangs);
    EXPECT_EQ(HangLogs().size(), c.hangs);
    EXPECT_EQ(wd->Healthy(), c.healthy);
    EXPECT_EQ(beats, c.wantBeats);
    EXPECT_TRUE(Warnings().empty());
    unregister();
  }
}

// The timer looks for overdue probes at the deadline, raised to 16 ms when
// it would wake sooner; an answer that comes late in between is the hang.
TEST_F(WatchdogTest, LateAnswerIsAHangBeforeTheExpiryCheck) {
  Config cfg = Base();
  cfg.Deadline = 10s + 5ms;
  Start(cfg);
  auto actor = Actor(ScriptedActor::Answer, 10s + 10ms);
  auto unregister = wd->Register("late", actor);
  StepTo(20s);
  ASSERT_EQ(hangs, std::vector<std::string>{"late"});
  EXPECT_EQ(hangAt[0], 15s + 10ms) << "reported when the answer came";
  EXPECT_EQ(actor->cancelled, 0);
  auto logged = HangLogs();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logx::Level::Error);
  EXPECT_EQ(logged[0].Get("actor"), "late");
  EXPECT_EQ(logged[0].Get("deadline"), "10.005s");
}

// A fake clock that moves on by a step just after the next reading, as a
// busy machine may between a task reading the time and its sleep beginning.
class movingClock final : public rt::Clock {
 public:
  explicit movingClock(rt::FakeClock& c) : c_(c) {}
  void MoveAfterNextRead(rt::Duration step) { step_ = step; }
  rt::TimePoint Now() const override {
    rt::TimePoint now = c_.Now();
    if (auto step = std::exchange(step_, rt::Duration::zero()); step > rt::Duration::zero()) c_.Advance(step);
    return now;
  }
  rt::WallTime Wall() const override { return c_.Wall(); }
  rt::Duration Boot() const override { return c_.Boot(); }
  asio::awaitable<void> Sleep(rt::Duration d) override { return c_.Sleep(d); }
  asio::awaitable<void> SleepUntil(rt::TimePoint t) override { return c_.SleepUntil(t); }
  std::shared_ptr<rt::TimerHandle> AfterFunc(rt::Duration d, std::function<void()> fn) override {
    return c_.AfterFunc(d, std::move(fn));
  }
  std::shared_ptr<rt::TimerHandle> AfterFuncAt(rt::TimePoint t, std::function<void()> fn) override {
    return c_.AfterFuncAt(t, std::move(fn));
  }

 private:
  rt::FakeClock& c_;
  mutable rt::Duration step_{0};
};

// The round is due an interval after the time read, however far the clock
// moved before the wait for it began.
TEST_F(WatchdogTest, RoundsKeepTheirTimeWhenTheClockMovesBeforeTheWait) {
  movingClock moving(clock);
  Config cfg = Base();
  cfg.Awake = moving;
  cfg.Interval = 1s;
  wd = New(std::move(cfg));
  moving.MoveAfterNextRead(400ms);
  StartRun();
  StepTo(1s);
  EXPECT_EQ(beats, 1);
  StepTo(2s);
  EXPECT_EQ(beats, 2);
  Stop();
  wd.reset();  // before the clock it reads goes
}

TEST_F(WatchdogTest, StuckActorIsHungOnceAndProbedAgainAfterItReturns) {
  Start(Base());
  auto actor = Actor(ScriptedActor::Stuck);
  auto unregister = wd->Register("stuck", actor);
  StepTo(15s - 1ms);
  EXPECT_TRUE(hangs.empty());
  StepTo(15s);
  ASSERT_EQ(hangs, std::vector<std::string>{"stuck"});
  EXPECT_EQ(actor->cancelled, 1) << "the probe's context is cancelled at the deadline";
  EXPECT_NE(lastDump.find("\"watchdog probe\" in group \"watchdog\""), std::string::npos) << lastDump;
  // The late answer that follows the cancellation is no second hang, and no
  // warning either.
  StepTo(29s);
  EXPECT_EQ(hangs.size(), 1u);
  EXPECT_EQ(actor->calls, 2) << "probed again at the first round after its answer";
  StepTo(30s);
  EXPECT_EQ(hangs.size(), 2u);
  EXPECT_EQ(HangLogs().size(), 2u);
  EXPECT_TRUE(Warnings().empty());
  EXPECT_FALSE(wd->Healthy());
  EXPECT_EQ(beats, 0);
}

TEST_F(WatchdogTest, UnregisterWhileOutstandingCausesNothing) {
  struct Case {
    const char* name;
    ScriptedActor::Mode mode;  // Stuck fails at the cancel; Deaf answers at 12 s anyway
  } cases[] = {{"failed answer", ScriptedActor::Stuck}, {"late answer", ScriptedActor::Deaf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    beats = 0;
    start = clock.Now();
    Start(Base());
    auto actor = Actor(c.mode, 12s);
    auto unregister = wd->Register("leaving", actor);
    StepTo(7s);
    unregister();
    unregister();
    StepTo(40s);
    if (c.mode == ScriptedActor::Stuck) {
      EXPECT_EQ(actor->cancelled, 1);
    }
    EXPECT_EQ(actor->calls, 1);
    // Its probe has ended: the watchdog holds the prober no more, although
    // the unregister function lives on.
    EXPECT_EQ(actor.use_count(), 1);
    EXPECT_TRUE(hangs.empty());
    EXPECT_TRUE(log->Records().empty());
    EXPECT_TRUE(wd->Healthy());
    EXPECT_GT(beats, 0);
  }
}

TEST_F(WatchdogTest, UnregisterReleasesAnIdleProberAtOnce) {
  Start(Base());
  auto actor = Actor(ScriptedActor::Answer);
  auto unregister = wd->Register("leaving", actor);
  EXPECT_EQ(actor.use_count(), 2);
  unregister();
  EXPECT_EQ(actor.use_count(), 1);
  Step(12s);
  EXPECT_EQ(actor->calls, 0);
}

TEST_F(WatchdogTest, FailedProbeWarnsAndMakesTheRoundUnclean) {
  Start(Base());
  auto fine = Actor(ScriptedActor::Answer);
  auto failing = Actor(ScriptedActor::Answer, 1s, errs::New("actor: stopped"));
  auto u1 = wd->Register("fine", fine);
  auto u2 = wd->Register("failing", failing);
  StepTo(6s);
  auto warned = Warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logx::Level::Warn);
  EXPECT_EQ(warned[0].Get("actor"), "failing");
  EXPECT_EQ(warned[0].Get("err"), "actor: stopped");
  EXPECT_FALSE(wd->Healthy());
  EXPECT_EQ(beats, 0);
  EXPECT_TRUE(hangs.empty());
  // Once the failing actor is gone the rounds are clean again.
  u2();
  StepTo(11s);
  EXPECT_TRUE(wd->Healthy());
  EXPECT_EQ(beats, 1);
}

TEST_F(WatchdogTest, CrashesAreContainedUnderTheirNames) {
  Config cfg = Base();
  cfg.Beat = [this] {
    ++beats;
    throw std::runtime_error("beat broke");
  };
  cfg.OnHang = [this](std::string_view name, std::string_view) {
    hangs.emplace_back(name);
    throw std::runtime_error("hang handler broke");
  };
  Start(cfg);
  auto crashy = Actor(ScriptedActor::Throw);
  auto u1 = wd->Register("crashy", crashy);
  StepTo(5s);
  auto warned = Warnings();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("err"), ErrPanicked.Message());
  u1();
  StepTo(10s);
  auto u2 = wd->Register("stuck", Actor(ScriptedActor::Stuck));
  StepTo(25s);
  EXPECT_EQ(hangs.size(), 1u);
  EXPECT_EQ(HangLogs().size(), 1u) << "logged after the crashed handler";
  std::vector<std::string> names;
  for (const auto& p : panics) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"watchdog probe crashy", "watchdog beat", "watchdog hang handler"}));
  EXPECT_EQ(panics[0].value, "probe broke");
  EXPECT_TRUE(running);
}

TEST_F(WatchdogTest, HealthyHoldsForTwoIntervalsAfterTheLastCleanRound) {
  Start(Base());
  StepTo(5s);
  ASSERT_TRUE(wd->Healthy());
  Stop();  // no further rounds
  StepTo(15s);
  EXPECT_TRUE(wd->Healthy()) << "10 s after the round";
  StepTo(15s + 100ms);
  EXPECT_FALSE(wd->Healthy()) << "10.1 s after the round";
}

TEST_F(WatchdogTest, StoppingCancelsProbesQuietlyAndRunStartsAfresh) {
  Start(Base());
  auto actor = Actor(ScriptedActor::Stuck);
  auto unregister = wd->Register("busy", actor);
  StepTo(7s);
  stop();
  io.poll();
  EXPECT_FALSE(running);
  EXPECT_EQ(actor->cancelled, 1) << "Run waits for the probe it cancelled";
  EXPECT_TRUE(log->Records().empty());
  // The outstanding probe is forgotten: the next Run probes the actor again.
  StartRun();
  StepTo(12s);
  EXPECT_EQ(actor->calls, 2);
  EXPECT_TRUE(hangs.empty());
}

asio::awaitable<void> RunFor(Watchdog* wd, rt::Clock* clock, rt::Duration d) {
  co_await (wd->Run(rt::Background()) || clock->Sleep(d));
}

// A caller may also end Run by cancelling the coroutine itself: the probes
// it started are still cancelled and waited for.
TEST_F(WatchdogTest, RunCancelledByItsCallerWaitsForItsProbes) {
  wd = New(Base());
  auto actor = Actor(ScriptedActor::Stuck);
  auto unregister = wd->Register("busy", actor);
  bool ended = false;
  asio::co_spawn(io, RunFor(wd.get(), &clock, 7s), [&](std::exception_ptr e) {
    ended = true;
    EXPECT_FALSE(e);
  });
  StepTo(7s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(actor->cancelled, 1);
  EXPECT_TRUE(log->Records().empty());
}

TEST(WatchdogDump, IdenticalTasksListedOnceWithTheirCount) {
  rt::WallTime t0(std::chrono::seconds(1'800'000'000));
  std::vector<safe::TaskInfo> tasks = {
      {1, "watchdog", "engine", t0},
      {2, "watchdog probe", "watchdog", t0 + 2s},
      {3, "node loop", "nodes", t0 + 1s},
      {4, "watchdog probe", "watchdog", t0 + 3s},
  };
  std::string dump = formatDump(tasks, "frame 0\nframe 1\n");
  EXPECT_EQ(dump,
            "4 tasks running\n"
            "1 x \"watchdog\" in group \"engine\", started 2027-01-15T08:00:00.000Z\n"
            "1 x \"node loop\" in group \"nodes\", started 2027-01-15T08:00:01.000Z\n"
            "2 x \"watchdog probe\" in group \"watchdog\", oldest started 2027-01-15T08:00:02.000Z\n"
            "\nstack of the reporting thread:\nframe 0\nframe 1\n");
}

// Probes cross to an actor on another loop while actors come and go from
// the test thread.
TEST(WatchdogConcurrency, ActorsOnOtherLoopsComeAndGo) {
  class Mailbox final : public Prober {
   public:
    asio::awaitable<Error> Probe(rt::Context ctx) override {
      auto reply = std::make_shared<rt::Signal>();
      auto sent = reply;  // TrySend moves from its argument
      if (!inbox.TrySend(sent)) co_return errs::New("actor: mailbox full");
      auto woke = co_await (reply->Ready() || ctx.Done());
      if (woke.index() == 1) co_return ctx.Err();
      co_return Error{};
    }
    rt::Chan<std::shared_ptr<rt::Signal>> inbox{1024};
  };
  rt::Loops loops(3, 1);
  auto logger = std::make_shared<logx::CaptureLogger>();
  std::atomic<int> beats{0}, hung{0};
  Config cfg;
  // A round is clean only when every probe answers before the next tick, so
  // the interval leaves room for a loaded machine.
  cfg.Interval = 100ms;
  cfg.Deadline = 5s;
  cfg.Logger = logger;
  cfg.Beat = [&] { ++beats; };
  cfg.OnHang = [&](std::string_view, std::string_view) { ++hung; };
  auto wd = New(cfg);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  safe::Group group("test");
  auto actor = std::make_shared<Mailbox>();
  auto serve = [&, ctx = ctx]() -> asio::awaitable<void> {
    for (;;) {
      auto woke = co_await (actor->inbox.Ready() || ctx.Done());
      if (woke.index() == 1) co_return;
      while (auto reply = actor->inbox.TryReceive()) (*reply)->Notify();
    }
  };
  group.Go("actor", loops.At(1).get_executor(), serve);
  auto run = [&, ctx = ctx]() -> asio::awaitable<void> { co_await wd->Run(ctx); };
  group.Go("watchdog", loops.At(0).get_executor(), run);
  for (int i = 0; i < 200; ++i) {
    auto unregister = wd->Register("actor " + std::to_string(i % 4), actor);
    (void)wd->Healthy();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (i % 20 != 0) unregister();
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (beats < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  cancel();
  group.WaitBlocking();
  EXPECT_GE(beats, 5);
  EXPECT_EQ(hung, 0);
  EXPECT_TRUE(logger->Find("actor failed its watchdog probe").empty());
}

// With the default hang action the process writes the dump and exits with
// status 3. Real time here, kept short.
TEST(WatchdogDeathTest, DefaultHangActionExitsWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hangProcess = [] {
    rt::Loops loops(2, 1);
    Config cfg;
    cfg.Interval = 50ms;
    cfg.Deadline = 200ms;
    auto wd = New(cfg);
    class Stuck final : public Prober {
     public:
      asio::awaitable<Error> Probe(rt::Context ctx) override {
        co_await ctx.Done();
        co_return ctx.Err();
      }
    };
    auto unregister = wd->Register("stuck", std::make_shared<Stuck>());
    rt::testing::RunOn(loops.At(0).get_executor(), wd->Run(rt::Background()), std::chrono::seconds(20));
  };
  EXPECT_EXIT(hangProcess(), ::testing::ExitedWithCode(3),
              "watchdog: actor \"stuck\" did not answer\n[0-9]+ tasks running\n");
}

}  // namespace
}  // namespace vrx::watchdog
