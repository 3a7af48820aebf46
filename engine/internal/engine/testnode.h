// A configured node and a process lookup for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/config/engine.h"
#include "engine/internal/engine/conns.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/link/link.h"
#include "engine/internal/secret/secret.h"

namespace vrx::engine::testing {

// An enabled node with a TCP transport, a fixed access secret and a node key
// of keyByte.
inline config::Node Node(std::string id, uint8_t keyByte, std::string host = "node.example") {
  link::Link l;
  l.Host = std::move(host);
  l.NodeKey.fill(keyByte);
  l.Transports = *link::ParseTransports("tcp:443");
  std::array<uint8_t, 32> s{};
  s.fill(0x44);
  l.Secret = secret::KeyFromArray(s);
  auto n = config::NodeFromLink(id, l);
  EXPECT_TRUE(n) << n.error().Message();
  n->Enabled = true;
  return *n;
}

// A node connection that records what the engine asks of it.
class FakeConn final : public nodeConn {
 public:
  explicit FakeConn(client::Options o) : opts(std::move(o)) {}
  void CloseFlow(uint64_t) override {}
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {false, {}}; }
  rt::Duration Idle() override { return 0s; }
  bool Rejected() override { return false; }
  void SetWanted(bool w) override { wanted = w, wants++; }
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    return client::ErrUnavailable;
  }
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override { return {}; }
  bool Wanted() override { return wanted; }
  asio::awaitable<void> Run(Context ctx) override {
    runs++;
    co_await ctx.Done(rt::Quiet);
    if (hold) co_await hold->Wait(rt::Quiet);
    ended++;
  }
  void SetTunables(const client::Tunables& t) override {
    tunes++;
    lastTun = t;
  }
  void SetOnline(bool o) override { online = o; }
  void AddressRemoved(const asio::ip::address&) override { events++; }
  void Resumed() override { events++; }
  void RouteChanged() override { routes++; }
  void NetworkChanged() override { netChanges++; }
  void Retry() override {}
  std::optional<asio::ip::address> Addr() override {
    std::lock_guard lock(mu);
    return addr;
  }
  asio::awaitable<Result<void>> Probe(Context) override { co_return Result<void>{}; }
  client::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  // Shows st from now on and tells the engine, as a node does.
  void Show(client::Status st) {
    {
      std::lock_guard lock(mu);
      status = std::move(st);
    }
    if (opts.OnChange) opts.OnChange();
  }

  client::Options opts;
  std::atomic<bool> wanted{false}, online{false};
  std::atomic<int> wants{0}, runs{0}, ended{0}, tunes{0}, events{0}, routes{0}, netChanges{0};
  client::Tunables lastTun;
  std::mutex mu;
  std::optional<asio::ip::address> addr;
  client::Status status;
  // Set before Run: the run outlasts its context until this opens.
  std::shared_ptr<rt::Latch> hold;
};

// A process lookup that lands when the test says.
class HeldLookup final : public inbound::ProcessLookup {
 public:
  rt::Latch& Done() override { return done_; }
  flow::Process Process() const override { return done_.IsClosed() ? p_ : flow::Process{}; }
  asio::awaitable<flow::Process> Wait(Context ctx) override {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (done_.Wait() || ctx.Done());
    co_return Process();
  }
  void Land(flow::Process p) {
    p_ = std::move(p);
    done_.Close();
  }

 private:
  rt::Latch done_;
  flow::Process p_;
};

}  // namespace vrx::engine::testing
