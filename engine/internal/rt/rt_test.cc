#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/internal/rt/atomicshared.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/looptimer.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/ondone.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/rt/wait.h"
#include "engine/internal/rt/waker.h"

namespace vrx::rt {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::RunOn;

asio::awaitable<void> SleepReal(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class RtTest : public ::testing::Test {
 protected:
  Loops loops{2, 2};
};

TEST_F(RtTest, SignalCoalescesAndLosingBranchKeepsNotification) {
  Signal sig;
  sig.Notify();
  sig.Notify();
  EXPECT_TRUE(sig.TryTake());
  EXPECT_FALSE(sig.TryTake());

  // A notification that arrives while the wait loses to a timer is still
  // there afterwards.
  auto body = [&]() -> asio::awaitable<bool> {
    auto r = co_await (sig.Ready() || SleepReal(1ms));
    sig.Notify();  // arrives after the race was decided
    co_return r.index() == 1 && sig.TryTake();
  };
  EXPECT_TRUE(RunOn(loops.Next(), body()));

  // Wait consumes exactly one notification set from another loop.
  auto waiter = [&]() -> asio::awaitable<bool> {
    co_await sig.Wait();
    co_return !sig.IsSet();
  };
  asio::post(loops.At(1), [&] { sig.Notify(); });
  EXPECT_TRUE(RunOn(loops.At(0).get_executor(), waiter()));
}

// Many waiters on one list (as every flow waits on its capture's context),
// cancelled in any order while others park: each completes once, the
// cancelled ones with operation_aborted and the rest when the list wakes.
TEST(WaitListTest, CancelledWaitersLeaveInAnyOrder) {
  asio::io_context io;
  WaitList list;
  constexpr int n = 3000;
  std::vector<asio::cancellation_signal> cancels(n);
  std::vector<int> aborted(n), woken(n);
  auto park = [&](int i) {
    list.AsyncWait([] { return false; },
                   asio::bind_cancellation_slot(cancels[i].slot(), asio::bind_executor(io, [&, i](error_code ec) {
                                                  (ec == asio::error::operation_aborted ? aborted : woken)[i]++;
                                                })));
  };
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // The first half parks; two thirds of it leave in random order while the
  // second half parks in between.
  std::vector<bool> cancelled(n);
  for (int k = 0; k < n / 2; k++) park(order[k]);
  for (int k = 0; k < n / 2; k++) {
    if (k % 3 != 0) {
      cancels[order[k]].emit(asio::cancellation_type::terminal);
      cancelled[order[k]] = true;
    }
    park(order[n / 2 + k]);
  }
  // Cancelling again, or after the wait ended, changes nothing.
  cancels[order[1]].emit(asio::cancellation_type::terminal);
  list.WakeAll();
  io.run();
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(aborted[i], cancelled[i] ? 1 : 0) << i;
    EXPECT_EQ(woken[i], cancelled[i] ? 0 : 1) << i;
  }

  // Every waiter gone by cancellation leaves the list empty.
  io.restart();
  for (int i = 0; i < 100; i++) park(i);
  for (int i = 99; i >= 0; i--) cancels[i].emit(asio::cancellation_type::terminal);
  {
    std::lock_guard l(list.Mutex());
    EXPECT_TRUE(list.EmptyLocked());
  }
  io.run();
  for (int i = 0; i < 100; i++) EXPECT_EQ(aborted[i], cancelled[i] ? 2 : 1) << i;
}

TEST_F(RtTest, LatchWakesAllPresentAndFutureWaiters) {
  Latch latch;
  std::atomic<int> woke{0};
  std::vector<std::future<void>> futs;
  // A coroutine lambda keeps its captures in the lambda object, which must
  // outlive the coroutine.
  auto w = [&]() -> asio::awaitable<void> {
    co_await latch.Wait();
    ++woke;
  };
  for (int i = 0; i < 4; ++i) futs.push_back(asio::co_spawn(loops.Next(), w(), asio::use_future));
  EXPECT_TRUE(latch.Close());
  EXPECT_FALSE(latch.Close());
  for (auto& f : futs) f.get();
  EXPECT_EQ(woke, 4);
  auto late = [&]() -> asio::awaitable<bool> {
    co_await latch.Wait();
    co_return true;
  };
  EXPECT_TRUE(RunOn(loops.Next(), late()));
}

asio::awaitable<void> waitThen(std::function<asio::awaitable<void>()> wait, std::atomic<bool>* resumed) {
  co_await wait();
  resumed->store(true);
}

// Waking "here" resumes a waiter on the caller's loop before the call
// returns; a waiter on another loop still resumes there, later.
TEST_F(RtTest, WakingHereResumesAWaiterOnThisLoopInTheCall) {
  Signal sig;
  Latch latch;
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;
    std::function<void()> wake;
  } cases[] = {
      {"signal", [&] { return sig.Ready(); }, [&] { sig.NotifyHere(); }},
      {"latch", [&] { return latch.Wait(); }, [&] { latch.CloseHere(); }},
  };
  auto sync = [](asio::io_context& io) {
    std::promise<void> p;
    asio::post(io, [&] { p.set_value(); });
    p.get_future().wait();
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> here{false}, there{false};
    asio::co_spawn(loops.At(0), waitThen(c.wait, &here), asio::detached);
    asio::co_spawn(loops.At(1), waitThen(c.wait, &there), asio::detached);
    sync(loops.At(0));
    sync(loops.At(1));
    // Loop 1 is held until the checks are done.
    std::promise<void> release;
    asio::post(loops.At(1), [f = release.get_future().share()] { f.wait(); });
    bool hereInside = false, thereInside = true;
    std::promise<void> checked;
    asio::post(loops.At(0), [&] {
      c.wake();
      hereInside = here.load();
      thereInside = there.load();
      checked.set_value();
    });
    checked.get_future().wait();
    release.set_value();
    sync(loops.At(1));
    EXPECT_TRUE(hereInside);
    EXPECT_FALSE(thereInside);
    EXPECT_TRUE(there.load());
  }
}

TEST_F(RtTest, ContextCancelPropagatesWithCause) {
  const Error cause = errs::New("test: shutting down");
  auto [parent, cancelParent] = WithCancelCause(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.IsDone());
  EXPECT_FALSE(grandchild.Err());

  auto wait = [](Context c) -> asio::awaitable<Error> {
    co_await c.Done();
    co_return c.Err();
  };
  auto fut = asio::co_spawn(loops.Next(), wait(grandchild), asio::use_future);
  cancelParent(cause);
  EXPECT_EQ(fut.get(), ErrCanceled);
  EXPECT_EQ(grandchild.Cause(), cause);
  EXPECT_EQ(parent.Err(), ErrCanceled);

  // A child of an ended context is born ended; cancelling twice is harmless.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
  cancelLate();
  cancelLate();

  // Cancelling a child leaves its parent alive.
  auto [p2, c2] = WithCancel(Background());
  auto [k2, ck2] = WithCancel(p2);
  ck2();
  EXPECT_TRUE(k2.IsDone());
  EXPECT_FALSE(p2.IsDone());
  EXPECT_EQ(k2.Cause(), ErrCanceled);
  c2();
}

TEST_F(RtTest, OnDoneRunsOnTheLoopUnlessStoppedFirst) {
  asio::io_context io(1);
  auto [parent, cancelParent] = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(parent);
  int ran = 0, stoppedRan = 0, raced = 0, late = 0, never = 0;
  std::thread::id where;
  auto stop = OnDone(ctx, io.get_executor(), [&] {
    ran++;
    where = std::this_thread::get_id();
  });
  auto stopped = OnDone(ctx, io.get_executor(), [&] { stoppedRan++; });
  auto racing = OnDone(ctx, io.get_executor(), [&] { raced++; });
  auto background = OnDone(Background(), io.get_executor(), [&] { never++; });
  stopped();
  background();
  io.poll();
  io.restart();
  EXPECT_EQ(ran, 0);

  // Ended through its parent on another thread: fn runs on the loop, once.
  std::thread([c = cancelParent] { c(); }).join();
  cancel();
  // Stopped after the end but before the loop ran it: it does not run.
  racing();
  io.poll();
  io.restart();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(stoppedRan + raced + never, 0);
  stop();

  // An ended context runs fn from the loop's queue.
  auto lateStop = OnDone(ctx, io.get_executor(), [&] { late++; });
  EXPECT_EQ(late, 0);
  io.poll();
  EXPECT_EQ(late, 1);
  lateStop();
}

// A task's one wait: a wake-up given before it waits is kept, only the
// time set last counts, and the end of the context wakes it too.
TEST_F(RtTest, WakerWakesOnEachSourceAndOnlyAtTheLatestTime) {
  asio::io_context io(1);
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::function<void()> notify;
  std::vector<std::string> seen;
  auto body = [&]() -> asio::awaitable<void> {
    Waker w(ctx, co_await asio::this_coro::executor, clock);
    notify = w.Notifier();
    notify();
    co_await w.Wait();
    seen.push_back(w.TakeDue() ? "due" : "woken");
    w.WakeAfter(10s);
    w.WakeAfter(20s);
    co_await w.Wait();
    seen.push_back(w.TakeDue() ? "due" : "woken");
    co_await w.Wait();
    seen.push_back(ctx.IsDone() ? "ended" : "woken");
  };
  asio::co_spawn(io, body(), asio::detached);
  auto run = [&] {
    io.poll();
    io.restart();
  };
  run();
  EXPECT_EQ(seen, std::vector<std::string>{"woken"});
  clock.Advance(10s);
  run();
  EXPECT_EQ(seen.size(), 1u) << "the time replaced does not wake";
  clock.Advance(10s);
  run();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "due"}));
  cancel();
  run();
  EXPECT_EQ(seen, (std::vector<std::string>{"woken", "due", "ended"}));
  EXPECT_EQ(clock.Pending(), 0u);
  notify();  // the Waker is gone: nothing to wake
  run();
}

TEST_F(RtTest, ContextDeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 10s, clock);
  auto [shorter, cancelShorter] = WithTimeout(ctx, 20s, clock);  // the parent's deadline wins
  EXPECT_EQ(*shorter.Deadline(), *ctx.Deadline());
  clock.Advance(9s);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(shorter.Err(), ErrDeadlineExceeded);

  auto [past, cancelPast] = WithDeadline(Background(), clock.Now() - 1s, clock);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);

  // Cancelled before the deadline: the error says so and the timer is gone.
  auto [early, cancelEarly] = WithTimeout(Background(), 5s, clock);
  cancelEarly();
  clock.Advance(10s);
  EXPECT_EQ(early.Err(), ErrCanceled);
}

TEST_F(RtTest, BackgroundDoneOnlyEndsByCancellation) {
  auto body = []() -> asio::awaitable<size_t> {
    auto r = co_await (Background().Done() || SleepReal(1ms));
    co_return r.index();
  };
  EXPECT_EQ(RunOn(loops.Next(), body()), 1u);
}

// A first-of whose loop goes away before it finishes leaves its losing
// background wait parked. The process must still exit cleanly: nothing may
// complete that wait onto the freed loop.
TEST(RtExit, AbandonedBackgroundWaitPostsNothingAtExit) {
  auto abandon = [] {
    {
      asio::io_context io;
      Signal sig;
      sig.Notify();
      auto body = [&]() -> asio::awaitable<void> { co_await (sig.Ready() || Background().Done()); };
      asio::co_spawn(io, body(), asio::detached);
      // Both branches start; the winner's completion stays queued.
      io.run_one();
    }
    std::exit(0);
  };
  EXPECT_EXIT(abandon(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RtTest, FakeClockSleepsFireInOrder) {
  FakeClock clock;
  std::vector<int> order;
  std::mutex mu;
  auto sleeper = [&](int id, Duration d) -> asio::awaitable<void> {
    co_await clock.Sleep(d);
    std::lock_guard lock(mu);
    order.push_back(id);
  };
  auto ex = loops.At(0).get_executor();
  auto a = asio::co_spawn(ex, sleeper(2, 2s), asio::use_future);
  auto b = asio::co_spawn(ex, sleeper(1, 1s), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(2));
  auto start = clock.Now();
  clock.Advance(1500ms);
  b.get();
  EXPECT_EQ(a.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(clock.AdvanceToNext(), 500ms);
  a.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, 2s);

  // A sleep that loses a race stops counting as pending.
  auto loser = [&]() -> asio::awaitable<size_t> {
    auto r = co_await (clock.Sleep(1h) || SleepReal(1ms));
    co_return r.index();
  };
  EXPECT_EQ(RunOn(ex, loser()), 1u);
  EXPECT_EQ(clock.Pending(), 0u);

  bool ran = false;
  auto t = clock.AfterFunc(1s, [&] { ran = true; });
  EXPECT_TRUE(t->Stop());
  clock.Advance(2s);
  EXPECT_FALSE(ran);

  // A sleep until a point is due at that point, though the clock moved
  // between reading the time and the sleep's start; one until a point
  // already passed ends at once.
  const auto due = clock.Now() + 10s;
  clock.Advance(4s);
  auto until = asio::co_spawn(ex, clock.SleepUntil(due), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(clock.NextDue(), due);
  clock.Advance(6s);
  until.get();
  RunOn(ex, clock.SleepUntil(due - 1s));
  EXPECT_EQ(clock.Pending(), 0u);

  // An advance that another one overtakes while it fires (here from a timer
  // it fired, in a test from a thread that keeps the clock running) ends
  // where the later one took the time: the time never goes back.
  const auto before = clock.Now();
  const auto wallBefore = clock.Wall();
  auto jump = clock.AfterFunc(10ms, [&] { clock.Advance(300s); });
  clock.Advance(50ms);
  EXPECT_EQ(clock.Now() - before, 300s + 10ms);
  EXPECT_EQ(clock.Wall() - wallBefore, 300s + 10ms);
}

// A timer set on a loop runs its function on that loop, on either clock,
// and a stop from the loop or from another thread keeps it from running.
TEST_F(RtTest, LoopTimersRunOnTheirLoop) {
  auto io = loops.At(0).get_executor();
  asio::any_io_executor ex = io;
  FakeClock fake;
  for (Clock* clock : {&RealClock(), static_cast<Clock*>(&fake)}) {
    const bool real = clock == &RealClock();
    std::promise<bool> onLoop, atOnLoop;
    auto fired = AfterFuncOn(*clock, ex, 1ms, [&] { onLoop.set_value(io.running_in_this_thread()); });
    auto firedAt =
        AfterFuncAtOn(*clock, ex, clock->Now() + 2ms, [&] { atOnLoop.set_value(io.running_in_this_thread()); });
    if (!real) fake.Advance(1ms);
    EXPECT_TRUE(onLoop.get_future().get()) << (real ? "real" : "fake");
    EXPECT_FALSE(fired->Stop());
    if (!real) {
      EXPECT_EQ(fake.Pending(), 1u);  // due at its point, not before
      fake.Advance(1ms);
    }
    EXPECT_TRUE(atOnLoop.get_future().get()) << (real ? "real" : "fake");
    EXPECT_FALSE(firedAt->Stop());

    std::atomic<int> ran{0};
    auto fromOther = AfterFuncOn(*clock, ex, 20ms, [&] { ran++; });
    EXPECT_TRUE(fromOther->Stop());
    std::shared_ptr<TimerHandle> fromLoop;
    auto setAndStop = [&]() -> asio::awaitable<void> {
      fromLoop = AfterFuncOn(*clock, ex, 20ms, [&] { ran++; });
      EXPECT_TRUE(fromLoop->Stop());
      co_return;
    };
    RunOn(ex, setAndStop());
    if (real) {
      std::this_thread::sleep_for(50ms);
    } else {
      fake.Advance(50ms);
    }
    RunOn(ex, SleepReal(1ms));
    EXPECT_EQ(ran.load(), 0) << (real ? "real" : "fake");
  }
}

// A deadline whose timer is kept on a loop ends the context as any deadline
// does, and a cancel stops its timer.
TEST_F(RtTest, DeadlineOnALoop) {
  asio::any_io_executor ex = loops.At(0).get_executor();
  FakeClock fake;
  LoopClock onLoop(fake, ex);
  auto [ctx, cancel] = WithTimeout(Background(), 1s, onLoop);
  EXPECT_EQ(ctx.Deadline(), fake.Now() + 1s);
  fake.Advance(1s);
  RunOn(ex, ctx.Done());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  auto [stopped, stop] = WithTimeout(Background(), 1s, onLoop);
  stop();
  EXPECT_EQ(fake.Pending(), 0u);
  EXPECT_EQ(stopped.Err(), ErrCanceled);
  LoopClock realOnLoop(RealClock(), ex);
  auto [real, cancelReal] = WithTimeout(Background(), 5ms, realOnLoop);
  RunOn(ex, real.Done());
  EXPECT_EQ(real.Err(), ErrDeadlineExceeded);
  cancel();
  cancelReal();
}

// A quiet wait that loses a race ends without an exception, on the real
// clock and on a fake one, and the race is decided as with loud waits.
TEST_F(RtTest, QuietWaitsLoseRacesWithoutThrowing) {
  auto ex = loops.At(0).get_executor();
  FakeClock fake;
  Signal sig;
  Latch latch;
  using outcome = std::promise<std::exception_ptr>;
  // Each wait is cancelled as a losing branch is, and must complete without
  // an exception.
  auto cancelled = [&](auto wait) {
    asio::cancellation_signal cancel;
    outcome done;
    auto got = done.get_future();
    asio::post(ex, [&] {
      asio::co_spawn(ex, std::move(wait),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto...) { done.set_value(e); }));
      asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
    });
    return got.get() == nullptr;
  };
  auto ready = [&]() -> asio::awaitable<void> { co_await sig.Ready(Quiet); };
  auto closed = [&]() -> asio::awaitable<void> { co_await latch.Wait(Quiet); };
  EXPECT_TRUE(cancelled(ready()));
  EXPECT_TRUE(cancelled(closed()));
  EXPECT_TRUE(cancelled(QuietSleep(RealClock(), 1h)));
  EXPECT_TRUE(cancelled(QuietSleep(fake, 1h)));
  EXPECT_EQ(fake.Pending(), 0u);

  auto race = [&](Clock& clock, Duration d) -> asio::awaitable<size_t> {
    auto r = co_await (latch.Wait(Quiet) || sig.Ready(Quiet) || QuietSleep(clock, d));
    co_return r.index();
  };
  EXPECT_EQ(RunOn(ex, race(RealClock(), 1ms)), 2u);
  asio::post(loops.At(1), [&] { sig.Notify(); });
  EXPECT_EQ(RunOn(ex, race(RealClock(), 1h)), 1u);
  EXPECT_TRUE(sig.TryTake());
  auto onFake = asio::co_spawn(ex, race(fake, 1s), asio::use_future);
  ASSERT_TRUE(fake.AwaitPending(1));
  fake.Advance(1s);
  EXPECT_EQ(onFake.get(), 2u);
  latch.Close();
  EXPECT_EQ(RunOn(ex, race(RealClock(), 1h)), 0u);
}

TEST_F(RtTest, ChanDeliversInOrderAndDrainsAfterClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto sender = [&]() -> asio::awaitable<bool> { co_return co_await ch.Send(3); };
  auto sent = asio::co_spawn(loops.At(1).get_executor(), sender(), asio::use_future);
  auto recv = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await ch.Receive()) got.push_back(*v);
    co_return got;
  };
  auto got = asio::co_spawn(loops.At(0).get_executor(), recv(), asio::use_future);
  EXPECT_TRUE(sent.get());
  ch.Close();
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ch.TrySend(4));
}

TEST_F(RtTest, RunBlockingReturnsToCallerLoop) {
  auto body = [&]() -> asio::awaitable<bool> {
    auto home = std::this_thread::get_id();
    auto other = co_await RunBlocking(loops.Blocking(), [] { return std::this_thread::get_id(); });
    bool threw = false;
    try {
      co_await RunBlocking(loops.Blocking(), []() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return other != home && std::this_thread::get_id() == home && threw;
  };
  EXPECT_TRUE(RunOn(loops.Next(), body()));
}

// Readers copying the value while a writer replaces it see whole values,
// in the order stored, and every replaced one is freed (the sanitizers
// watch the rest).
TEST(AtomicSharedTest, LoadsWholeValuesWhileStored) {
  struct value {
    value(int i, std::atomic<int>* f) : n(i), triple(3 * i), freed(f) {}
    ~value() { freed->fetch_add(1); }
    int n, triple;
    std::atomic<int>* freed;
  };
  std::atomic<int> freed{0};
  constexpr int stores = 20000;
  rt::AtomicShared<const value> slot(std::make_shared<const value>(0, &freed));
  std::atomic<bool> stop{false};
  auto read = [&] {
    int last = 0;
    while (!stop.load()) {
      auto v = slot.load();
      ASSERT_EQ(v->triple, 3 * v->n);
      ASSERT_GE(v->n, last);
      last = v->n;
    }
  };
  std::thread r1(read), r2(read);
  for (int i = 1; i <= stores; ++i) slot.store(std::make_shared<const value>(i, &freed));
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(slot.load()->n, stores);
  EXPECT_EQ(freed.load(), stores);
  auto last = slot.exchange(nullptr);
  EXPECT_EQ(last->n, stores);
  last.reset();
  EXPECT_EQ(freed.load(), stores + 1);

  // A compare-and-swap against a value replaced meanwhile fails and hands
  // back the current one; against the current one it swaps and frees it.
  auto a = std::make_shared<const value>(1, &freed);
  auto stale = std::make_shared<const value>(2, &freed);
  slot.store(a);
  auto want = stale;
  EXPECT_FALSE(slot.compareExchange(want, nullptr));
  EXPECT_EQ(want, a);
  EXPECT_EQ(slot.load(), a);
  a.reset();
  EXPECT_TRUE(slot.compareExchange(want, stale));
  want.reset();
  EXPECT_EQ(freed.load(), stores + 2);
  EXPECT_EQ(slot.load(), stale);
}

// A loop kept free of busy work is never handed out while there is another;
// the others still come in turn.
TEST(LoopsTest, NextOtherThanPassesOverTheGivenLoop) {
  Loops three(3, 1), one(1, 1);
  auto loopOf = [](const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); };
  auto on = [](asio::io_context& c) { return asio::any_io_executor(c.get_executor()); };
  for (size_t skip = 0; skip < 3; skip++) {
    std::map<asio::execution_context*, int> got, want;
    for (int i = 0; i < 6; i++) got[loopOf(three.NextOtherThan(on(three.At(skip))))]++;
    for (size_t i = 0; i < 3; i++)
      if (i != skip) want[&three.At(i)] = 3;
    EXPECT_EQ(got, want) << "passing over loop " << skip;
  }
  // A loop of another set passes over nothing; a single loop is handed out
  // all the same.
  std::set<asio::execution_context*> seen;
  for (int i = 0; i < 3; i++) seen.insert(loopOf(three.NextOtherThan(on(one.At(0)))));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(loopOf(one.NextOtherThan(on(one.At(0)))), &one.At(0));
}

// Many tasks on several loops notify, wait and cancel at once; every wake-up
// must arrive and every task must end.
TEST(RtStress, PrimitivesAcrossLoops) {
  Loops loops(4, 2);
  constexpr int rounds = 2000;
  Signal sig;
  Latch stop;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> taken{0};
  std::atomic<int> sent{0};

  auto consumer = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await (sig.Ready() || ctx.Done());
      if (r.index() == 1) break;
      if (sig.TryTake()) ++taken;
    }
  };
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      sig.Notify();
      ++sent;
      if (i % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto c = asio::co_spawn(loops.At(0).get_executor(), consumer(), asio::use_future);
  std::vector<std::future<void>> producers;
  for (size_t i = 1; i < loops.Size(); ++i)
    producers.push_back(asio::co_spawn(loops.At(i).get_executor(), producer(), asio::use_future));
  for (auto& p : producers) p.get();
  // The last notification is never lost: the consumer takes it eventually.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sig.IsSet() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(sig.IsSet());
  cancel();
  c.get();
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(taken.load(), sent.load());

  // Contexts created and cancelled from many loops while tasks wait on them.
  std::vector<std::future<void>> waits;
  auto [root, cancelRoot] = WithCancel(Background());
  auto w = [](Context k) -> asio::awaitable<void> { co_await k.Done(); };
  for (int i = 0; i < 200; ++i) {
    auto [kid, cancelKid] = WithCancel(root);
    waits.push_back(asio::co_spawn(loops.Next(), w(kid), asio::use_future));
    if (i % 2) asio::post(loops.Next(), cancelKid);
  }
  cancelRoot();
  for (auto& w : waits) w.get();

  // Waiters arrive on every loop while another thread closes the latch.
  std::vector<std::future<void>> latchWaits;
  auto onStop = [&]() -> asio::awaitable<void> { co_await stop.Wait(); };
  for (int i = 0; i < 200; ++i) {
    latchWaits.push_back(asio::co_spawn(loops.Next(), onStop(), asio::use_future));
    if (i == 100) asio::post(loops.Blocking(), [&] { stop.Close(); });
  }
  for (auto& w : latchWaits) w.get();
}

}  // namespace
}  // namespace vrx::rt
