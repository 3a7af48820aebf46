/*
 * Starts a client and a node session on loops of their own, with handlers that feed counters and
 * hooks a test can set. The sessions begin without carriers; each attach makes a connected pair
 * and gives one end to either side. Teardown waits for the sessions, then for the stream tasks,
 * and only then stops the loops.
 */
#include "engine/internal/session/sessiontest/live.h"

#include <thread>

#include "engine/internal/session/sessiontest/configs.h"

namespace vrx::session::sessiontest {

// fake_ stays null for the system's clock or any clock that is not a FakeClock, and WaitBoth then
// simply blocks.
LivePair::LivePair(LiveOpts o) : fake_(dynamic_cast<rt::FakeClock*>(o.Clock)) {
  Serve = [](StreamPtr st) -> asio::awaitable<void> {
    st->Reset(wire::CodeDialRefused);
    co_return;
  };
  ClientBudget = bufpool::NewBudget(o.Budget);
  NodeBudget = bufpool::NewBudget(o.Budget);
  auto [c, n] = ConfigPair({.Client = o.Client,
                            .Node = o.Node,
                            .MaxStreams = o.MaxStreams,
                            .Grace = o.Grace,
                            .ClientBudget = ClientBudget,
                            .NodeBudget = NodeBudget,
                            .Clock = o.Clock,
                            .ClientExecutor = Loops.At(2).get_executor(),
                            .NodeExecutor = Loops.At(3).get_executor()});
  c.Handlers.Closed = [this](Error) { ClientClosed++; };
  c.Handlers.Goaway = [this](wire::ErrorCode) { Goaways++; };
  c.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (ClientDatagram) ClientDatagram(f, a, p);
  };
  c.Handlers.NodeStatus = [this](uint64_t a, uint64_t b, uint64_t f, uint64_t d, uint64_t s) {
    std::lock_guard lock(StatusMu);
    Statuses.push_back({a, b, f, d, s});
  };
  // Runs after the handlers above are set, so it can replace them. It is called again for the
  // node, and c.Role tells the two calls apart.
  if (o.Configure) o.Configure(c);
  Client = *Session::New(c);
  n.Status = o.Status;
  n.Handlers.Closed = [this](Error) { NodeClosed++; };
  n.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (NodeDatagram) NodeDatagram(f, a, p);
  };
  n.Handlers.StreamOpened = [this](StreamPtr st) {
    // Copied for each stream, so assigning Serve later affects only streams opened after that.
    auto fn = Serve;
    Apps.Go("node stream", Loops.At(3).get_executor(), [fn, st]() { return fn(st); });
  };
  if (o.Configure) o.Configure(n);
  Node = *Session::New(n);
}

LivePair::~LivePair() {
  Client->Close(wire::CodeNoError, "");
  Node->Close(wire::CodeNoError, "");
  WaitBoth();
  // The stream tasks run on loop 3, so they have to end before the loops stop.
  Apps.WaitBlocking();
  Loops.Stop();
}

void LivePair::WaitBoth() {
  if (fake_) {
    while (!Client->Done().IsClosed() || !Node->Done().IsClosed()) {
      // Each round moves the clock by 10 ms and gives the loops 1 ms of real time to react; 120 s
      // of fake time takes 12,000 rounds, at least 12 s.
      fake_->Advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Client->WaitBlocking();
  Node->WaitBlocking();
}

Result<void> LivePair::attachFrom(Pairs& pairs, link::Kind kind) {
  // Straight and Crossed pairs draw on one counter, so no two pairs share a number. The first is
  // 1, and a failed attempt uses its number up.
  auto p = pairs.Make(kind, ++Number);
  if (!p) return p.error();
  if (auto r = Client->Attach(p->Client); !r) return r;
  return Node->Attach(p->Node);
}

Result<void> LivePair::Attach(link::Kind kind) { return attachFrom(Straight, kind); }
Result<void> LivePair::AttachCrossed(link::Kind kind) { return attachFrom(Crossed, kind); }

void LivePair::End() {
  Client->Close(wire::CodeNoError, "done");
  WaitBoth();
  Apps.WaitBlocking();
}

}  // namespace vrx::session::sessiontest
