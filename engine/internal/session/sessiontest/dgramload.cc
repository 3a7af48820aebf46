/*
 * Puts datagram load on a client and a node session over TCP carriers: a sender thread fills the
 * path with bulk while the calling thread times another flow's round trips. EchoAndCount installs
 * the node handler that both rely on, as it returns the pings and raises delivered_, by which the
 * bulk sender paces itself. It therefore has to run before PingPong and StartBulk.
 */
#include "engine/internal/session/sessiontest/dgramload.h"

#include <algorithm>
#include <stdexcept>

#include "engine/internal/session/sessiontest/configs.h"

namespace vrx::session::sessiontest {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

LoadPair::LoadPair(int carriers, LoadPath path) {
  auto [c, n] = ConfigPair({.MaxStreams = 10,
                            .ClientBudget = ClientBudget,
                            .NodeBudget = NodeBudget,
                            .ClientExecutor = Loops.At(2).get_executor(),
                            .NodeExecutor = Loops.At(3).get_executor()});
  // The first four bytes hold the ping's number, lowest byte first: 2c 01 00 00 reads as 300.
  c.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr&, std::span<const uint8_t> p) {
    std::lock_guard g(mu_);
    if (f != echoFlow_ || p.size() < 4) return;
    echoed_ = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    echo_.notify_all();
  };
  Client = *Session::New(c);
  n.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (OnNode) OnNode(f, a, p);
  };
  Node = *Session::New(n);
  if (path.OneWay != rt::Duration{} || path.Rate != 0) {
    relayLoop_ = std::make_unique<rt::Loops>(1, 1);
    auto r = netsim::TCPRelay::Start(relayLoop_->At(0).get_executor(), Carriers.Listening());
    if (!r) throw std::runtime_error(r.error().Message());
    relay_ = std::move(*r);
    // A rate of 10,000,000 over 4 carriers gives each connection 2,500,000; max avoids dividing by
    // zero when there are no carriers.
    relay_->SetNext({.Delay = path.OneWay, .Rate = path.Rate / static_cast<uint64_t>(std::max(carriers, 1))});
    // Has to precede the first Make, which picks the address to dial at that moment.
    Carriers.DialVia(relay_->Addr());
  }
  for (int i = 0; i < carriers; i++) {
    auto p = Carriers.Make(link::TCP, static_cast<uint64_t>(i + 1));
    if (!p) throw std::runtime_error(p.error().Message());
    if (!Client->Attach(p->Client) || !Node->Attach(p->Node)) throw std::runtime_error("attach");
  }
}

LoadPair::~LoadPair() {
  // Only the client closes. The node is just waited for, so the relay and the loops have to
  // outlast both waits.
  Client->Close(wire::CodeNoError, "");
  Client->WaitBlocking();
  Node->WaitBlocking();
  relay_.reset();
  Loops.Stop();
}

void LoadPair::EchoAndCount(uint64_t echoFlow, std::function<void(uint64_t)> other) {
  OnNode = [this, echoFlow, other](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (f == echoFlow) {
      (void)Node->SendDatagram(f, a.Addr(), p);
    } else {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      if (other) other(f);
    }
  };
}

steady::duration LoadPair::PingPong(uint64_t echoFlow, int n) {
  {
    std::lock_guard g(mu_);
    echoFlow_ = echoFlow;
  }
  std::vector<steady::duration> rtts;
  for (uint32_t i = 0; i < static_cast<uint32_t>(n); i++) {
    std::vector<uint8_t> p(64);
    for (int b = 0; b < 4; b++) p[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    auto t0 = steady::now();
    if (!Client->SendDatagram(echoFlow, Dst, p)) continue;
    std::unique_lock g(mu_);
    // A lost ping (it may expire behind a full carrier) is sent again.
    if (echo_.wait_for(g, 200ms, [&] { return echoed_ == i; })) rtts.push_back(steady::now() - t0);
  }
  if (rtts.empty()) return steady::duration::max();
  // Finds the middle sample without a full sort; of 4 samples it is the third smallest.
  std::nth_element(rtts.begin(), rtts.begin() + static_cast<ptrdiff_t>(rtts.size() / 2), rtts.end());
  return rtts[rtts.size() / 2];
}

// The thread uses this object and stop by reference, so the caller has to set stop and join sender
// before either goes away, even when the result is false.
bool LoadPair::StartBulk(uint64_t flow, std::atomic<bool>& stop, std::thread& sender, std::chrono::seconds limit) {
  // A sender that ignored its receiver would spend the client's loop and
  // lock on datagrams dropped unsent, which no application that wants its
  // data delivered does; the window keeps the carriers full all the same.
  sender = std::thread([this, flow, &stop] {
    std::vector<uint8_t> p(BulkPayload, 0xb5);
    uint64_t sent = 0, dropped = 0, seen = delivered_.load();
    auto progressAt = steady::now();
    while (!stop) {
      uint64_t got = delivered_.load(std::memory_order_relaxed);
      // With 5000 sent, 2900 delivered and 100 dropped, 2000 are on their way, so another 16 are
      // tried. min keeps the unsigned difference from wrapping, as delivered_ counts other flows
      // too.
      if (sent - std::min(sent, got + dropped) >= BulkWindow) {
        auto st = Client->Stats();
        uint64_t d = st.DatagramsDisplaced + st.DatagramsExpired + st.DatagramsLost + st.Datagrams.BulkDisplaced +
                     st.Datagrams.BulkExpired;
        auto now = steady::now();
        // A change in either count restarts the 20 ms. Without one, sent falls back to what is
        // accounted for, which reopens the whole window; otherwise datagrams that neither count
        // shows would stall the sender for good.
        if (d != dropped || got != seen) {
          dropped = d;
          seen = got;
          progressAt = now;
        } else if (now - progressAt > 20ms) {
          // What the node dropped on receipt never shows here.
          sent = got + dropped;
          progressAt = now;
        }
        std::this_thread::sleep_for(20us);
        continue;
      }
      for (int i = 0; i < 16; i++) {
        if (Client->SendDatagram(flow, Dst, p)) sent++;
      }
    }
  });
  auto turnBy = steady::now() + limit;
  while (Client->Stats().Datagrams.TurnedBulk == 0 && steady::now() < turnBy) std::this_thread::sleep_for(1ms);
  return Client->Stats().Datagrams.TurnedBulk > 0;
}

}  // namespace vrx::session::sessiontest
