// The keeper with its real tasks on a fake clock: the grace period without
// carriers, coming back within it, and the node's status reports.
#include <gtest/gtest.h>

#include <thread>

#include "engine/internal/rt/testing.h"
#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/live.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::LiveOpts;
using sessiontest::LivePair;

// Moves the fake clock on in steps, giving the loops real time to react
// between them, until done holds or limit of fake time has passed; true
// when done held.
bool advanceUntil(rt::FakeClock& clock, const std::function<bool()>& done, rt::Duration step,
                  rt::Duration limit) {
  for (rt::Duration moved{0}; moved <= limit; moved += step) {
    if (done()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(1ms);
  }
  // The session's loop may not yet have seen the last step on a loaded
  // machine: give it real time, without moving the clock further.
  for (int i = 0; i < 2000 && !done(); i++) std::this_thread::sleep_for(1ms);
  return done();
}

// Kills every carrier of the client; the node loses its ends as the
// connections close.
void cutCarriers(LivePair& p) {
  for (auto& cs : p.Client->carrierList()) cs->c->Close();
}

const char* graceText = "session: closed: SESSION_CLOSED: grace period expired";

TEST(Keeper, GraceExpiresWithoutCarriers) {
  rt::FakeClock clock;
  auto budget = bufpool::NewBudget(64 << 20);
  rt::Loops loops{1};
  std::atomic<int> closed{0};
  Config c = sessiontest::ConfigFor(RoleNode, {.MaxStreams = 10,
                                               .Grace = 30s,
                                               .NodeBudget = budget,
                                               .Clock = &clock,
                                               .NodeExecutor = loops.At(0).get_executor()});
  c.Handlers.Closed = [&](Error) { closed++; };
  auto s = *Session::New(c);
  // A session that never gets a carrier lives for its grace and no longer.
  EXPECT_FALSE(advanceUntil(clock, [&] { return s->Done().IsClosed(); }, 100ms, 29s));
  EXPECT_TRUE(advanceUntil(clock, [&] { return s->Done().IsClosed(); }, 100ms, 2s));
  s->WaitBlocking();
  EXPECT_EQ(s->Err().Message(), graceText);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(budget->Used(), 0);
  loops.Stop();
}

// The session outlives the loss of every carrier when one comes back within
// the grace period, and the windows are announced again so that streams
// keep going; a second loss past the grace ends both sides without a CLOSE.
TEST(Keeper, CarriersBackWithinGraceKeepTheSession) {
  rt::FakeClock clock;
  LivePair p(LiveOpts{.Clock = &clock, .Grace = 10s});
  p.Serve = [](StreamPtr st) -> asio::awaitable<void> {
    st->Establish();
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      if (!co_await st->Write(std::span(buf).first(*n))) co_return;
    }
    st->CloseWrite();
  };
  auto echo = [&](size_t bytes) {
    auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.1", 7), false, nullptr);
    if (!st) return false;
    std::atomic<bool> finished{false};
    std::atomic<bool> same{false};
    auto task = [&, st = *st]() -> asio::awaitable<void> {
      std::vector<uint8_t> out(bytes), in;
      for (size_t i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(i * 13);
      if (co_await st->Write(out) && st->CloseWrite()) {
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await st->Read(buf);
          if (!n) break;
          in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
      }
      same = in == out;
      finished = true;
    };
    p.Apps.Go("echo", p.Loops.At(2).get_executor(), task);
    advanceUntil(clock, [&] { return finished.load(); }, 1ms, 60s);
    return same.load();
  };
  ASSERT_TRUE(p.Attach(link::TCP));
  EXPECT_TRUE(echo(300000));
  cutCarriers(p);
  ASSERT_TRUE(advanceUntil(clock, [&] { return p.Client->Carriers() == 0 && p.Node->Carriers() == 0; }, 10ms, 2s));
  EXPECT_FALSE(advanceUntil(clock, [&] { return p.Client->Done().IsClosed(); }, 100ms, 8s));
  ASSERT_TRUE(p.Attach(link::TCP));
  EXPECT_TRUE(echo(300000));
  EXPECT_FALSE(p.Client->Err());
  cutCarriers(p);
  EXPECT_TRUE(advanceUntil(
      clock, [&] { return p.Client->Done().IsClosed() && p.Node->Done().IsClosed(); }, 100ms, 12s));
  p.Client->WaitBlocking();
  p.Node->WaitBlocking();
  EXPECT_EQ(p.Client->Err().Message(), graceText);
  EXPECT_EQ(p.Node->Err().Message(), graceText);
  p.Apps.WaitBlocking();
  EXPECT_EQ(p.ClientClosed.load(), 1);
  EXPECT_EQ(p.NodeClosed.load(), 1);
  EXPECT_EQ(p.ClientBudget->Used(), 0);
  EXPECT_EQ(p.NodeBudget->Used(), 0);
}

// The first report goes out on the first tick, the next 4 s to 5 s later;
// the rates are the session's own, whatever the status source says.
TEST(Keeper, NodeStatusReports) {
  rt::FakeClock clock;
  LivePair p(LiveOpts{.Clock = &clock, .Status = [] { return NodeStatus{250, 7, 1, 999, 999}; }});
  ASSERT_TRUE(p.Attach(link::TLS));
  auto count = [&] {
    std::lock_guard lock(p.StatusMu);
    return p.Statuses.size();
  };
  ASSERT_TRUE(advanceUntil(clock, [&] { return count() >= 1; }, 10ms, 1s));
  {
    std::lock_guard lock(p.StatusMu);
    EXPECT_EQ(p.Statuses[0], (std::array<uint64_t, 5>{250, 7, 1, 0, 0}));
  }
  EXPECT_FALSE(advanceUntil(clock, [&] { return count() >= 2; }, 10ms, 3800ms));
  EXPECT_TRUE(advanceUntil(clock, [&] { return count() >= 2; }, 10ms, 1500ms));
}

}  // namespace
}  // namespace vrx::session
