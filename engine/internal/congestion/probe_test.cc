/*
 * Drives a udpCore with invented times and checks how it treats probes, the fates of records and
 * path changes. A fixture sends ordinary and probe records, which share one run of numbers
 * starting at 0, then feeds back acknowledgements as encoded and parsed frames. What the core
 * reports to its carrier lands as text in the fake prober's log, in call order. What the carrier
 * would answer is set in the fake's fields before the core asks.
 */
#include "engine/internal/congestion/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/congestion/loss.h"

namespace vrx::congestion {
namespace probe_cases {

using namespace std::chrono_literals;

// Tests add offsets to this instead of reading a clock; it also differs from a default TimePoint.
const TimePoint t0 = TimePoint(1h);

struct fakeHost : lossHost {
  int64_t maxRecord() const override { return 1400; }
};

// One object plays both abilities, so the fixture passes it twice. Its epoch starts at 5 rather
// than probeState's default 0, so a first check without a reset shows that the core took over the
// starting epoch.
struct fakeProber : PathProber, PathResetter {
  std::vector<std::string> log;
  ProbeWant want;
  uint64_t epoch = 5;
  Duration epochRTT = 0s;
  void Attached(std::function<void()>) override {}
  void ProbeDone(uint64_t token, bool acked, TimePoint) override {
    log.push_back("done " + std::to_string(token) + (acked ? " acked" : " lost"));
  }
  void ProbeSent(uint64_t token, uint64_t num, TimePoint) override {
    log.push_back("sent " + std::to_string(token) + " as " + std::to_string(num));
  }
  void Resolved(uint64_t num, int size, bool acked, TimePoint) override {
    log.push_back("resolved " + std::to_string(num) + " " + std::to_string(size) + (acked ? " acked" : " lost"));
  }
  void Suspect() override { log.push_back("suspect"); }
  ProbeWant WantProbe(TimePoint, Duration, Duration) override { return want; }
  std::pair<uint64_t, Duration> PathEpoch() const override { return {epoch, epochRTT}; }
};

// host and prober are declared before core, so they are built first and destroyed last; core is
// handed pointers to prober and must not outlive it.
struct fixture {
  fakeHost host;
  fakeProber prober;
  udpCore core{host, t0};
  explicit fixture(bool withProber = true) {
    core.init(100ms, 1, t0);
    if (withProber) core.initProbe(&prober, &prober);
  }
  // The returned number is what ack ranges refer to. A record of 1018 bytes is reported to
  // Resolved as 1000 frame bytes.
  uint64_t send(TimePoint at) {
    udpRecord* r = core.newRecord();
    r->num = core.takeNum();
    r->size = 1018;
    core.track(r, at);
    return r->num;
  }
  uint64_t sendProbe(uint64_t token, TimePoint at) {
    udpRecord* r = core.newRecord();
    r->num = core.takeNum();
    r->size = 1418;
    core.trackProbe(r, token, at);
    return r->num;
  }
  // Ranges go highest first, as in {4, 5}, {1, 2}. A failed ASSERT here leaves only this helper,
  // and the calling test runs on.
  void ack(std::vector<wire::AckRange> ranges, TimePoint at) {
    std::vector<uint8_t> v;
    wire::Buf b(v);
    ASSERT_TRUE(wire::AppendAckRanges(b, 0, ranges, 4000));
    auto f = wire::ParseFrame(v, wire::FromNode);
    ASSERT_TRUE(f);
    ASSERT_EQ(core.onAckRanges(f->Value, at), ackVerdict::ok);
  }
};

TEST(Probe, WhatWantProbeAsksFor) {
  struct tc {
    const char* name;
    ProbeWant answer;
    ProbeWant want;
  };
  // 16384 is maxProbeSize, so the third and fourth rows sit on either side of the upper bound. A
  // refused size also loses its 5 s wait, while a plain "not now" keeps its wait but has size and
  // token cleared.
  const tc cases[] = {
      {"a probe", {1200, 7, 0s, true}, {1200, 7, 0s, true}},
      {"the largest size", {16384, 7, 0s, true}, {16384, 7, 0s, true}},
      {"size 0 is ignored without a wait", {0, 7, 5s, true}, {}},
      {"above 16384 is ignored without a wait", {16385, 7, 5s, true}, {}},
      {"not now: the wait joins the timers", {1200, 7, 300ms, false}, {0, 0, 300ms, false}},
  };
  for (const auto& c : cases) {
    fixture f;
    f.prober.want = c.answer;
    ProbeWant w = f.core.wantPathProbe(t0);
    EXPECT_EQ(w.OK, c.want.OK) << c.name;
    EXPECT_EQ(w.Size, c.want.Size) << c.name;
    EXPECT_EQ(w.Token, c.want.Token) << c.name;
    EXPECT_EQ(w.Wait, c.want.Wait) << c.name;
  }
}

TEST(Probe, WithoutTheAbilitiesNothingIsAskedOrReset) {
  fixture f(false);
  EXPECT_FALSE(f.core.wantPathProbe(t0).OK);
  EXPECT_FALSE(f.core.checkPathReset(t0));
  // Acknowledging a record and calling suspect are the paths that would report to a prober; here
  // they must run without one.
  f.send(t0);
  f.ack({{0, 0}}, t0 + 50ms);
  f.core.suspect();
  EXPECT_TRUE(f.prober.log.empty());
}

TEST(Probe, FramesFillTheRequestedSizeExactly) {
  fixture f;
  f.core.acks.receive(3, t0);
  f.core.acks.applied(3, true, false, t0);
  // Two bytes are already in the buffer, so 1502 at the end shows that the 1500 are counted from
  // where the probe's frames begin.
  std::vector<uint8_t> v{0, 0};
  wire::Buf b(v);
  f.core.probeFrames(b, 1500, t0);
  ASSERT_EQ(v.size(), 1502u);
  std::span<const uint8_t> rest(v.data() + 2, 1500);
  std::vector<wire::FrameType> types;
  while (!rest.empty()) {
    auto fr = wire::ParseFrame(rest, wire::FromNode);
    ASSERT_TRUE(fr);
    types.push_back(fr->Value.Type);
    rest = rest.subspan(fr->Len);
  }
  EXPECT_EQ(types, (std::vector<wire::FrameType>{wire::FramePing, wire::FrameAckRanges, wire::FramePadding}));
  // Encoding it reported nothing.
  EXPECT_TRUE(f.core.acks.unreported);
}

TEST(Probe, ProbesStayOutOfFlightAndTheModel) {
  fixture f;
  uint64_t n = f.sendProbe(9, t0);
  EXPECT_TRUE(f.core.isProbe(n));
  EXPECT_EQ(f.core.flight.inFlight, 0);
  EXPECT_EQ(f.prober.log, (std::vector<std::string>{"sent 9 as 0"}));
  f.ack({{0, 0}}, t0 + 50ms);
  EXPECT_EQ(f.prober.log.back(), "done 9 acked");
  // An acknowledgement whose largest is a probe gives no RTT sample.
  EXPECT_EQ(f.core.rtt.srtt, 0s);
}

TEST(Probe, LateAcknowledgementWithinTheAnswerWindow) {
  struct tc {
    const char* name;
    Duration ackedAfter;
    bool reportedAgain;
  };
  // SRTT 100 ms: the window is max(300 ms, 1 s) from the probe's sending.
  const tc cases[] = {{"0.8 s after sending", 800ms, true}, {"1.5 s after sending", 1500ms, false}};
  for (const auto& c : cases) {
    fixture f;
    f.core.rtt.srtt = 100ms;
    uint64_t p = f.sendProbe(4, t0);
    // Numbers 1 to 4 follow probe 0; acknowledging just these gets the probe declared lost. Log
    // entry 0 is its sending, so the loss is entry 1.
    for (int i = 0; i < 4; i++) f.send(t0 + 1ms);
    f.ack({{p + 1, p + 4}}, t0 + 60ms);
    ASSERT_EQ(f.prober.log[1], "done 4 lost") << c.name;
    f.prober.log.clear();
    // Record 5 is new in the second acknowledgement, which also covers probe 0 again. At 800 ms
    // the probe is inside its 1 s window and is reported a second time; at 1500 ms it is not.
    f.send(t0 + c.ackedAfter - 10ms);
    f.ack({{p, p + 5}}, t0 + c.ackedAfter);
    bool again = !f.prober.log.empty() && f.prober.log[0] == "done 4 acked";
    EXPECT_EQ(again, c.reportedAgain) << c.name;
  }
}

TEST(Probe, ANinthLostProbePushesOutTheOldest) {
  fixture f;
  std::vector<uint64_t> probes;
  // Tokens 1 to 9 get numbers 0 to 8, and the ordinary records get 9 to 12. Acknowledging only the
  // latter loses all nine probes, one more than the table holds.
  for (uint64_t t = 1; t <= 9; t++) probes.push_back(f.sendProbe(t, t0));
  for (int i = 0; i < 4; i++) f.send(t0);
  f.ack({{9, 12}}, t0 + 50ms);
  ASSERT_EQ(f.core.probe.nLost, lostProbesMax);
  EXPECT_EQ(f.core.probe.lost[0].token, 2u);
  f.prober.log.clear();
  f.ack({{0, 12}}, t0 + 100ms);
  // Token 1 is forgotten; the other eight are acknowledged late, in order.
  ASSERT_EQ(f.prober.log.size(), 8u);
  EXPECT_EQ(f.prober.log[0], "done 2 acked");
  EXPECT_EQ(f.prober.log[7], "done 9 acked");
}

TEST(Probe, FatesOfOrdinaryRecords) {
  fixture f;
  for (int i = 0; i < 6; i++) f.send(t0);
  // Record 3 is in neither range and not yet lost, so six records give five log lines.
  f.ack({{4, 5}, {1, 2}}, t0 + 50ms);
  // A lost one when declared; the acknowledged ones together after the
  // frame, in the order its ranges acknowledged them (highest range first).
  EXPECT_EQ(f.prober.log, (std::vector<std::string>{"resolved 0 1000 lost", "resolved 4 1000 acked",
                                                    "resolved 5 1000 acked", "resolved 1 1000 acked",
                                                    "resolved 2 1000 acked"}));
}

TEST(Probe, APathChangeResetsTheEstimatesOnce) {
  fixture f;
  f.send(t0);
  f.ack({{0, 0}}, t0 + 80ms);
  ASSERT_EQ(f.core.rtt.srtt, 80ms);
  EXPECT_FALSE(f.core.checkPathReset(t0 + 1s));
  // With no sample from the new path, its RTT of 30 ms becomes the SRTT and half of it, 15 ms, the
  // variation. The state is set to cruise by hand so that the return to startup shows.
  f.prober.epoch = 6;
  f.prober.epochRTT = 30ms;
  f.core.cc.bbr.state = bbrCruise;
  EXPECT_TRUE(f.core.checkPathReset(t0 + 1s));
  EXPECT_EQ(f.core.rtt.srtt, 30ms);
  EXPECT_EQ(f.core.rtt.rttvar, 15ms);
  EXPECT_EQ(f.core.rtt.minRTT, 0s);
  EXPECT_EQ(f.core.cc.bbr.state, bbrStartup);
  EXPECT_EQ(f.core.cc.hsRTT, 30ms);
  EXPECT_FALSE(f.core.checkPathReset(t0 + 2s));
}

}  // namespace probe_cases
}  // namespace vrx::congestion
