// Test-only: a client and a node session whose only carrier is UDP: the
// client's carrier dials through an impairment relay in front of the node's
// UDP port, the node's intake hands its half to the node session, and the
// node serves a sink that checks every byte of a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "engine/internal/netsim/relay.h"
#include "engine/internal/node/udptestnode.h"
#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/patterns.h"
#include "engine/internal/session/sessiontest/udpcarrier.h"

namespace vrx::node::udptestnode {

inline session::sessiontest::LiveOpts udpLiveOpts() {
  session::sessiontest::LiveOpts o;
  o.Client = {4 << 20, 32 << 20};
  o.Node = {4 << 20, 32 << 20};
  return o;
}

// Moves the client's carrier round the relay's ports, one after another,
// whenever it is asked to hop.
struct RelayHops final : carrier::HopGate {
  std::mutex mu;
  std::vector<uint16_t> ports;
  uint16_t current = 0;
  std::atomic<int> switched{0}, failed{0};

  bool BeginHop(bool) override { return true; }
  void EndHop(uint16_t port, carrier::HopResult r) override {
    std::lock_guard lock(mu);
    if (r == carrier::HopSwitched) {
      current = port;
      switched++;
    } else {
      failed++;
    }
  }
  std::optional<uint16_t> NextPort() override {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < ports.size(); i++) {
      if (ports[i] != current) continue;
      return ports[(i + 1) % ports.size()];
    }
    return ports.empty() ? std::nullopt : std::optional<uint16_t>(ports[0]);
  }
};

struct SessionPair {
  // Carriers beyond the first (AttachAll) each get a node port read on a
  // loop of its own, a relay of their own in front of it and a client loop.
  size_t paths = 1;
  Node node;
  rt::Loops clientLoops{paths, 1};
  // The relay plays the network: a thread of its own, so that it takes no
  // time from the node's loop.
  rt::Loops relayLoops{paths, 1};
  std::unique_ptr<netsim::Relay> relay;
  // The relays in front of the other paths' ports, one per path after the
  // first: four carriers cross four network paths, none waiting on the
  // others' relay thread.
  std::vector<std::unique_ptr<netsim::Relay>> pathRelays;
  // The relay's port in front of each of the node's ports, in order.
  std::vector<uint16_t> relayPorts;
  std::shared_ptr<RelayHops> hops;
  session::sessiontest::LivePair p{udpLiveOpts()};
  std::shared_ptr<session::sessiontest::UDPCarrier> carrier;
  std::vector<std::shared_ptr<session::sessiontest::UDPCarrier>> carriers;
  std::atomic<uint64_t> sunk{0};
  std::atomic<int64_t> sinkResult{0};
  std::atomic<bool> sinkDone{false};
  // Why the transfer failed, as the sink and the writer saw it: empty while
  // they have not failed. Guarded by failMu.
  std::mutex failMu;
  std::string sinkFailure, writerFailure;
  // AttachAll dials the node's ports themselves, past the relays: what the
  // sessions carry without the relays' CPU and queues in the way.
  bool direct = false;

  // nports > 1: the node listens on that many ports, the relay stands in
  // front of each, and the client's carrier may hop between them.
  // paths > 1: that many carriers, each over a path of its own (AttachAll);
  // the carriers do not hop.
  explicit SessionPair(size_t nports = 1, session::sessiontest::LiveOpts opts = udpLiveOpts(), size_t paths = 1)
      : paths(std::max<size_t>(paths, 1)),
        node({}, std::max(nports, this->paths), this->paths > 1 ? this->paths : 0),
        p(std::move(opts)) {
    auto at = [](uint16_t port) { return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
    relay = netsim::Relay::Start(relayLoops.At(0).get_executor(), at(node.port), 5).value();
    relayPorts.push_back(relay->Addr().port());
    for (size_t i = 1; i < node.allPorts.size(); i++) {
      if (i < this->paths) {
        pathRelays.push_back(netsim::Relay::Start(relayLoops.At(i).get_executor(), at(node.allPorts[i]), 5 + i).value());
        relayPorts.push_back(pathRelays.back()->Addr().port());
      } else {
        relayPorts.push_back(relay->AddPort(at(node.allPorts[i]))->port());
      }
    }
    // Each path's carrier joins the one session under a number of its own.
    if (this->paths > 1) node.reg->carrierStep = 1;
    if (nports > 1 && this->paths == 1) {
      hops = std::make_shared<RelayHops>();
      hops->ports = relayPorts;
      hops->current = relayPorts[0];
    }
    p.Serve = [this](session::StreamPtr st) { return serve(this, st); };
    auto nodeEx = node.loops.At(1).get_executor();
    const bool ownLoops = this->paths > 1;
    node.onAttach = [this, nodeEx, ownLoops](std::shared_ptr<carrier::NodeUDPConn> c) {
      // Over several paths each node carrier runs on the loop that reads
      // its port, as the node's sessions do.
      auto ex = ownLoops && c->Executor() ? c->Executor() : nodeEx;
      auto nc = std::make_shared<session::sessiontest::NodeUDPCarrier>(std::move(c), ex);
      if (!p.Node->Attach(nc)) (void)nc->Close();
    };
  }
  ~SessionPair() {
    // The client's goodbye rides one datagram; were the relay to drop it,
    // the node would end only when its grace ran out, minutes later.
    SetAll({});
    p.End();
    relay->Close();
    for (auto& r : pathRelays) r->Close();
  }

  // The same impairment on every path.
  void SetAll(const netsim::Impairment& imp) {
    relay->Set(imp);
    for (auto& r : pathRelays) r->Set(imp);
  }
  // The upstream direction's counts over every path.
  netsim::DirectionCounts UpCounts() const {
    auto c = relay->Snapshot().Up;
    for (auto& r : pathRelays) {
      auto o = r->Snapshot().Up;
      c.Received += o.Received;
      c.Forwarded += o.Forwarded;
      c.Lost += o.Lost;
      c.TooBig += o.TooBig;
      c.Duplicated += o.Duplicated;
      c.Reordered += o.Reordered;
      c.Overflow += o.Overflow;
    }
    return c;
  }

  static asio::awaitable<void> serve(SessionPair* u, session::StreamPtr st) {
    st->Establish();
    auto [n, err] = co_await session::sessiontest::readChecked(st, st->ID(), &u->sunk);
    if (err || n < 0) {
      std::lock_guard lock(u->failMu);
      u->sinkFailure = err ? err.Message() : "a byte differs from the pattern after " + std::to_string(u->sunk.load());
    }
    u->sinkResult = err ? -2 : n;
    u->sinkDone = true;
  }

  // Dials through the relay and attaches both halves.
  Result<void> Attach() {
    auto r = node.dial(node.device(), relay->Addr().port());
    if (!r) return r.error();
    if (hops) r->first->SetHopGate(hops);
    carrier = std::make_shared<session::sessiontest::UDPCarrier>(r->first, node.loops.At(0).get_executor());
    carriers = {carrier};
    if (auto a = p.Client->Attach(carrier); !a) return a;
    return awaitNodeCarriers(1);
  }
  // One carrier over each path, each on a client loop of its own.
  Result<void> AttachAll() {
    for (size_t i = 0; i < paths; i++) {
      auto ex = clientLoops.At(i).get_executor();
      auto r = node.dial(node.device(), direct ? node.allPorts[i] : relayPorts[i], ex);
      if (!r) return r.error();
      carriers.push_back(std::make_shared<session::sessiontest::UDPCarrier>(r->first, ex));
      if (auto a = p.Client->Attach(carriers.back()); !a) return a;
    }
    carrier = carriers[0];
    return awaitNodeCarriers(static_cast<int>(paths));
  }
  Result<void> awaitNodeCarriers(int n) {
    for (int i = 0; i < 2000 && p.Node->Carriers() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (p.Node->Carriers() != n) return errs::New("the node session got no carrier");
    return {};
  }

  struct Sent {
    // Bytes the sink checked, -1 on a wrong byte, -2 on an error.
    int64_t sunk = 0;
    double seconds = 0;
  };
  // Sends n bytes on one stream into the node's sink, waiting at most limit;
  // progress, when given, hears the seconds so far every 200 ms.
  Sent Send(uint64_t n, std::chrono::seconds limit, const std::function<void(double)>& progress = {}) {
    using steady = std::chrono::steady_clock;
    auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.1", 9), true, nullptr);
    if (!st) return {-2, 0};
    sinkDone = false;
    auto w = [](SessionPair* u, session::StreamPtr s, uint64_t n) -> asio::awaitable<void> {
      auto r = co_await session::sessiontest::writePattern(s, s->ID(), n);
      if (r) {
        (void)s->CloseWrite();
        co_return;
      }
      std::lock_guard lock(u->failMu);
      u->writerFailure = r.error().Message();
    };
    auto start = steady::now();
    p.Apps.Go("client writer", p.Loops.At(2).get_executor(), [this, w, s = *st, n] { return w(this, s, n); });
    auto next = start + std::chrono::milliseconds(200);
    while (!sinkDone && steady::now() - start < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (progress && steady::now() >= next) {
        progress(std::chrono::duration<double>(steady::now() - start).count());
        next += std::chrono::milliseconds(200);
      }
    }
    Sent out;
    out.seconds = std::chrono::duration<double>(steady::now() - start).count();
    out.sunk = sinkDone ? sinkResult.load() : static_cast<int64_t>(sunk.load());
    return out;
  }
};

}  // namespace vrx::node::udptestnode
