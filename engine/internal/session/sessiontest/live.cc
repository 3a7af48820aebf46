#include "engine/internal/session/sessiontest/live.h"

#include <thread>

namespace vrx::session::sessiontest {

LivePair::LivePair(LiveOpts o) : fake_(dynamic_cast<rt::FakeClock*>(o.Clock)) {
  Serve = [](StreamPtr st) -> asio::awaitable<void> {
    st->Reset(wire::CodeDialRefused);
    co_return;
  };
  ClientBudget = bufpool::NewBudget(o.Budget);
  NodeBudget = bufpool::NewBudget(o.Budget);
  Config c;
  c.Role = RoleClient;
  c.Local = o.Client;
  c.Peer = o.Node;
  c.MaxStreams = o.MaxStreams;
  c.MaxDatagram = 16000;
  c.Grace = o.Grace;
  c.Budget = ClientBudget;
  c.Clock = o.Clock;
  c.Executor = Loops.At(2).get_executor();
  c.Handlers.Closed = [this](Error) { ClientClosed++; };
  c.Handlers.Goaway = [this](wire::ErrorCode) { Goaways++; };
  c.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (ClientDatagram) ClientDatagram(f, a, p);
  };
  c.Handlers.NodeStatus = [this](uint64_t a, uint64_t b, uint64_t f, uint64_t d, uint64_t s) {
    std::lock_guard lock(StatusMu);
    Statuses.push_back({a, b, f, d, s});
  };
  Config n = c;
  if (o.Configure) o.Configure(c);
  Client = *Session::New(c);
  n.Role = RoleNode;
  n.Local = o.Node;
  n.Peer = o.Client;
  n.Budget = NodeBudget;
  n.Executor = Loops.At(3).get_executor();
  n.Status = o.Status;
  n.Handlers = {};
  n.Handlers.Closed = [this](Error) { NodeClosed++; };
  n.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (NodeDatagram) NodeDatagram(f, a, p);
  };
  n.Handlers.StreamOpened = [this](StreamPtr st) {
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
  Apps.WaitBlocking();
  Loops.Stop();
}

void LivePair::WaitBoth() {
  if (fake_) {
    while (!Client->Done().IsClosed() || !Node->Done().IsClosed()) {
      fake_->Advance(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Client->WaitBlocking();
  Node->WaitBlocking();
}

Result<void> LivePair::attachFrom(Pairs& pairs, link::Kind kind) {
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
