// The congestion control's figures on simulated paths. Each scenario keeps
// its goal beside its measurement; the table of all of them is printed at
// the end of the run.
#include "engine/internal/congestion/pathsim/pathsim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace vrx::congestion::pathsim {
namespace {

using namespace std::chrono_literals;

struct row {
  std::string scenario, goal, measured;
};

std::vector<row>& table() {
  static std::vector<row> rows;
  return rows;
}

class printTable : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("\n%-58s | %-34s | %s\n", "scenario", "goal", "measured");
    for (const auto& r : table()) std::printf("%-58s | %-34s | %s\n", r.scenario.c_str(), r.goal.c_str(), r.measured.c_str());
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new printTable);

std::string fmt1(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

constexpr uint64_t mbit(uint64_t m) { return m * 1000000 / 8; }
constexpr int64_t bdp(uint64_t rate, Duration rtt) { return static_cast<int64_t>(rate * rtt.count() / 1000000000); }

// Utilisation: goodput over the bottleneck rate once startup is over.
TEST(PathSim, Utilisation) {
  struct tc {
    const char* name;
    pathConfig path;
    Duration from, to;
    double goal;
  };
  const tc cases[] = {
      {"50 Mbit/s, 40 ms, 1 BDP queue", {.rate = mbit(50), .rtt = 40ms, .queue = bdp(mbit(50), 40ms)}, 5s, 15s, 0.9},
      {"500 Mbit/s, 10 ms, 1 BDP queue", {.rate = mbit(500), .rtt = 10ms, .queue = bdp(mbit(500), 10ms)}, 2s, 4s, 0.9},
      {"50 Mbit/s, 200 ms, 1 BDP queue", {.rate = mbit(50), .rtt = 200ms, .queue = bdp(mbit(50), 200ms)}, 8s, 20s, 0.9},
      {"50 Mbit/s, 40 ms, 1 BDP queue, 1% random loss",
       {.rate = mbit(50), .rtt = 40ms, .queue = bdp(mbit(50), 40ms), .loss = 0.01},
       5s,
       15s,
       0.7},
  };
  for (const auto& c : cases) {
    pathSim s(c.path, 1);
    s.addFlow({});
    s.run(c.to);
    double u = s.goodput(0, c.from, c.to) / static_cast<double>(c.path.rate);
    EXPECT_GE(u, c.goal) << c.name;
    table().push_back({std::string("utilisation: ") + c.name, fmt1(">= %.0f%% of the bottleneck", c.goal * 100),
                       fmt1("%.1f%%", u * 100)});
  }
}

TEST(PathSim, NoBufferbloatInADeepQueue) {
  pathConfig p{.rate = mbit(50), .rtt = 40ms, .queue = 4 * bdp(mbit(50), 40ms)};
  pathSim s(p, 1);
  s.addFlow({});
  s.run(15s);
  Duration q = s.queueDelay(5s, 15s);
  EXPECT_LT(q, p.rtt / 2);
  double u = s.goodput(0, 5s, 15s) / static_cast<double>(p.rate);
  EXPECT_GE(u, 0.9);
  table().push_back({"queue: 50 Mbit/s, 40 ms, 4 BDP queue, steady state", "avg queueing delay < 20 ms (0.5 RTT)",
                     fmt1("%.1f ms", millis(q)) + fmt1(", utilisation %.1f%%", u * 100)});
}

// VRX_PATHSIM_LONG=1 adds the runs that take long under the sanitizers:
// more seeds and the shallow queue for fairness.
bool longRuns() {
  const char* v = std::getenv("VRX_PATHSIM_LONG");
  return v && *v && std::string(v) != "0";
}

// The seeds a row runs: VRX_PATHSIM_SEEDS, else byDefault.
uint64_t seedCount(uint64_t byDefault) {
  const char* v = std::getenv("VRX_PATHSIM_SEEDS");
  uint64_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n > 0 ? n : byDefault;
}

TEST(PathSim, TwoFlowsShareTheBottleneck) {
  struct tc {
    int64_t queueBDPs;
    uint64_t seed;
    bool checked;
  };
  // In a shallow buffer both flows' loss responses cut in proportion and the
  // late flow catches up only through its probes and the RTT drains: it is
  // reported, not held to the goal.
  std::vector<tc> cases = {{4, 1, true}};
  const uint64_t seeds = seedCount(longRuns() ? 5 : 1);
  if (seeds > 1) {
    for (uint64_t seed = 2; seed <= seeds; seed++) cases.push_back({4, seed, true});
    for (uint64_t seed = 1; seed <= seeds; seed++) cases.push_back({1, seed, false});
  }
  for (const auto& c : cases) {
    pathConfig p{.rate = mbit(50), .rtt = 40ms, .queue = c.queueBDPs * bdp(mbit(50), 40ms)};
    pathSim s(p, c.seed);
    s.addFlow({});
    s.addFlow({.start = 10s});
    s.run(70s);
    double a = s.goodput(0, 40s, 70s), b = s.goodput(1, 40s, 70s);
    double ratio = std::min(a, b) / std::max(a, b);
    if (c.checked) {
      EXPECT_GE(ratio, 0.8) << c.queueBDPs << " BDP, seed " << c.seed;
      EXPECT_GE((a + b) / static_cast<double>(p.rate), 0.9) << c.queueBDPs << " BDP, seed " << c.seed;
    }
    table().push_back({fmt1("fairness: 50 Mbit/s, 40 ms, %.0f BDP queue, ", static_cast<double>(c.queueBDPs)) +
                           fmt1("seed %.0f, 2nd flow at 10 s, 40-70 s", static_cast<double>(c.seed)),
                       c.checked ? "shares within 20% of each other" : "(reported only)",
                       fmt1("%.1f%% / ", 100 * a / static_cast<double>(p.rate)) +
                           fmt1("%.1f%% of the link", 100 * b / static_cast<double>(p.rate)) +
                           fmt1(", smaller/larger %.2f", ratio)});
  }
}

// Flows started half a second apart on one path, and what each got over the
// last two thirds of the run: shares of the link, Jain's index over them,
// the least share, and the records lost as a share of those sent.
struct shared {
  std::string shares;
  double sum = 0, jain = 0, least = 1, lost = 0;
};

shared share(const pathConfig& p, int flows, uint64_t seed, Duration end) {
  pathSim s(p, seed);
  for (int i = 0; i < flows; i++) s.addFlow({.start = i * 500ms});
  s.run(end);
  shared f;
  double squares = 0;
  uint64_t lost = 0, sent = 0;
  for (int i = 0; i < flows; i++) {
    double g = s.goodput(i, end / 3, end) / static_cast<double>(p.rate);
    f.sum += g;
    squares += g * g;
    f.least = std::min(f.least, g);
    f.shares += fmt1(i == 0 ? "%.2f" : "/%.2f", g);
    lost += s.report(i).counters.Lost;
    sent += s.sender(i).nextNum();
  }
  f.jain = f.sum * f.sum / (flows * squares);
  f.lost = static_cast<double>(lost) / static_cast<double>(sent);
  return f;
}

// Several devices behind one slow home link: a pipe of 7 records (4 Mbit/s)
// or 35 (20 Mbit/s) and a queue of half or a quarter of it, flows starting
// half a second apart. Over the last two thirds of the run the shares must be
// fair (Jain's index), no flow may fall below half its share of the link, and
// the records lost may not exceed the goal: the most any of four seeds lost
// when every round's loss share counted on its own, however short the round,
// plus 15%. The quarter of the 4 Mbit/s pipe (one record besides the one on
// the wire) allows 20%: its flows have two to four records in flight, so the
// short-term cut waits 25 to 50 rounds for its loss sample. The other rows
// keep the goals they were given when the queue still counted the record on
// the wire; they lose less now.
TEST(PathSim, FlowsShareASmallPath) {
  struct tc {
    uint64_t rate;
    int64_t queueQuarters;  // the queue in quarters of the BDP
    int flows;
    double maxLost;
  };
  const tc cases[] = {
      {mbit(4), 2, 2, 0.093},  {mbit(4), 2, 3, 0.164},  {mbit(4), 2, 4, 0.235},
      {mbit(4), 1, 2, 0.082},  {mbit(4), 1, 3, 0.164},  {mbit(4), 1, 4, 0.229},
      {mbit(20), 2, 2, 0.051}, {mbit(20), 2, 3, 0.070}, {mbit(20), 2, 4, 0.090},
      {mbit(20), 1, 2, 0.076}, {mbit(20), 1, 3, 0.099}, {mbit(20), 1, 4, 0.111},
  };
  const Duration rtt = 20ms, end = 30s;
  // One seed a row under the sanitizers in CI; VRX_PATHSIM_LONG=1 runs four,
  // VRX_PATHSIM_SEEDS=n the first n.
  const uint64_t seeds = seedCount(longRuns() ? 4 : 1);
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= seeds; seed++) {
      pathConfig p{.rate = c.rate, .rtt = rtt, .queue = c.queueQuarters * bdp(c.rate, rtt) / 4};
      shared f = share(p, c.flows, seed, end);
      std::string name = fmt1("small path: %.0f Mbit/s, 20 ms, ", static_cast<double>(c.rate) * 8 / 1e6) +
                         fmt1("%.2f BDP queue, ", static_cast<double>(c.queueQuarters) / 4) +
                         fmt1("%.0f flows, ", c.flows) + fmt1("seed %.0f", static_cast<double>(seed));
      EXPECT_GE(f.jain, 0.9) << name;
      EXPECT_GE(f.least, 0.5 / c.flows) << name;
      EXPECT_LE(f.lost, c.maxLost) << name;
      table().push_back({name, fmt1("Jain >= 0.9, each >= half, lost <= %.1f%%", c.maxLost * 100),
                         f.shares + fmt1(", Jain %.3f", f.jain) + fmt1(", lost %.1f%%", f.lost * 100)});
    }
  }
}

// Several flows on a short, fast path: a LAN or a server nearby, a round
// trip of a millisecond or two and a queue of one or two milliseconds. A
// flow's flight there is a handful of records even at a hundred megabits, so
// how much the flows lose depends on how soon each probe learns it went too
// far. Over the last two thirds of the run the shares must be fair (Jain's
// index, no flow below half its share) and the flows together must keep the
// link busy. The loss goal is the most any seed loses now, plus a tenth.
// Weighing a probe's loss against its flight alone lost about two thirds of
// that here, but a flow with random loss behind a stalling receiver then fell
// to half the link; a shorter loss span with probes spaced by it halves these
// losses and costs that flow about ten points of the link (one seed of eight
// below the 70 % floor of OnALoadedMachine, and less on real sockets), so the
// weighing over 10 ms stays.
// VRX_PATHSIM_LONG=1 runs 30 s and four seeds instead of 15 s and one.
TEST(PathSim, FlowsShareAShortFastPath) {
  struct tc {
    uint64_t rate;
    Duration rtt, queue;
    int flows;
    double maxLost;
  };
  const tc cases[] = {
      {mbit(100), 1ms, 2ms, 2, 0.103},
      {mbit(100), 1ms, 2ms, 4, 0.138},
      {mbit(100), 2ms, 1ms, 3, 0.139},
      {mbit(200), 1ms, 1ms, 2, 0.102},
  };
  const Duration end = longRuns() ? 30s : 15s;
  const uint64_t seeds = seedCount(longRuns() ? 4 : 1);
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= seeds; seed++) {
      pathConfig p{.rate = c.rate, .rtt = c.rtt, .queue = bdp(c.rate, c.queue)};
      shared f = share(p, c.flows, seed, end);
      std::string name = fmt1("short path: %.0f Mbit/s, ", static_cast<double>(c.rate) * 8 / 1e6) +
                         fmt1("%.0f ms, ", millis(c.rtt)) + fmt1("%.0f ms queue, ", millis(c.queue)) +
                         fmt1("%.0f flows, ", c.flows) + fmt1("seed %.0f, ", static_cast<double>(seed)) +
                         fmt1("%.0f s", secs(end));
      EXPECT_GE(f.jain, 0.9) << name;
      EXPECT_GE(f.least, 0.5 / c.flows) << name;
      EXPECT_GE(f.sum, 0.9) << name;
      EXPECT_LE(f.lost, c.maxLost) << name;
      table().push_back({name,
                         fmt1("Jain >= 0.9, each >= half, link >= 90%%, lost <= %.1f%%", c.maxLost * 100),
                         f.shares + fmt1(", Jain %.3f", f.jain) + fmt1(", link %.1f%%", f.sum * 100) +
                             fmt1(", lost %.1f%%", f.lost * 100)});
    }
  }
}

TEST(PathSim, AdaptsToRateChanges) {
  struct tc {
    const char* name;
    uint64_t to;
    Duration within;
  };
  const tc cases[] = {{"halves", mbit(10), 5s}, {"doubles", mbit(40), 10s}};
  for (const auto& c : cases) {
    pathConfig p{.rate = mbit(20), .rtt = 40ms, .queue = bdp(mbit(20), 40ms), .changeAt = 15s, .changeRate = c.to};
    pathSim s(p, 1);
    s.addFlow({});
    s.run(15s + c.within + 5s);
    // Settled: a second of goodput within 15% of the new rate with less than
    // one propagation RTT of queue.
    Duration t = s.settledAt(0, 15s, c.to, 0.15, p.rtt, 1s);
    EXPECT_GE(t, 0s) << c.name;
    EXPECT_LE(t, c.within) << c.name;
    table().push_back({std::string("adaptation: 20 Mbit/s, 40 ms, rate ") + c.name + " at 15 s",
                       fmt1("at the new rate within %.0f s", secs(c.within)), fmt1("%.1f s", secs(t))});
  }
}

TEST(PathSim, EveryLostRecordIsRecovered) {
  pathConfig p{.rate = mbit(20),
               .rtt = 40ms,
               .queue = bdp(mbit(20), 40ms),
               .loss = 0.02,
               .burstEnter = 0.002,
               .burstLeave = 0.25,
               .reorder = 0.01,
               .reorderDelay = 5ms};
  pathSim s(p, 7);
  s.addFlow({.chunks = 8000});
  s.run(30s);
  auto r = s.report(0);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.chunks, 8000u);
  EXPECT_GT(r.counters.Lost, 200u);
  table().push_back({"recovery: 20 Mbit/s, 2% random + burst loss, 1% reordered, 11 MB",
                     "every record delivered and acknowledged",
                     fmt1("%.0f of 8000 delivered", static_cast<double>(r.chunks)) +
                         fmt1(", %.0f declared lost", static_cast<double>(r.counters.Lost)) +
                         fmt1(", %.0f spurious", static_cast<double>(r.counters.Spurious))});
}

TEST(PathSim, ReorderingWidensThePacketThresholdAndUndoesTheResponse) {
  // Held back 10 ms at 20 Mbit/s, a record arrives some 17 records late:
  // beyond any packet threshold, within the time threshold.
  pathConfig p{.rate = mbit(20), .rtt = 40ms, .queue = bdp(mbit(20), 40ms), .reorder = 0.01, .reorderDelay = 10ms};
  pathSim s(p, 3);
  s.addFlow({});
  s.run(15s);
  auto r = s.report(0);
  EXPECT_GT(r.counters.Spurious, 0u);
  EXPECT_EQ(r.maxMorePackets, lossPacketsMax - lossPackets);
  double u = s.goodput(0, 5s, 15s) / static_cast<double>(p.rate);
  EXPECT_GE(u, 0.9);
  table().push_back({"spurious loss: 20 Mbit/s, 1% of records 10 ms late",
                     "threshold widens to 10, rate kept",
                     fmt1("%.0f spurious", static_cast<double>(r.counters.Spurious)) +
                         fmt1(", threshold %.0f", static_cast<double>(lossPackets + r.maxMorePackets)) +
                         fmt1(", utilisation %.1f%%", u * 100)});
}

TEST(PathSim, RandomLossWithReorderingBeyondThePacketThreshold) {
  // 5% of the records lost before the bottleneck and 5% held back by one
  // propagation RTT behind it: some 45 records late at this rate, more than
  // any packet threshold waits for, so the thresholds must leave those to
  // time, and the model must neither stay in startup (overflowing the
  // queue) nor take the random loss for congestion, which in a flight of
  // some 45 records often comes to more than 10% by chance.
  pathConfig p{.rate = mbit(200), .rtt = 2500us, .queue = mbit(200) / 50, .loss = 0.05, .reorder = 0.05,
               .reorderDelay = 2500us};
  pathSim s(p, 1);
  s.addFlow({});
  s.run(10s);
  const udpCore& c = s.sender(0);
  auto r = s.report(0);
  double u = s.goodput(0, 2s, 10s) / static_cast<double>(p.rate);
  double overflow = static_cast<double>(s.overflow()) / static_cast<double>(c.nextNum());
  double spurious = static_cast<double>(r.counters.Spurious) / static_cast<double>(c.nextNum());
  EXPECT_NE(c.cc.bbr.state, bbrStartup);
  EXPECT_LT(overflow, 0.01);
  EXPECT_LT(spurious, 0.01);
  EXPECT_GE(u, 0.85);
  table().push_back({"loss and reordering: 200 Mbit/s, 2.5 ms, 20 ms queue, 5% lost, 5% 2.5 ms late",
                     ">= 85%, < 1% overflow, < 1% spurious",
                     fmt1("%.1f%%", u * 100) + fmt1(", %.2f%% overflow", overflow * 100) +
                         fmt1(", %.2f%% spurious", spurious * 100)});
}

TEST(PathSim, ProbeTimeoutsOnASilentPath) {
  pathConfig p{.rate = mbit(20), .rtt = 40ms, .queue = bdp(mbit(20), 40ms), .silentFrom = 3s, .silentUntil = 8s};
  pathSim s(p, 1);
  s.addFlow({});
  s.run(20s);
  auto r = s.report(0);
  ASSERT_GE(r.ptoGaps.size(), 3u);
  for (size_t i = 1; i < r.ptoGaps.size(); i++) {
    double k = secs(r.ptoGaps[i]) / secs(r.ptoGaps[i - 1]);
    EXPECT_NEAR(k, 2.0, 0.05) << "gap " << i;
  }
  double after = s.goodput(0, 17s, 20s) / static_cast<double>(p.rate);
  EXPECT_GE(after, 0.8);
  std::string gaps;
  for (auto g : r.ptoGaps) gaps += fmt1("%.0f ", millis(g));
  table().push_back({"PTO: 20 Mbit/s, 40 ms, silent from 3 s to 8 s", "PTOs fire, doubling; flow recovers",
                     fmt1("%.0f PTOs, gaps (ms) ", static_cast<double>(r.counters.PTOs)) + gaps +
                         fmt1("; %.1f%% at 17-20 s", after * 100)});
}

// A loaded machine. A receiver answers in bursts: its process is off the
// processor for up to tens of milliseconds at a time and then acknowledges
// everything that waited in its socket at once. The path loses nothing
// (the last two rows only their random share): the flow must neither take
// the silences for loss nor leave the link idle through them, and random
// loss in its flights of a few records must not hold its in-flight below
// what carries it through them. A sender wakes late from its pacer's
// waits: on a path whose pipe is a few records its bucket is small, and
// credit it cannot hold is lost; the flow must still fill the link, or its
// slow samples lower the rate it paces at further.
TEST(PathSim, OnALoadedMachine) {
  struct tc {
    const char* name;
    pathConfig path;
    double goal;
    bool longOnly = false;  // run only with VRX_PATHSIM_LONG=1
  };
  const tc cases[] = {
      {"sender woken late: 4 Mbit/s, 20 ms, 1/2 BDP queue, wakeups up to 10 ms late",
       {.rate = mbit(4), .rtt = 20ms, .queue = bdp(mbit(4), 20ms) / 2, .senderLate = 10ms},
       0.85},
      {"stalled receiver: 100 Mbit/s, 1 ms, stalls up to 40 ms every 50 ms",
       {.rate = mbit(100), .rtt = 1ms, .queue = mbit(100) / 50, .stallEvery = 50ms, .stallFor = 40ms},
       0.8},
      {"stalled receiver: 20 Mbit/s, 20 ms, stalls up to 60 ms every 100 ms",
       {.rate = mbit(20), .rtt = 20ms, .queue = bdp(mbit(20), 20ms) + mbit(20) / 50, .stallEvery = 100ms, .stallFor = 60ms},
       0.8,
       true},
      {"stalled receiver: 100 Mbit/s, 1 ms, stalls up to 40 ms every 50 ms, 1% loss",
       {.rate = mbit(100), .rtt = 1ms, .queue = mbit(100) / 50, .loss = 0.01, .stallEvery = 50ms, .stallFor = 40ms},
       0.7,
       true},
      {"stalled receiver: 100 Mbit/s, 1 ms, stalls up to 40 ms every 50 ms, 5% loss",
       {.rate = mbit(100), .rtt = 1ms, .queue = mbit(100) / 50, .loss = 0.05, .stallEvery = 50ms, .stallFor = 40ms},
       0.7},
  };
  for (const auto& c : cases) {
    if (c.longOnly && !longRuns()) continue;
    pathSim s(c.path, 1);
    s.addFlow({});
    s.run(10s);
    auto r = s.report(0);
    double u = s.goodput(0, 3s, 10s) / static_cast<double>(c.path.rate);
    EXPECT_GE(u, c.goal) << c.name;
    table().push_back({std::string("loaded machine: ") + c.name, fmt1(">= %.0f%% of the bottleneck", c.goal * 100),
                       fmt1("%.1f%%", u * 100) + fmt1(", %.0f PTOs", static_cast<double>(r.counters.PTOs)) +
                           fmt1(", %.0f lost", static_cast<double>(r.counters.Lost)) +
                           fmt1(", %.0f spurious", static_cast<double>(r.counters.Spurious))});
  }
}

TEST(PathSim, SameSeedSameRun) {
  pathConfig p{.rate = mbit(20), .rtt = 30ms, .queue = bdp(mbit(20), 30ms), .loss = 0.01, .reorder = 0.01, .reorderDelay = 4ms};
  auto once = [&](uint64_t seed) {
    pathSim s(p, seed);
    s.addFlow({});
    s.addFlow({.start = 1s});
    s.run(5s);
    auto r = s.report(1);
    return std::vector<double>{s.goodput(0, 0s, 5s), s.goodput(1, 0s, 5s), static_cast<double>(r.counters.Lost),
                               static_cast<double>(r.counters.Spurious), millis(s.queueDelay(0s, 5s))};
  };
  EXPECT_EQ(once(11), once(11));
  EXPECT_NE(once(11), once(12));
}

}  // namespace
}  // namespace vrx::congestion::pathsim
