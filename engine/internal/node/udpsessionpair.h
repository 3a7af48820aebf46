// Test-only: a client and a node session whose only carrier is UDP: the
// client's carrier dials through an impairment relay in front of the node's
// UDP port, the node's intake hands its half to the node session, and the
// node serves a sink that checks every byte of a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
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

struct SessionPair {
  Node node;
  std::unique_ptr<netsim::Relay> relay;
  session::sessiontest::LivePair p{udpLiveOpts()};
  std::shared_ptr<session::sessiontest::UDPCarrier> carrier;
  std::atomic<uint64_t> sunk{0};
  std::atomic<int64_t> sinkResult{0};
  std::atomic<bool> sinkDone{false};

  SessionPair() {
    relay = netsim::Relay::Start(node.loops.At(1).get_executor(),
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), node.port), 5)
                .value();
    p.Serve = [this](session::StreamPtr st) { return serve(this, st); };
    auto nodeEx = node.loops.At(1).get_executor();
    node.onAttach = [this, nodeEx](std::shared_ptr<carrier::NodeUDPConn> c) {
      auto nc = std::make_shared<session::sessiontest::NodeUDPCarrier>(std::move(c), nodeEx);
      if (!p.Node->Attach(nc)) (void)nc->Close();
    };
  }
  ~SessionPair() {
    p.End();
    relay->Close();
  }

  static asio::awaitable<void> serve(SessionPair* u, session::StreamPtr st) {
    st->Establish();
    auto [n, err] = co_await session::sessiontest::readChecked(st, st->ID(), &u->sunk);
    u->sinkResult = err ? -2 : n;
    u->sinkDone = true;
  }

  // Dials through the relay and attaches both halves.
  Result<void> Attach() {
    auto r = node.dial(node.device(), relay->Addr().port());
    if (!r) return r.error();
    carrier = std::make_shared<session::sessiontest::UDPCarrier>(r->first, node.loops.At(0).get_executor());
    if (auto a = p.Client->Attach(carrier); !a) return a;
    for (int i = 0; i < 2000 && p.Node->Carriers() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (p.Node->Carriers() != 1) return errs::New("the node session got no carrier");
    return {};
  }

  struct Sent {
    // Bytes the sink checked, -1 on a wrong byte, -2 on an error.
    int64_t sunk = 0;
    double seconds = 0;
  };
  // Sends n bytes on one stream into the node's sink, waiting at most limit.
  Sent Send(uint64_t n, std::chrono::seconds limit) {
    using steady = std::chrono::steady_clock;
    auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.1", 9), true, nullptr);
    if (!st) return {-2, 0};
    sinkDone = false;
    auto w = [](session::StreamPtr s, uint64_t n) -> asio::awaitable<void> {
      if (co_await session::sessiontest::writePattern(s, s->ID(), n)) (void)s->CloseWrite();
    };
    auto start = steady::now();
    p.Apps.Go("client writer", p.Loops.At(2).get_executor(), [w, s = *st, n] { return w(s, n); });
    while (!sinkDone && steady::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Sent out;
    out.seconds = std::chrono::duration<double>(steady::now() - start).count();
    out.sunk = sinkDone ? sinkResult.load() : static_cast<int64_t>(sunk.load());
    return out;
  }
};

}  // namespace vrx::node::udptestnode
