// A fixture for tests of UDP attempts and carriers: one loop, a fake clock
// and a node in memory.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/carrier/udptest.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::carrier::udptest {

using Outcome = Result<std::pair<std::shared_ptr<UDPConn>, handshake::Welcome>>;

inline const UDPAddr nodeAddr(asio::ip::make_address("192.0.2.1"), 4000);
inline const UDPAddr localAddr(asio::ip::make_address("10.0.0.2"), 50000);

// One attempt against a node in memory, with time on a fake clock.
struct Harness {
  rt::Loops loops{1, 1};
  asio::any_io_executor ex = loops.At(0).get_executor();
  rt::FakeClock clock;
  rt::TimePoint start = clock.Now();
  TestNode node;
  std::shared_ptr<FakeSocket> sock;
  std::atomic<int> answers{0};
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();

  explicit Harness(UDPAddr node = nodeAddr, UDPAddr local = localAddr)
      : sock(std::make_shared<FakeSocket>(clock, local, node)), remote(node) {}
  ~Harness() { loops.Stop(); }

  UDPAddr remote;
  // Sockets that hops open, by node port; a port absent here cannot be
  // dialled.
  std::mutex hopMu;
  std::map<uint16_t, std::shared_ptr<FakeSocket>> hopSockets;

  UDPTarget target() {
    UDPTarget t = node.Target(remote);
    t.Clock = &clock;
    t.Log = log;
    t.Dial = [this](asio::any_io_executor, const UDPAddr& to) -> Result<SocketPtr> {
      if (to == remote) return SocketPtr(sock);
      std::lock_guard lock(hopMu);
      auto it = hopSockets.find(to.port());
      if (it == hopSockets.end()) return errs::New("no such port");
      return SocketPtr(it->second);
    };
    t.OnAnswer = [this] { answers++; };
    return t;
  }

  std::shared_ptr<UDPAttempt> begin(UDPTarget t, rt::Context ctx = {}) {
    auto a = rt::testing::RunOn(ex, StartUDP(ctx, std::move(t)));
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }
  std::shared_ptr<UDPAttempt> begin() { return begin(target()); }

  std::future<Outcome> wait(std::shared_ptr<UDPAttempt> a, rt::Context ctx = {}) {
    return asio::co_spawn(ex, a->Wait(ctx), asio::use_future);
  }

  // Lets time pass, one timer at a time, until the future is ready.
  Outcome drive(std::future<Outcome>& f) {
    for (int i = 0; i < 10000; i++) {
      if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return f.get();
      if (clock.AwaitPending(1, std::chrono::milliseconds(20))) clock.AdvanceToNext();
    }
    ADD_FAILURE() << "the attempt never ended";
    return Error(errs::New("stuck"));
  }

  // A carrier whose handshake the node answered at once.
  std::shared_ptr<UDPConn> connect() {
    sock->OnWrite = [this](std::span<const uint8_t> d) -> Error {
      if (auto in = node.ReadInit(d)) sock->Deliver(node.Respond(*in));
      return {};
    };
    auto a = begin();
    if (!a) return nullptr;
    auto out = wait(a).get();
    EXPECT_TRUE(out) << out.error().Message();
    // Nothing writes now; the test takes the socket over.
    sock->OnWrite = nullptr;
    return out ? out->first : nullptr;
  }

  // Moves the clock to just after the nth Init has gone out (from 1).
  void untilSent(size_t n) {
    while (sock->SentCount() < n) {
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.AdvanceToNext();
      sock->AwaitSent(n, std::chrono::milliseconds(50));
    }
  }

  TestNode::Init init(size_t i) {
    auto sent = sock->Sent();
    EXPECT_LT(i, sent.size());
    auto in = node.ReadInit(sent.at(i).data);
    EXPECT_TRUE(in);
    return in.value_or(TestNode::Init{});
  }

  // Advances by d once the attempt waits on its clock.
  void after(rt::Duration d) {
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(d);
  }
};

}  // namespace vrx::carrier::udptest
