#include "engine/internal/congestion/bbr.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vrx::congestion {
namespace bbr_cases {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(1h);
constexpr uint64_t mss = 1000;

bbrModel fresh(uint64_t seed = 1) {
  bbrModel m;
  m.init(mss, seed, t0);
  return m;
}

// A model past startup, cruising on bw bytes per second over rtt.
bbrModel cruising(uint64_t bw, Duration rtt) {
  bbrModel m = fresh();
  m.minRTT = rtt;
  m.bwHi[0] = m.bwHi[1] = bw;
  m.fullBwReached = true;
  m.fullBwNow = true;
  m.state = bbrCruise;
  m.probeWait = 1000s;
  m.cycleStart = t0;
  return m;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void lose(bbrModel& m, uint64_t num, uint64_t size = 1000, uint64_t txInFlight = 1000000, uint64_t lostSince = 1000) {
  m.onLoss({t0, num, size, txInFlight, lostSince, txInFlight, false});
}

// The edge cases of the model, one row each.
TEST(BBR, EdgeCases) {
  struct tc {
    const char* name;
    std::function<void()> check;
  };
  const tc cases[] = {
      {"before any sample: 16384 bytes of window, startup gain × 16384 per handshake RTT",
       [] {
         bbrModel m = fresh();
         m.minRTT = 40ms;
         EXPECT_EQ(m.window(true), initialInFlight);
         EXPECT_EQ(m.window(false), initialInFlight);
         EXPECT_EQ(m.pacingRate(100ms), 454260u);  // 2.7725887 × 16384 ÷ 0.1
         // A handshake RTT of 0 or below 1 ms counts as 1 ms.
         EXPECT_EQ(m.pacingRate(0s), 45426093u);
         EXPECT_EQ(m.pacingRate(300us), 45426093u);
       }},
      {"during startup the pacing rate never falls below the initial rate; after it may",
       [] {
         bbrModel m = fresh();
         m.minRTT = 40ms;
         m.bwHi[1] = 1000;
         EXPECT_EQ(m.pacingRate(50ms), m.pacingRate(50ms));
         EXPECT_EQ(m.pacingRate(50ms), 908521u);
         m.fullBwReached = true;
         m.state = bbrCruise;
         EXPECT_EQ(m.pacingRate(50ms), 990u);
       }},
      {"with a min RTT of 0 the window stays 16384 bytes even with a sample",
       [] {
         bbrModel m = fresh();
         m.bwHi[1] = 100000000;
         EXPECT_EQ(m.window(true), initialInFlight);
       }},
      {"the window is at least 4 records and at most 32 MiB",
       [] {
         bbrModel small = cruising(1000, 10ms);
         EXPECT_EQ(small.window(true), 4 * mss);
         bbrModel big = cruising(uint64_t{1} << 40, 1s);
         EXPECT_EQ(big.window(true), maxInFlight);
       }},
      {"a round of 100 records with exactly 10% loss keeps the short-term bounds; just above cuts them",
       [] {
         for (uint64_t lost : {10000, 10001}) {
           bbrModel m = cruising(1000000, 40ms);
           m.lossInRound = true;
           m.lostInRound = lost;
           m.ranges = bbrLossRanges;
           m.lossBase = 0;
           m.lossRoundEnd = 0;
           m.onAck({t0, 91000, 0, 0, false, 1000, 0, 0, 0});
           if (lost == 10000) {
             EXPECT_EQ(m.bwShort, infinite);
           } else {
             EXPECT_EQ(m.bwShort, 700000u);
           }
         }
       }},
      {"a loss share is judged over at least 100 records and 6 loss runs: shorter rounds are pooled until then",
       [] {
         struct round {
           uint64_t records, lost;
           int cutAt;  // the round that cuts; 0: none in 30
         };
         // 2 of 12 records lost, round after round: the pool's share passes
         // 10% of 100 records in the sixth. 5 of 45 (random loss of a few
         // percent can do that in one round) passes 10% of the pool in the
         // third. 1 of 12 never does.
         for (round r : {round{12, 2, 6}, round{45, 5, 3}, round{12, 1, 0}}) {
           bbrModel m = cruising(1000000, 40ms);
           uint64_t delivered = 0;
           int cutAt = 0;
           for (int i = 1; i <= 30 && cutAt == 0; i++) {
             m.lostInRound = r.lost * mss;
             m.ranges = static_cast<int>(r.lost);
             m.lossBase = delivered;
             delivered += (r.records - r.lost) * mss;
             m.judgeLossShare(bbrAck{.delivered = delivered});
             if (m.bwShort != infinite) cutAt = i;
           }
           EXPECT_EQ(cutAt, r.cutAt) << r.lost << " of " << r.records;
         }
         // A probe is no short-term state: it starts the pool over.
         bbrModel m = cruising(1000000, 40ms);
         m.lostInRound = 5 * mss;
         m.judgeLossShare(bbrAck{.delivered = 40 * mss});
         m.startRefill();
         m.judgeLossShare(bbrAck{.delivered = 40 * mss});
         EXPECT_EQ(m.poolLost, 0u);
       }},
      {"outside probes a loss round below the loss-share threshold cuts the short-term bounds when a queue stands in it "
       "and stood in the round before the last probe; a queue of that probe alone, or none, is random loss",
       [] {
         struct tc {
           Duration before, now;  // the least round trips of the refill round and of the loss round
           bool cut;
         };
         // A 40 ms path: up to an eighth above it is jitter, more a queue.
         for (tc c : {tc{46ms, 46ms, true}, tc{45ms, 46ms, false}, tc{46ms, 45ms, false}, tc{46ms, 0ms, false}}) {
           bbrModel m = cruising(1000000, 40ms);
           m.startRefill();
           m.roundStart = true;
           m.roundRTT = c.before;
           m.cycle(bbrAck{.now = t0});
           ASSERT_EQ(m.state, bbrUp);
           m.startDown(t0);
           // 1 of 40 records lost.
           m.lostInRound = mss;
           m.ranges = 1;
           m.roundRTT = c.now;
           m.judgeLossShare(bbrAck{.delivered = 40 * mss});
           EXPECT_EQ(m.bwShort != infinite, c.cut) << millis(c.before) << " ms before, " << millis(c.now) << " ms now";
         }
       }},
      {"in a probe, more than 10% of the flight lost is too high; the flight counts as at least what the flow "
       "delivers in 10 ms, and at most 60 records",
       [] {
         struct loss {
           uint64_t bw;  // bytes per second
           uint64_t flight, lost;  // records
           bool tooHigh;
         };
         const loss rows[] = {
             // 10 ms deliver 10 records: a flight of 20 is judged as it is.
             {1000000, 20, 2, false},
             {1000000, 20, 3, true},
             // A slow path shared by two (2.5 records in 10 ms): one lost of
             // a flight of 4 is enough.
             {250000, 4, 1, true},
             // A fast path: a flight of 8 is judged as 60 records.
             {12500000, 8, 1, false},
             {12500000, 8, 6, false},
             {12500000, 8, 7, true},
             {125000000, 200, 20, false},
             {125000000, 200, 21, true},
         };
         for (const loss& r : rows) {
           bbrModel m = cruising(r.bw, 1ms);
           m.inflLong = 1000 * mss;
           m.startUp(r.bw);
           m.probeSamples = true;
           m.onLoss({t0, 50, mss, r.flight * mss, r.lost * mss, r.flight * mss, false});
           EXPECT_EQ(m.state, r.tooHigh ? bbrDown : bbrUp)
               << r.lost << " of " << r.flight << " lost at " << r.bw << " bytes per second";
         }
       }},
      {"a probe found too high sets the bound below the in-flight it was found at: a flow gives up part of "
       "what it learned while alone",
       [] {
         bbrModel m = cruising(1000000, 40ms);
         m.inflLong = 200 * mss;
         m.startUp(1000000);
         m.probeSamples = true;
         // 30 lost since the newest acknowledged record left with 200 in flight.
         m.onAck({t0, 400 * mss, 200 * mss, 1000000, false, mss, 170 * mss, 200 * mss, 30 * mss});
         EXPECT_EQ(m.state, bbrDown);
         EXPECT_EQ(m.inflLong, 190 * mss);
       }},
      {"startup does not end on loss in the round the losses began, nor with fewer than 6 loss runs",
       [] {
         for (int runs : {5, 6}) {
           bbrModel m = fresh();
           m.minRTT = 40ms;
           for (int i = 0; i < 6; i++) lose(m, 10 * i);
           m.onAck({t0, 5000, 0, 1000000, false, 5000, 0, 0, 0});
           EXPECT_EQ(m.state, bbrStartup) << "the losses' own round";
           // Five runs: two of the six losses are adjacent numbers.
           for (int i = 0; i < 6; i++) lose(m, runs == 6 ? 100 + 10 * i : 100 + 10 * i - (i == 1 ? 9 : 0));
           m.onAck({t0, 10000, 5000, 1000000, false, 5000, 0, 0, 0});
           if (runs == 5) {
             EXPECT_EQ(m.state, bbrStartup);
           } else {
             // Nothing is in flight: drain and down end in the same
             // acknowledgement.
             EXPECT_EQ(m.state, bbrCruise);
             EXPECT_TRUE(m.fullBwReached);
             EXPECT_NE(m.inflLong, infinite);
           }
         }
       }},
      {"a spurious loss after startup ended on loss returns the model to startup",
       [] {
         bbrModel m = fresh();
         m.minRTT = 40ms;
         for (int i = 0; i < 6; i++) lose(m, 10 * i);
         m.onAck({t0, 5000, 0, 1000000, false, 5000, 0, 0, 0});
         for (int i = 0; i < 6; i++) lose(m, 100 + 10 * i);
         m.onAck({t0, 10000, 5000, 1000000, false, 5000, 0, 0, 0});
         ASSERT_NE(m.state, bbrStartup);
         m.onSpurious(t0);
         EXPECT_EQ(m.state, bbrStartup);
         EXPECT_FALSE(m.fullBwReached);
         // The plateau test starts over with it.
         EXPECT_EQ(m.fullBwCount, 0);
         EXPECT_FALSE(m.fullBwNow);
         EXPECT_EQ(m.inflLong, infinite);
         EXPECT_FALSE(m.lossy);
       }},
      {"a spurious loss in startup that did not end it keeps the plateau count",
       [] {
         bbrModel m = fresh();
         m.minRTT = 40ms;
         uint64_t d = 0;
         // One round that grows, then two flat ones.
         for (int i = 0; i < 3; i++, d += 1000) m.onAck({t0, d + 1000, d, 1000000, false, 1000, 0, 0, 0});
         ASSERT_EQ(m.fullBwCount, 2);
         lose(m, 7);
         m.onSpurious(t0);
         EXPECT_EQ(m.fullBwCount, 2);
         EXPECT_EQ(m.state, bbrStartup);
         // The third flat round is the plateau.
         m.onAck({t0, d + 1000, d, 1000000, false, 1000, 0, 0, 0});
         EXPECT_TRUE(m.fullBwReached);
         EXPECT_NE(m.state, bbrStartup);
       }},
      {"a spurious loss after an up phase ended on loss sends the model to refill",
       [] {
         bbrModel m = cruising(1000000, 40ms);
         m.inflLong = 100000;
         m.startUp(1000000);
         m.probeSamples = true;
         // 20% of what was in flight lost: too high.
         m.onLoss({t0, 50, 1000, 50000, 10000, 40000, false});
         ASSERT_EQ(m.state, bbrDown);
         EXPECT_TRUE(m.probeTooHigh);
         m.onSpurious(t0);
         EXPECT_EQ(m.state, bbrRefill);
         EXPECT_FALSE(m.probeTooHigh);
         EXPECT_TRUE(m.probeSamples);
         EXPECT_EQ(m.inflLong, 100000u);
         // Nothing left to undo.
         m.onSpurious(t0);
         EXPECT_EQ(m.state, bbrRefill);
       }},
      {"a probing cycle waits 2 to 3 s and starts at 0 or 1 rounds since the last probe",
       [] {
         std::set<uint64_t> starts;
         for (uint64_t seed = 1; seed <= 200; seed++) {
           bbrModel m = fresh(seed);
           m.startDown(t0);
           EXPECT_GE(m.probeWait, 2s);
           EXPECT_LT(m.probeWait, 3s);
           EXPECT_LE(m.roundsSinceProbe, 1u);
           starts.insert(m.roundsSinceProbe);
         }
         EXPECT_EQ(starts.size(), 2u);
       }},
      {"in up the long-term bound grows by 1, 2, 4 records per window acknowledged, the exponent capped at 30",
       [] {
         bbrModel m = cruising(10000000, 100ms);
         m.inflLong = 100 * mss;
         m.delivered = 1000000000;
         m.limited = true;
         m.startUp(10000000);
         uint64_t delivered = m.delivered;
         for (uint64_t want : {1, 2, 4}) {
           uint64_t before = m.inflLong;
           uint64_t window = m.window(true);
           for (uint64_t acked = 0; acked < window; acked += mss) {
             delivered += mss;
             m.limited = true;
             m.onAck({t0, delivered, 0, 0, false, mss, 0, 0, 0});
           }
           EXPECT_EQ(m.state, bbrUp);
           EXPECT_EQ(m.inflLong - before, want * mss);
           // The next round begins.
           delivered += mss;
           m.onAck({t0, delivered, m.roundEnd, 0, false, 0, 0, 0, 0});
         }
         for (int i = 0; i < 40; i++) m.raiseSlope();
         EXPECT_EQ(m.upRounds, bbrUpRoundsMax);
         EXPECT_EQ(m.upCount, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// From startup through drain into the probing cycle on a steady path.
TEST(BBR, StartupPlateauDrainsIntoTheCycle) {
  bbrModel m = fresh();
  m.minRTT = 50ms;
  uint64_t delivered = 0, rate = 100000;
  std::vector<bbrPhase> seen;
  for (int round = 0; round < 20; round++) {
    uint64_t sent = delivered;
    delivered += rate / 20;
    m.onAck({t0 + round * 50ms, delivered, sent, rate, false, rate / 20, 0, 0, 0});
    if (seen.empty() || seen.back() != m.state) seen.push_back(m.state);
    if (round < 6) rate *= 2;  // then a plateau
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], bbrStartup);
  // With nothing in flight drain and down end in the acknowledgement that
  // started them.
  EXPECT_EQ(seen[1], bbrCruise);
  EXPECT_TRUE(m.fullBwReached);
  EXPECT_EQ(m.maxBw(), 6400000u);
}

TEST(BBR, RestartKeepsRoundsAndMinRTT) {
  bbrModel m = cruising(1000000, 30ms);
  m.rounds = 17;
  m.inflLong = 5000;
  m.restart(t0 + 1s);
  EXPECT_EQ(m.state, bbrStartup);
  EXPECT_EQ(m.rounds, 17u);
  EXPECT_EQ(m.minRTT, 30ms);
  EXPECT_EQ(m.inflLong, infinite);
  EXPECT_EQ(m.maxBw(), 0u);
  EXPECT_FALSE(m.fullBwReached);
}

}  // namespace bbr_cases
}  // namespace vrx::congestion
