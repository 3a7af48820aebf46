// Datagrams between two session cores on a fake clock: flows turning bulk
// and back with their numbering, cutting and joining across small records,
// and many flows both ways over datagram carriers whose records are lost,
// reordered and duplicated on the way, with the counters of both sides
// checked against what the path did.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/fake.h"
#include "engine/internal/session/sessiontest/lossypath.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::FakeCarrier;
using sessiontest::LaneOf;

// A payload that names its flow and number and can be checked whole.
std::vector<uint8_t> payloadOf(uint64_t flow, uint32_t k, size_t n) {
  n = std::max<size_t>(n, 12);
  std::vector<uint8_t> p(n);
  for (int i = 0; i < 8; i++) p[static_cast<size_t>(i)] = static_cast<uint8_t>(flow >> (8 * i));
  for (int i = 0; i < 4; i++) p[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(k >> (8 * i));
  for (size_t i = 12; i < n; i++) p[i] = static_cast<uint8_t>(flow * 31 + k * 7 + i * 13 + (i >> 8));
  return p;
}

// The flow and number a payload names, or nothing when it is not intact.
std::optional<std::pair<uint64_t, uint32_t>> check(std::span<const uint8_t> p) {
  if (p.size() < 12) return std::nullopt;
  uint64_t flow = 0;
  uint32_t k = 0;
  for (int i = 0; i < 8; i++) flow |= uint64_t{p[static_cast<size_t>(i)]} << (8 * i);
  for (int i = 0; i < 4; i++) k |= uint32_t{p[static_cast<size_t>(8 + i)]} << (8 * i);
  if (payloadOf(flow, k, p.size()) != std::vector<uint8_t>(p.begin(), p.end())) return std::nullopt;
  return std::pair{flow, k};
}

// The lossy path of the datagram tests, which notes every record's datagram
// frames, so that the receiver's counts can be checked against what the
// path did.
struct path : sessiontest::LossyPath {
  path(rt::FakeClock& c, Session* a, Session* b) : LossyPath(c, a, b, 7) {}

  // Per direction (0: from ends[0]), what arrived.
  struct seen {
    uint64_t whole = 0;  // DATAGRAM and DATAGRAM_SEQ frames delivered
    uint64_t seqDropped = 0;
    std::map<uint64_t, std::vector<uint16_t>> seqs;  // DATAGRAM_SEQ numbers sent, per flow
    // Pieces per (carrier, fragment id): how many it has and which arrived.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<int, std::set<int>>> cuts;
    std::map<std::pair<uint64_t, uint32_t>, rt::TimePoint> firstArrival;
  } dir[2];

 protected:
  // The joiner takes the pieces of one carrier to come in fragment order (a
  // fragment overtaken by a later one's completion counts as incomplete),
  // and a duplicated piece after its datagram was joined starts a partial
  // that can only expire: only records without pieces are duplicated and
  // reordered here. A duplicated record is dropped unapplied by the
  // receiving lane, so only one copy counts as delivered.
  bool sending(int from, uint64_t carrier, std::span<const uint8_t> pt, bool delivered) override {
    seen& s = dir[from];
    bool pieces = false;
    wire::Side side = from == 0 ? wire::FromClient : wire::FromNode;
    while (!pt.empty()) {
      auto d = wire::ParseFrame(pt, side);
      if (!d) throw std::runtime_error("unparseable record");
      pt = pt.subspan(d->Len);
      const wire::Frame& f = d->Value;
      if (f.Type == wire::FrameDatagram || f.Type == wire::FrameDatagramSeq) {
        if (delivered) s.whole++;
        if (f.Type == wire::FrameDatagramSeq) {
          s.seqs[f.ID].push_back(f.Seq);
          if (!delivered) s.seqDropped++;
        }
      } else if (f.Type == wire::FrameDatagramFrag) {
        pieces = true;
        auto& c = s.cuts[{carrier, f.ID}];
        c.first = static_cast<int>(f.Count);
        if (delivered) c.second.insert(static_cast<int>(f.Index));
      }
    }
    return !pieces;
  }

  void arriving(int to, std::span<const uint8_t> pt) override {
    const int from = 1 - to;
    wire::Side side = from == 0 ? wire::FromClient : wire::FromNode;
    while (!pt.empty()) {
      auto d = wire::ParseFrame(pt, side);
      pt = pt.subspan(d->Len);
      if (d->Value.Type != wire::FrameDatagramSeq) continue;
      if (auto v = check(d->Value.Data)) dir[from].firstArrival.emplace(*v, clock.Now());
    }
  }
};

// Where the numbers of one flow's datagrams, in the order they were handed
// over, first fail to increase; empty when they never do.
std::string outOfTurn(const std::vector<uint32_t>& got) {
  auto behind = std::adjacent_find(got.begin(), got.end(), [](uint32_t a, uint32_t b) { return a >= b; });
  if (behind == got.end()) return "";
  std::vector<uint32_t> around(behind - std::min<ptrdiff_t>(behind - got.begin(), 4),
                               behind + std::min<ptrdiff_t>(got.end() - behind, 8));
  return "datagram " + std::to_string(behind[1]) + " handed over after " + std::to_string(behind[0]) + ", in " +
         ::testing::PrintToString(around);
}

struct received {
  uint64_t flow;
  uint32_t k;
  rt::TimePoint at;
};

// A client and a node core whose handlers record every datagram; the node
// may echo each one back on its flow.
struct dgramPair : ::testing::Test {
  rt::FakeClock clock;
  std::shared_ptr<bufpool::Budget> cb = bufpool::NewBudget(256 << 20), nb = bufpool::NewBudget(256 << 20);
  std::shared_ptr<Session> client, node;
  std::vector<received> atClient, atNode;
  int corrupt = 0;
  bool echo = false;
  std::vector<uint64_t> nodeCloses;
  std::optional<path> link;
  wire::Addr dst = *wire::HostAddr("192.0.2.9", 4433);
  // When the cores were made: their slots count from here.
  rt::TimePoint born;

  void SetUp() override {
    born = clock.Now();
    auto [c, n] = sessiontest::ConfigPair({.Client = {1 << 20, 4 << 20},
                                           .Node = {1 << 20, 4 << 20},
                                           .MaxStreams = 10,
                                           .ClientBudget = cb,
                                           .NodeBudget = nb,
                                           .Clock = &clock});
    c.Handlers.Datagram = [this](uint64_t, const wire::RawAddr&, std::span<const uint8_t> p) {
      if (auto v = check(p)) {
        atClient.push_back({v->first, v->second, clock.Now()});
      } else {
        corrupt++;
      }
    };
    client = *Session::NewCore(c);
    n.Handlers.Datagram = [this](uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> p) {
      auto v = check(p);
      if (!v || v->first != flow) {
        corrupt++;
        return;
      }
      atNode.push_back({v->first, v->second, clock.Now()});
      if (echo) (void)node->SendDatagram(flow, src.Addr(), p);
    };
    n.Handlers.FlowClosed = [this](uint64_t flow) { nodeCloses.push_back(flow); };
    node = *Session::NewCore(n);
    link.emplace(clock, client.get(), node.get());
    // Time starts past the session's birth, inside its first slot.
    clock.Advance(10ms);
  }

  void attach(uint64_t number, int maxRecord, bool datagram) {
    ASSERT_TRUE(client->Attach(std::make_shared<FakeCarrier>(number, maxRecord, datagram)));
    ASSERT_TRUE(node->Attach(std::make_shared<FakeCarrier>(number, maxRecord, datagram)));
    link->numbers.push_back(number);
  }

  // Sets the rate estimate of the client's carrier: the flows' thresholds
  // of bulk and calm follow it.
  void rate(uint64_t number, uint64_t v) {
    lanePtr cs = LaneOf(*client, number);
    cs->rate.reset();
    cs->rate.update(10s, clock.Now(), v);
    cs->rateValid = true;
  }

  void send(uint64_t flow, uint32_t k, size_t n) { ASSERT_TRUE(client->SendDatagram(flow, dst, payloadOf(flow, k, n))); }

  // Queues a burst of a flow that waits 3 ms before it is sent: the
  // interactive queue looks backed up and the flow is the heaviest.
  void burst(uint64_t flow, uint32_t& k) {
    for (int i = 0; i < 6; i++) send(flow, k++, 600);
    link->Advance(3ms);
    link->Drain();
  }

  void TearDown() override {
    link->drop = link->dup = 0;
    client->Close(wire::CodeNoError, "");
    link->Drain();
    client->release();
    node->release();
    EXPECT_EQ(cb->Used(), 0) << "the client kept datagram memory";
    EXPECT_EQ(nb->Used(), 0) << "the node kept datagram memory";
  }
};

TEST_F(dgramPair, HeaviestFlowTurnsBulkIsNumberedAndCalmsDown) {
  attach(1, 16366, false);
  attach(3, 16366, false);
  uint32_t k1 = 0, k2 = 0, k3 = 0;
  burst(1, k1);
  auto s = client->Stats().Datagrams;
  EXPECT_EQ(s.TurnedBulk, 1u);
  EXPECT_EQ(s.BulkNow, 1u);
  // The datagram whose wait showed the backlog was already on its way;
  // the rest of the burst moved to the bulk queue in order and went out
  // numbered from 0.
  EXPECT_EQ(link->dir[0].seqs[1], (std::vector<uint16_t>{0, 1, 2, 3, 4}));

  // A second flow qualifying within 10 ms stays interactive; after that it
  // turns too.
  link->Advance(2ms);
  burst(2, k2);
  EXPECT_EQ(client->Stats().Datagrams.TurnedBulk, 1u);
  EXPECT_TRUE(link->dir[0].seqs[2].empty());
  link->Advance(10ms);
  burst(2, k2);
  EXPECT_EQ(client->Stats().Datagrams.TurnedBulk, 2u);

  // A flow closed less than a second ago neither turns nor is numbered.
  client->CloseFlow(3);
  link->Advance(11ms);
  burst(3, k3);
  EXPECT_EQ(client->Stats().Datagrams.TurnedBulk, 2u);
  EXPECT_TRUE(link->dir[0].seqs[3].empty());

  // The bulk flows go quiet: after 50 calm slots they turn interactive;
  // flow 1 stays numbered, continuing its sequence, for 5 s, and then goes
  // unnumbered.
  rt::TimePoint quiet = clock.Now();
  while (client->Stats().Datagrams.TurnedInteractive == 0) {
    ASSERT_LT(clock.Now() - quiet, 6s);
    link->Advance(100ms);
    client->tick(clock.Now());
    node->tick(clock.Now());
    link->Drain();
  }
  EXPECT_GE(clock.Now() - quiet, 4800ms);
  rt::TimePoint turned = clock.Now();
  send(1, k1++, 100);
  link->Drain();
  EXPECT_EQ(link->dir[0].seqs[1].back(), 5);
  while (clock.Now() - turned < 5s) {
    link->Advance(100ms);
    client->tick(clock.Now());
    node->tick(clock.Now());
    link->Drain();
  }
  size_t numbered = link->dir[0].seqs[1].size();
  send(1, k1++, 100);
  link->Drain();
  EXPECT_EQ(link->dir[0].seqs[1].size(), numbered);
  s = client->Stats().Datagrams;
  EXPECT_EQ(s.TurnedInteractive, 2u);
  EXPECT_EQ(s.BulkNow, 0u);
  // Every datagram arrived, the numbered ones in order.
  EXPECT_EQ(atNode.size(), static_cast<size_t>(k1 + k2 + k3));
  EXPECT_EQ(corrupt, 0);
  std::map<uint64_t, uint32_t> next;
  for (auto& r : atNode) EXPECT_EQ(r.k, next[r.flow]++) << "flow " << r.flow;
}

// A bulk flow that calms down while some of its datagrams still wait in the
// bulk queue: they go out before the ones it sends as an interactive flow,
// so that the numbers of its tail follow the order it sent in. Past the
// interactive queue's limit its oldest datagrams are displaced and counted.
TEST_F(dgramPair, CalmingFlowKeepsItsOrder) {
  attach(1, 16366, false);
  lanePtr lane = LaneOf(*client, 1);
  struct {
    const char* name;
    uint64_t flow;
    uint32_t waiting;  // datagrams in the bulk queue as the flow calms
  } cases[] = {
      {"a few waiting", 1, 3},
      {"more than the interactive queue holds", 2, 300},
  };
  constexpr uint32_t after = 3;  // sent once the flow is interactive
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t displacedBefore = client->Stats().DatagramsDisplaced;
    const uint64_t calmedBefore = client->Stats().Datagrams.TurnedInteractive;
    uint32_t k = 0;
    link->Advance(20ms);
    // 20 KB/s makes a burst bulk; at 2 MB/s a slot of the datagrams queued
    // below counts as calm.
    rate(1, 20000);
    burst(c.flow, k);
    ASSERT_EQ(client->Stats().Datagrams.BulkNow, 1u);
    // Each slot queues the flow's datagrams 5 ms before its end and crosses
    // into the next, where the tick settles the slot, before they are sent.
    for (;;) {
      int64_t slot = (clock.Now() - born) / slotLength;
      ASSERT_LT(clock.Now(), born + (slot + 1) * slotLength - 5ms);
      link->Advance(born + (slot + 1) * slotLength - 5ms - clock.Now());
      rate(1, 2000000);
      for (uint32_t i = 0; i < c.waiting; i++) send(c.flow, k++, 12);
      link->Advance(10ms);
      rate(1, 2000000);
      lane->wake.TryTake();
      client->tick(clock.Now());
      if (client->Stats().Datagrams.TurnedInteractive > calmedBefore) break;
      link->Drain();
      ASSERT_LT(slot, 200) << "the flow never calmed";
    }
    // The datagram carrier's writer may be parked: it hears of them.
    EXPECT_TRUE(lane->wake.IsSet());
    for (uint32_t i = 0; i < after; i++) send(c.flow, k++, 12);
    link->Drain();

    uint64_t displaced = client->Stats().DatagramsDisplaced - displacedBefore;
    uint64_t queued = c.waiting + after;
    EXPECT_EQ(displaced, queued > maxDatagramQueue ? queued - maxDatagramQueue : 0);
    std::vector<uint32_t> got;
    for (auto& r : atNode)
      if (r.flow == c.flow) got.push_back(r.k);
    EXPECT_EQ(got.size() + displaced, k);
    EXPECT_EQ(outOfTurn(got), "");
  }
  EXPECT_EQ(node->Stats().Datagrams.Late, 0u);
  EXPECT_EQ(corrupt, 0);
}

// A bulk flow striped over two datagram carriers whose datagrams partly
// need cutting: a cut whose first piece finds no room left in its record
// waits for that carrier's next one, while the other carrier goes on with
// the flow's next datagrams. The flow's datagrams are still handed over in
// the order it sent them.
TEST_F(dgramPair, CutBulkDatagramsKeepTheirOrder) {
  for (uint64_t n : {1, 3, 5}) attach(n, 1200, true);
  uint32_t k = 0;
  burst(7, k);
  ASSERT_EQ(client->Stats().Datagrams.BulkNow, 1u);
  for (int r = 0; r < 20; r++) {
    for (int i = 0; i < 6; i++) send(7, k++, i % 3 == 0 ? 600 : 1500);
    link->Drain();
  }
  EXPECT_GT(client->Stats().FragsSent, 0u);
  EXPECT_EQ(client->Stats().Datagrams.BulkNow, 1u);
  std::vector<uint32_t> got;
  for (auto& r : atNode) got.push_back(r.k);
  EXPECT_EQ(got.size(), k);
  EXPECT_EQ(outOfTurn(got), "");
  EXPECT_EQ(node->Stats().Datagrams.Late, 0u);
  EXPECT_EQ(corrupt, 0);
}

TEST_F(dgramPair, TurningBulkTakesHalfOfWhatTheCarrierDeliversPerSlot) {
  attach(1, 16366, false);
  uint32_t k = 0;
  // A burst of a few KB backs the queue up, but a carrier that delivers
  // 2 MB/s takes 100 KB per slot in its stride.
  rate(1, 2000000);
  burst(1, k);
  EXPECT_EQ(client->Stats().Datagrams.TurnedBulk, 0u);
  // On a carrier of 20 KB/s the same burst is more than its share.
  link->Advance(100ms);
  rate(1, 20000);
  burst(1, k);
  EXPECT_EQ(client->Stats().Datagrams.TurnedBulk, 1u);
}

TEST_F(dgramPair, CutAcrossSmallRecordsAndJoinedWhole) {
  // Pieces of a 900-byte record carry about 860 bytes: 16 pieces take a
  // frame of up to some 13.8 kB.
  attach(1, 900, true);
  echo = true;
  const size_t sizes[] = {800, 840, 900, 1800, 5000, 13000, 13700};
  uint32_t k = 0;
  for (size_t n : sizes) send(1, k++, n);
  link->Drain();
  ASSERT_EQ(atNode.size(), std::size(sizes));
  ASSERT_EQ(atClient.size(), std::size(sizes));
  EXPECT_EQ(corrupt, 0);
  auto cs = client->Stats();
  auto ns = node->Stats();
  uint64_t cut = 0;
  for (size_t n : sizes) cut += n > 840;
  EXPECT_EQ(cs.FragsSent, cut);
  EXPECT_EQ(ns.FragsJoined, cut);
  EXPECT_EQ(ns.FragsSent, cut);
  EXPECT_EQ(cs.FragsJoined, cut);

  // One needing more than 16 pieces is dropped and counted.
  send(1, k++, 15000);
  link->Drain();
  EXPECT_EQ(client->Stats().FragsTooLarge, 1u);
  EXPECT_EQ(atNode.size(), std::size(sizes));

  // Closing the flow of a datagram being cut drops the rest of the cut.
  send(2, 0, 9000);
  lanePtr lane = LaneOf(*client, 1);
  bufpool::Buffer rec = bufpool::GetRecord();
  rec.SetLen(rec.capacity());
  ASSERT_GT(client->nextRecord(lane.get(), rec.Whole()).n, 0u);
  bufpool::PutRecord(std::move(rec));
  client->CloseFlow(2);
  EXPECT_EQ(client->Stats().DatagramsFlowClosed, 1u);
  link->Drain();
  EXPECT_EQ(nodeCloses, std::vector<uint64_t>{2});
}

TEST_F(dgramPair, LossyPathManyFlowsBothWays) {
  // Three datagram carriers: the first carries interactive datagrams, the
  // other two take the bulk flows striped over them.
  for (uint64_t n : {1, 3, 5}) attach(n, 1200, true);
  echo = true;
  uint32_t kb1 = 0, kb2 = 0;
  burst(101, kb1);
  link->Advance(11ms);
  burst(102, kb2);
  ASSERT_EQ(client->Stats().Datagrams.TurnedBulk, 2u);

  link->drop = 0.05;
  link->dup = 0.03;
  link->delay = 2ms;
  link->jitter = 6ms;
  std::map<uint64_t, uint32_t> k;
  k[101] = kb1;
  k[102] = kb2;
  auto sizeOf = [](uint64_t f, uint32_t r) -> size_t {
    if (f < 2) return 1 + (f * 7919 + r * 104729) % 13000;  // often cut
    if (f >= 100) return 300 + r % 500;
    return 20 + (f * 131 + r * 17) % 1000;
  };
  auto round = [&] {
    for (uint64_t f : {0, 1, 2, 3, 4, 5, 6, 7, 101, 102}) {
      uint32_t n = k[f]++;
      send(f, n, sizeOf(f, n));
    }
    link->Pump();
    for (int i = 0; i < 5; i++) {
      link->Advance(1ms);
      link->Pump();
    }
  };
  for (int r = 0; r < 150; r++) round();
  // The last rounds cross a clean path, so that every hole of a numbered
  // flow has a datagram behind it.
  link->drop = link->dup = 0;
  for (int r = 0; r < 3; r++) round();
  link->Drain();
  // Partial datagrams expire at the next tick after a second.
  link->Advance(1100ms);
  client->tick(clock.Now());
  node->tick(clock.Now());

  EXPECT_EQ(corrupt, 0);
  auto cs = client->Stats(), ns = node->Stats();
  EXPECT_EQ(cs.DatagramsExpired + cs.DatagramsDisplaced + cs.Datagrams.BulkExpired + cs.FragsTooLarge, 0u);
  EXPECT_EQ(ns.DatagramsExpired + ns.DatagramsDisplaced + ns.Datagrams.BulkExpired + ns.FragsTooLarge, 0u);
  // What each receiver handed over is what the path delivered: whole
  // datagrams, and cuts whose pieces all arrived;
  // cuts that lost a piece were counted and let go.
  struct {
    const char* name;
    const path::seen& seen;
    size_t got;
    const session::Stats& sender;
    const session::Stats& receiver;
  } sides[] = {{"to the node", link->dir[0], atNode.size(), cs, ns},
               {"to the client", link->dir[1], atClient.size(), ns, cs}};
  for (auto& s : sides) {
    uint64_t joined = 0, partial = 0;
    for (auto& [key, c] : s.seen.cuts) {
      if (static_cast<int>(c.second.size()) == c.first) {
        joined++;
      } else if (!c.second.empty()) {
        partial++;
      }
    }
    EXPECT_EQ(s.got, s.seen.whole + joined) << s.name;
    EXPECT_EQ(s.sender.FragsSent, s.seen.cuts.size()) << s.name;
    EXPECT_EQ(s.receiver.FragsJoined, joined) << s.name;
    EXPECT_EQ(s.receiver.FragsExpired + s.receiver.FragsIncomplete, partial) << s.name;
    EXPECT_GT(partial, 0u) << s.name << ": the path lost no piece";
  }
  // The bulk flows: each numbered datagram lost left a hole given up on;
  // every hand-over out of order was counted as late.
  auto d = ns.Datagrams;
  EXPECT_GE(d.GivenUp, link->dir[0].seqDropped);
  EXPECT_LE(d.GivenUp, link->dir[0].seqDropped + d.Late);
  EXPECT_GT(link->dir[0].seqDropped, 0u);
  std::map<uint64_t, uint32_t> highest;
  uint64_t behind = 0;
  for (auto& r : atNode) {
    if (r.flow < 100) continue;
    if (highest.count(r.flow) && r.k <= highest[r.flow]) behind++;
    highest[r.flow] = std::max(highest[r.flow], r.k);
  }
  EXPECT_LE(behind, d.Late);
  // A hole holds the datagrams behind it no longer than the hold time,
  // here at most its cap of 10 ms, give or take the millisecond steps of
  // the test.
  rt::Duration longest{0};
  for (auto& r : atNode) {
    auto it = link->dir[0].firstArrival.find({r.flow, r.k});
    if (it != link->dir[0].firstArrival.end()) longest = std::max(longest, rt::Duration(r.at - it->second));
  }
  EXPECT_GT(longest, 2ms) << "no datagram waited for a hole";
  EXPECT_LE(longest, 12ms);
  EXPECT_EQ(node->ordering().held(), 0);
}

// The set of carriers that take bulk datagrams.
TEST(BulkSet, CarriersOfSimilarRTT) {
  auto c = [](bool ok, int baseMs, int minMs) {
    return bulkCandidate{ok, std::chrono::milliseconds(baseMs), std::chrono::milliseconds(minMs)};
  };
  struct {
    const char* name;
    std::vector<bulkCandidate> carriers;
    int dc;
    uint32_t want;
  } cases[] = {
      {"the datagram carrier alone", {c(true, 20, 20)}, 0, 0b1},
      {"none eligible: the datagram carrier", {c(false, 20, 20), c(false, 20, 20)}, 1, 0b10},
      {"none at all", {}, -1, 0},
      {"the datagram carrier left to interactive traffic", {c(true, 20, 20), c(true, 20, 20), c(true, 21, 20)}, 0,
       0b110},
      {"a slower carrier left out", {c(true, 5, 5), c(true, 20, 20), c(true, 40, 36)}, 0, 0b010},
      {"within a quarter of its own minimum RTT", {c(true, 5, 5), c(true, 20, 20), c(true, 40, 80)}, 0, 0b110},
      {"within 5 ms", {c(true, 5, 5), c(true, 10, 2), c(true, 14, 2), c(true, 16, 2)}, 0, 0b0110},
      {"an ineligible carrier is never taken", {c(true, 5, 5), c(false, 10, 10), c(true, 10, 10)}, 0, 0b100},
  };
  for (const auto& t : cases) EXPECT_EQ(bulkSetOf(t.carriers, t.dc), t.want) << t.name;
}

TEST(Pieces, CountsWithinTheLimits) {
  // 1000 bytes of room carry 1000 - 1 - 2 - 3 = 994 bytes of a piece with
  // fragment id 0.
  struct {
    int64_t room, n;
    uint64_t id;
    int count;
    bool ok;
  } cases[] = {
      {1000, 100, 0, 2, true},  // never fewer than two
      {1000, 994 * 16, 0, 16, true},
      {1000, 994 * 16 + 1, 0, 17, false},
      {1000, 994 * 16, 64, 17, false},  // a longer id leaves less room
      {5, 100, 0, 0, false},  // no room for a byte of a piece
  };
  for (const auto& t : cases) {
    auto [count, ok] = piecesFor(t.room, t.n, t.id);
    EXPECT_EQ(ok, t.ok) << t.n;
    if (t.ok || t.count == 0) {
      EXPECT_EQ(count, t.count) << t.n;
    }
  }
}

TEST(Fifo, SteadyTrafficReusesItsArray) {
  fifo<int> q;
  for (int i = 0; i < 100; i++) q.push(i);
  int next = 0, pushed = 100;
  auto rounds = [&](int n) {
    for (int round = 0; round < n; round++) {
      for (int i = 0; i < 10; i++) ASSERT_EQ(q.pop(), next++);
      for (int i = 0; i < 10; i++) q.push(pushed++);
    }
  };
  // The array grows until it is twice the live entries, and then no more.
  rounds(100);
  size_t cap = q.capacity();
  rounds(1000);
  EXPECT_EQ(q.capacity(), cap);
  EXPECT_LE(cap, 256u);
  q.filter([](int v) { return v % 2 == 0; });
  EXPECT_EQ(q.size(), 50u);
  EXPECT_EQ(q.front(), next + (next % 2));
}

}  // namespace
}  // namespace vrx::session
