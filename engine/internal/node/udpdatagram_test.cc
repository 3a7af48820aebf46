// Datagrams between a client and a node session over two UDP carriers and a
// stream carrier, the UDP ones through a relay that loses, reorders and
// duplicates: every datagram that arrives is whole and arrives once, the
// numbered ones of a bulk flow come in order or are counted late and wait
// for a hole only briefly, and what each side sent is what the other
// received plus what the two sessions counted as dropped. A receiver that
// cannot keep up costs bounded memory, and all of it comes back once the
// flows close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/internal/logx/logger.h"
#include "engine/internal/node/udpsessionpair.h"

namespace vrx::node {
namespace udpdatagramtest {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A payload: flow (8 bytes), index (4), phase (1), sending time (8), then
// bytes that follow from the flow and the index.
constexpr size_t headLen = 21;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

uint8_t fill(uint64_t flow, uint32_t idx, size_t k) { return static_cast<uint8_t>(flow * 131 + idx * 7 + k); }

std::vector<uint8_t> payloadOf(uint64_t flow, uint32_t idx, uint8_t phase, size_t n) {
  std::vector<uint8_t> p(std::max(n, headLen));
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int b = 0; b < bytes; b++) p[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
  };
  put(0, flow, 8);
  put(8, idx, 4);
  p[12] = phase;
  put(13, static_cast<uint64_t>(nowNs()), 8);
  for (size_t k = headLen; k < p.size(); k++) p[k] = fill(flow, idx, k);
  return p;
}

uint64_t get(std::span<const uint8_t> p, size_t at, int bytes) {
  uint64_t v = 0;
  for (int b = 0; b < bytes; b++) v |= uint64_t{p[at + static_cast<size_t>(b)]} << (8 * b);
  return v;
}

// What one side received.
struct tally {
  // The flow whose numbered run is checked for order.
  uint64_t heavy = 0;
  std::mutex mu;
  uint64_t delivered = 0, broken = 0, twice = 0;
  std::map<uint64_t, std::set<uint32_t>> seen;
  // Datagrams of the heavy flow's numbered run handed over behind one with
  // a higher index, and the longest any of them took.
  int64_t highest = -1;
  uint64_t behind = 0;
  int64_t worstNs = 0;

  void take(uint64_t flow, std::span<const uint8_t> p) {
    std::lock_guard lock(mu);
    delivered++;
    bool ok = p.size() >= headLen && get(p, 0, 8) == flow;
    uint32_t idx = ok ? static_cast<uint32_t>(get(p, 8, 4)) : 0;
    for (size_t k = headLen; ok && k < p.size(); k++) ok = p[k] == fill(flow, idx, k);
    if (!ok) {
      broken++;
      return;
    }
    if (!seen[flow].insert(idx).second) twice++;
    if (flow != heavy || p[12] != 1) return;
    if (static_cast<int64_t>(idx) < highest) behind++;
    highest = std::max(highest, static_cast<int64_t>(idx));
    worstNs = std::max(worstNs, nowNs() - static_cast<int64_t>(get(p, 13, 8)));
  }
};

// Datagrams a sender counted as dropped, and those its peer dropped on
// receipt; sent = received + both.
uint64_t senderDrops(const session::Stats& s) {
  return s.DatagramsDisplaced + s.DatagramsExpired + s.DatagramsFlowClosed + s.DatagramsLost + s.FragsTooLarge +
         s.FragsIncomplete + s.Datagrams.BulkDisplaced + s.Datagrams.BulkExpired;
}
uint64_t receiverDrops(const session::Stats& s) {
  return s.DatagramsInvalid + s.FragsExpired + s.FragsEvicted + s.FragsNoBudget + s.Datagrams.Stragglers +
         s.Datagrams.HeldDropped + s.Datagrams.Overflow;
}

// Tells when the client's session turned one flow bulk: from then on that
// flow's datagrams go numbered, for longer than the test runs. Other flows
// may turn bulk before it, so the session's count of bulk flows cannot tell.
class bulkWatch final : public logx::Logger {
 public:
  explicit bulkWatch(uint64_t flow) : flow_(std::to_string(flow)) {}
  bool Enabled(logx::Level level) const override { return level == logx::Level::Debug; }
  void Log(logx::Level, std::string_view msg, std::span<const logx::Attr> attrs) override {
    if (msg != "datagram flow turned bulk") return;
    for (const auto& a : attrs) {
      if (a.key == "flow" && a.value == flow_) turned_ = true;
    }
  }
  bool Turned() const { return turned_; }

 private:
  const std::string flow_;
  std::atomic<bool> turned_{false};
};

session::sessiontest::LiveOpts watchedClient(std::shared_ptr<logx::Logger> log) {
  auto o = udptestnode::udpLiveOpts();
  if (log) {
    o.Configure = [log](session::Config& c) {
      if (c.Role == session::RoleClient) c.Logger = log;
    };
  }
  return o;
}

struct pairOfCarriers {
  // log, when given, is the client session's.
  explicit pairOfCarriers(std::shared_ptr<logx::Logger> log = nullptr) : u(1, watchedClient(std::move(log))) {}

  udptestnode::SessionPair u;
  std::vector<std::shared_ptr<session::sessiontest::UDPCarrier>> udp;
  wire::Addr dst = *wire::HostAddr("192.0.2.7", 4433);

  // n UDP carriers through the relay, and one stream carrier beside them.
  Result<void> Attach(size_t n) {
    {
      std::lock_guard lock(u.node.reg->mu);
      u.node.reg->carrierStep = 1;
    }
    for (size_t i = 0; i < n; i++) {
      auto r = u.node.dial(u.node.device(), u.relay->Addr().port());
      if (!r) return r.error();
      udp.push_back(std::make_shared<session::sessiontest::UDPCarrier>(r->first, u.node.loops.At(0).get_executor()));
      if (auto a = u.p.Client->Attach(udp.back()); !a) return a;
      for (int k = 0; k < 2000 && u.p.Node->Carriers() <= i; k++) std::this_thread::sleep_for(1ms);
      if (u.p.Node->Carriers() != i + 1) return errs::New("the node session got no carrier");
    }
    if (auto a = u.p.Attach(link::TCP); !a) return a;
    if (u.p.Client->Carriers() != n + 1 || u.p.Node->Carriers() != n + 1)
      return errs::New("a carrier is missing: " + std::to_string(u.p.Client->Carriers()) + " " +
                       std::to_string(u.p.Node->Carriers()));
    return {};
  }
};

// Waits up to limit for done, polling.
template <class F>
bool waitFor(F done, steady::duration limit) {
  auto until = steady::now() + limit;
  while (!done()) {
    if (steady::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(UDPDatagrams, ManyFlowsBothWaysThroughALossyReorderingDuplicatingRelay) {
  constexpr uint64_t heavy = 9;
  auto watch = std::make_shared<bulkWatch>(heavy);
  // The tallies outlive the pair, which may still deliver as it closes.
  tally atNode, atClient;
  atNode.heavy = heavy;
  pairOfCarriers pc(watch);
  session::sessiontest::LivePair& p = pc.u.p;
  p.NodeDatagram = [&](uint64_t f, const wire::RawAddr&, std::span<const uint8_t> d) { atNode.take(f, d); };
  p.ClientDatagram = [&](uint64_t f, const wire::RawAddr&, std::span<const uint8_t> d) { atClient.take(f, d); };
  auto attached = pc.Attach(2);
  ASSERT_TRUE(attached) << attached.error().Message();
  int64_t clientStart = p.ClientBudget->Used(), nodeStart = p.NodeBudget->Used();
  pc.u.relay->Set({.Loss = 0.02, .Delay = 1ms, .Jitter = 1ms, .Reorder = 0.05, .ReorderBy = 5ms, .Duplicate = 0.03});

  // Six light flows each way, and one heavy flow from the client that
  // overfills its carrier, turns bulk and marks its datagrams from then on:
  // they are numbered.
  constexpr uint64_t lightFlows = 6;
  constexpr uint32_t rounds = 800;
  std::atomic<uint64_t> clientSent{0}, nodeSent{0};
  auto light = [&](session::Session& s, std::atomic<uint64_t>& sent) {
    for (uint32_t i = 0; i < rounds; i++) {
      for (uint64_t f = 1; f <= lightFlows; f++) {
        if (s.SendDatagram(f, pc.dst, payloadOf(f, i, 0, 24 + (i * 37 + f * 101) % 900))) sent++;
      }
      std::this_thread::sleep_for(3ms);
    }
  };
  std::atomic<bool> lightDone{false};
  std::thread clientLight([&] {
    light(*p.Client, clientSent);
    lightDone = true;
  });
  std::thread nodeLight([&] { light(*p.Node, nodeSent); });
  std::thread heavyFlow([&] {
    uint32_t i = 0;
    while (!lightDone) {
      uint8_t phase = watch->Turned() ? 1 : 0;
      for (int k = 0; k < 16; k++, i++) {
        if (p.Client->SendDatagram(heavy, pc.dst, payloadOf(heavy, i, phase, 900))) clientSent++;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  clientLight.join();
  nodeLight.join();
  heavyFlow.join();

  // Once the last records are acknowledged or declared lost, every datagram
  // sent is accounted for. A record declared lost that still arrived after
  // its loss was settled counts twice, so only lost records may add up to
  // more than was sent.
  auto balanced = [&](session::Session& from, session::Session& to, std::atomic<uint64_t>& sent, tally& got) {
    std::lock_guard lock(got.mu);
    session::Stats s = from.Stats();
    uint64_t seen = got.delivered + senderDrops(s) + receiverDrops(to.Stats());
    return seen >= sent && seen - sent <= s.DatagramsLost;
  };
  bool settled = waitFor(
      [&] { return balanced(*p.Client, *p.Node, clientSent, atNode) && balanced(*p.Node, *p.Client, nodeSent, atClient); },
      20s);
  auto cs = p.Client->Stats(), ns = p.Node->Stats();
  auto relay = pc.u.relay->Snapshot();
  std::printf("client to node: %llu sent, %llu received, %llu dropped by the client (%llu in lost records), %llu by "
              "the node; %llu turned bulk, %llu late, %llu given up, worst numbered wait %.1f ms\n",
              static_cast<unsigned long long>(clientSent.load()), static_cast<unsigned long long>(atNode.delivered),
              static_cast<unsigned long long>(senderDrops(cs)), static_cast<unsigned long long>(cs.DatagramsLost),
              static_cast<unsigned long long>(receiverDrops(ns)),
              static_cast<unsigned long long>(cs.Datagrams.TurnedBulk),
              static_cast<unsigned long long>(ns.Datagrams.Late), static_cast<unsigned long long>(ns.Datagrams.GivenUp),
              static_cast<double>(atNode.worstNs) / 1e6);
  std::printf("node to client: %llu sent, %llu received, %llu dropped by the node, %llu by the client\n",
              static_cast<unsigned long long>(nodeSent.load()), static_cast<unsigned long long>(atClient.delivered),
              static_cast<unsigned long long>(senderDrops(ns)), static_cast<unsigned long long>(receiverDrops(cs)));
  std::printf("relay up: %llu records, %llu lost, %llu reordered, %llu duplicated; down: %llu records, %llu lost, "
              "%llu duplicated\n",
              static_cast<unsigned long long>(relay.Up.Received), static_cast<unsigned long long>(relay.Up.Lost),
              static_cast<unsigned long long>(relay.Up.Reordered), static_cast<unsigned long long>(relay.Up.Duplicated),
              static_cast<unsigned long long>(relay.Down.Received), static_cast<unsigned long long>(relay.Down.Lost),
              static_cast<unsigned long long>(relay.Down.Duplicated));
  EXPECT_TRUE(settled) << "sent datagrams are neither received nor counted as dropped";
  for (tally* t : {&atNode, &atClient}) {
    EXPECT_EQ(t->broken, 0u);
    EXPECT_EQ(t->twice, 0u);
    EXPECT_GT(t->delivered, 0u);
  }
  // The relay did its part, and the sender saw the records it dropped.
  EXPECT_GT(relay.Up.Lost, 0u);
  EXPECT_GT(relay.Up.Duplicated, 0u);
  EXPECT_GT(cs.DatagramsLost, 0u);
  // The heavy flow went numbered: its datagrams came in order unless
  // counted late, and none waited on a hole anywhere near as long as a
  // flow's ordering lasts without news.
  EXPECT_GT(cs.Datagrams.TurnedBulk, 0u);
  EXPECT_GE(atNode.highest, 0);
  EXPECT_LE(atNode.behind, ns.Datagrams.Late);
  EXPECT_LT(atNode.worstNs, std::chrono::nanoseconds(1500ms).count());

  // Closed flows leave nothing behind on either side.
  for (uint64_t f = 1; f <= heavy; f++) {
    p.Client->CloseFlow(f);
    p.Node->CloseFlow(f);
  }
  EXPECT_TRUE(waitFor([&] { return p.ClientBudget->Used() == clientStart && p.NodeBudget->Used() == nodeStart; }, 10s))
      << p.ClientBudget->Used() - clientStart << " bytes held by the client, "
      << p.NodeBudget->Used() - nodeStart << " by the node";
}

TEST(UDPDatagrams, AReceiverThatCannotKeepUpCostsBoundedMemory) {
  std::atomic<uint64_t> got{0};  // outlives the pair, as above
  pairOfCarriers pc;
  session::sessiontest::LivePair& p = pc.u.p;
  p.NodeDatagram = [&](uint64_t, const wire::RawAddr&, std::span<const uint8_t>) {
    got++;
    std::this_thread::sleep_for(200us);
  };
  ASSERT_TRUE(pc.Attach(1));
  int64_t clientStart = p.ClientBudget->Used(), nodeStart = p.NodeBudget->Used();
  // What the client holds is bounded by its two queues, what the node holds
  // by the datagrams its ordering may keep.
  constexpr int64_t frameCap = 2048;
  const int64_t clientBound = static_cast<int64_t>(session::maxDatagramQueue + session::maxBulkDatagrams) * frameCap;
  const int64_t nodeBound = int64_t{8192} * frameCap;
  int64_t clientPeak = 0, nodePeak = 0;
  uint64_t sent = 0;
  auto until = steady::now() + 2s;
  while (steady::now() < until) {
    for (uint64_t f = 1; f <= 4; f++) {
      if (p.Client->SendDatagram(f, pc.dst, payloadOf(f, static_cast<uint32_t>(sent), 0, 1000))) sent++;
    }
    clientPeak = std::max(clientPeak, p.ClientBudget->Used() - clientStart);
    nodePeak = std::max(nodePeak, p.NodeBudget->Used() - nodeStart);
  }
  auto s = p.Client->Stats();
  std::printf("slow receiver over UDP: %llu sent, %llu received, %llu dropped by the client, peak %lld bytes held by "
              "the client and %lld by the node\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got.load()),
              static_cast<unsigned long long>(senderDrops(s)), static_cast<long long>(clientPeak),
              static_cast<long long>(nodePeak));
  EXPECT_GT(senderDrops(s), 0u);
  EXPECT_LT(got.load(), sent);
  EXPECT_LE(clientPeak, clientBound);
  EXPECT_LE(nodePeak, nodeBound);

  for (uint64_t f = 1; f <= 4; f++) p.Client->CloseFlow(f);
  EXPECT_TRUE(waitFor([&] { return p.ClientBudget->Used() == clientStart && p.NodeBudget->Used() == nodeStart; }, 10s))
      << p.ClientBudget->Used() - clientStart << " bytes held by the client, "
      << p.NodeBudget->Used() - nodeStart << " by the node";
}

}  // namespace udpdatagramtest
}  // namespace vrx::node
