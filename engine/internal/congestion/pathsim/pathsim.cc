/*
 * Drives real udpCore senders and receivers over a simulated path, on a virtual clock that jumps
 * from one event to the next. A sender's wake turns chunks into packets, which pass the loss model
 * and one drop-tail queue shared by the flows, then reach the receiver half an RTT after leaving
 * the link. The receiver's acknowledgements return without queueing, and the cores call back
 * through host to mark chunks acknowledged, requeue lost ones or ask for a wake. One seeded
 * generator supplies the random draws, so adding or reordering a draw changes the runs that
 * follow. Flows are added first, then run() advances the clock, and the measurements read bins
 * filled on the way.
 */
#include "engine/internal/congestion/pathsim/pathsim.h"

#include <algorithm>
#include <functional>

#include "engine/internal/wire/frame.h"

namespace vrx::congestion::pathsim {

using namespace std::chrono_literals;

namespace {

// Well away from zero, because TimePoint{} stands for "not set" in the fields below.
const TimePoint epoch = TimePoint(1h);
constexpr Duration keeperTick = 100ms;
constexpr Duration drainGrid = 10s;
constexpr Duration drainCap = 2s;
constexpr Duration drainHold = 200ms;
constexpr int64_t drainRecords = 4;

enum class evKind : uint8_t {
  senderWake,
  receiverWake,
  linkDone,
  toReceiver,
  toSender,
  rateChange,
  start,
  tick,
  drainCheck,
  stall,
  resume,
};

// Events at the same time run in the order they were scheduled, by seq; without that tie-break the
// heap's order would be arbitrary. flow and pkt are -1 where they don't apply.
struct event {
  TimePoint at;
  uint64_t seq;
  evKind kind;
  int flow;
  int pkt;
  bool operator>(const event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// A slot in pkts, reused without resetting anything but body, so whoever takes one must set each
// field that its reader uses. chunk is UINT64_MAX for a ping that carries no data.
struct packet {
  int flow = 0;
  uint64_t num = 0;
  int64_t size = 0;
  uint64_t chunk = 0;
  bool ping = false;
  TimePoint enq{};
  std::vector<uint8_t> body;
};

struct bin {
  uint64_t bytes = 0;
};

// Summed waiting time and number of the packets whose transmission began in this bin.
struct qbin {
  int64_t delayNs = 0;
  uint64_t n = 0;
};

}  // namespace

struct pathSim::impl {
  struct endpoint;

  struct host final : lossHost {
    impl* sim = nullptr;
    int flow = 0;
    bool sender = true;
    void itemsAcked(udpRecord& r) override;
    void itemsLost(udpRecord& r) override;
    void wake() override;
    void noteFloor() override;
    bool rttDrain() const override;
    uint64_t drainGen() const override;
    int64_t maxRecord() const override { return simRecord; }
  };

  struct endpoint {
    host h;
    std::unique_ptr<udpCore> core;
    // The heap can't remove an event, so these two say which wake still counts; run() skips a wake
    // event that no longer matches them.
    TimePoint wakeAt{};
    bool wakePending = false;
  };

  // The session's RTT drain: on a 10 s grid shared by every session, a busy
  // flow empties its pipe to a few records, waits until everything sent
  // before is acknowledged and holds it empty for a minimum RTT, so the
  // records sent then measure the path without anyone's queue.
  struct rttDrain {
    bool active = false;
    uint64_t gen = 0;
    TimePoint start{};
    TimePoint floorAt{};
    TimePoint until{};
    // The first record number of the drain: the floor is reached once no live record is older.
    uint64_t from = 0;
    TimePoint next{};
    // When the sender last had data but no room for it; a drain needs this to be recent.
    TimePoint busyAt{};
  };

  struct flowState {
    flowConfig cfg;
    rttDrain drain;
    bool started = false;
    endpoint snd;
    endpoint rcv;
    uint64_t nextChunk = 0;
    // Lost chunks to send again. One may be acknowledged through another copy while it waits, so
    // hasData drops such entries from the front.
    std::deque<uint64_t> resend;
    std::vector<uint8_t> ackedChunk;  // sender's view
    std::vector<uint8_t> gotChunk;    // receiver's view
    uint64_t ackedCount = 0;
    uint64_t gotCount = 0;
    std::vector<bin> bins;
    uint64_t maxMorePackets = 0;
    uint64_t maxMoreEighths = 0;
    uint64_t lastPTOs = 0;
    TimePoint lastPTOAt{};
    std::vector<Duration> ptoGaps;
  };

  pathConfig cfg;
  pcgState rng;
  TimePoint now = epoch;
  uint64_t seq = 0;
  std::priority_queue<event, std::vector<event>, std::greater<event>> q;
  // newPacket may move this vector, so a reference into it holds only until the next call.
  std::vector<packet> pkts;
  std::vector<int> freePkts;
  std::vector<std::unique_ptr<flowState>> flows;
  uint64_t rate = 0;
  std::deque<int> fifo;
  // Bytes in fifo, including the packet being transmitted, which stays at the front until
  // linkDone.
  int64_t queued = 0;
  bool busy = false;
  bool bad = false;
  uint64_t overflow = 0;
  std::vector<qbin> qbins;
  // The receiving host runs again at this time; what reached it meanwhile,
  // in order.
  TimePoint stalledUntil{};
  std::deque<event> held;

  // 53 bits scaled by 2^-53 fit a double exactly, so the result is at least 0 and below 1.
  double uniform() { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

  void schedule(TimePoint at, evKind k, int flow, int pkt = -1) { q.push({at, seq++, k, flow, pkt}); }

  int newPacket() {
    if (!freePkts.empty()) {
      int i = freePkts.back();
      freePkts.pop_back();
      return i;
    }
    pkts.emplace_back();
    return static_cast<int>(pkts.size()) - 1;
  }
  void freePacket(int i) {
    pkts[i].body.clear();
    freePkts.push_back(i);
  }

  size_t binOf(TimePoint t) const { return static_cast<size_t>((t - epoch) / binWidth); }

  // Keeps the earliest wake. With one pending at 50 ms, a request for 70 ms is dropped, while one
  // for 20 ms replaces it and leaves the 50 ms event in the heap as stale.
  void wakeAt(endpoint& e, int flow, bool sender, TimePoint at) {
    if (e.wakePending && e.wakeAt <= at) return;
    e.wakePending = true;
    e.wakeAt = at;
    schedule(at, sender ? evKind::senderWake : evKind::receiverWake, flow);
  }

  Duration randomUpTo(Duration d) { return Duration(static_cast<int64_t>(uniform() * static_cast<double>(d.count()))); }

  // The gap to the next stall is uniform up to twice stallEvery, so it averages stallEvery. A
  // stall that begins during another can extend it but not cut it short.
  void stall() {
    stalledUntil = std::max(stalledUntil, now + randomUpTo(cfg.stallFor));
    schedule(now + randomUpTo(2 * cfg.stallEvery), evKind::stall, -1);
  }

  // Whether the receiving host is stalled; the event then waits, in order,
  // until it runs again.
  bool putOff(const event& e) {
    // Once the stall's time is up, events of the same instant still queue behind those held, until
    // resume has emptied the list; otherwise they would overtake them.
    if (now >= stalledUntil && held.empty()) return false;
    if (held.empty()) schedule(stalledUntil, evKind::resume, -1);
    held.push_back(e);
    return true;
  }

  void resume() {
    // The stall was extended after this event was scheduled, so wait for its new end.
    if (now < stalledUntil) {
      schedule(stalledUntil, evKind::resume, -1);
      return;
    }
    std::deque<event> ready;
    // Emptying held first lets putOff pass new events straight through again.
    ready.swap(held);
    for (const event& e : ready) {
      if (e.kind == evKind::toReceiver) {
        toReceiver(e.flow, e.pkt);
      } else if (flows[e.flow]->rcv.wakePending) {
        receiverWake(e.flow);
      }
    }
  }

  bool silent() const {
    return cfg.silentUntil > 0s && now >= epoch + cfg.silentFrom && now < epoch + cfg.silentUntil;
  }

  // The forward direction: loss, then the drop-tail queue. The queue holds
  // what waits: the record on the wire has left it, as it leaves a
  // router's queue for the interface, so a queue of one record can take one
  // while another is being sent.
  void enqueue(int i) {
    packet& p = pkts[i];
    bool drop = silent();
    if (cfg.burstEnter > 0) {
      if (bad) {
        if (uniform() < cfg.burstLeave) bad = false;
      } else if (uniform() < cfg.burstEnter) {
        bad = true;
      }
      if (bad && uniform() < cfg.burstLoss) drop = true;
    }
    if (cfg.loss > 0 && uniform() < cfg.loss) drop = true;
    // With a queue of 1418 bytes and one such packet on the wire, waiting is 0 and a second fits;
    // a third finds 1418 waiting and is dropped.
    int64_t waiting = busy ? queued - pkts[fifo.front()].size : 0;
    bool full = waiting + p.size > cfg.queue;
    // Drops by the loss model are not counted as overflow, even when the queue was full as well.
    if (!drop && full) overflow++;
    if (drop || full) {
      freePacket(i);
      return;
    }
    p.enq = now;
    queued += p.size;
    fifo.push_back(i);
    if (!busy) serve();
  }

  void serve() {
    busy = true;
    packet& p = pkts[fifo.front()];
    size_t b = binOf(now);
    if (qbins.size() <= b) qbins.resize(b + 1);
    qbins[b].delayNs += (now - p.enq).count();
    qbins[b].n++;
    // Rounded up to whole nanoseconds: 1418 bytes at 3,000,000 bytes per second take 472,667 ns.
    // The rate must not be zero. A rate change applies from the next packet, as the one on the
    // wire already has its end scheduled.
    auto ns = (static_cast<uint64_t>(p.size) * 1000000000 + rate - 1) / rate;
    schedule(now + Duration(static_cast<int64_t>(ns)), evKind::linkDone, p.flow);
  }

  void linkDone() {
    int i = fifo.front();
    fifo.pop_front();
    queued -= pkts[i].size;
    Duration d = cfg.rtt / 2;
    // The link is free at once, so packets behind this one can overtake it during the extra delay.
    if (cfg.reorder > 0 && uniform() < cfg.reorder) d += cfg.reorderDelay;
    schedule(now + d, evKind::toReceiver, pkts[i].flow, i);
    if (fifo.empty()) {
      busy = false;
    } else {
      serve();
    }
  }

  // Also prunes the front of resend, so takeChunk relies on this having just returned true. A flow
  // configured with 0 chunks never runs out.
  bool hasData(flowState& f) {
    while (!f.resend.empty() && f.ackedChunk[f.resend.front()]) f.resend.pop_front();
    return !f.resend.empty() || f.cfg.chunks == 0 || f.nextChunk < f.cfg.chunks;
  }

  uint64_t takeChunk(flowState& f) {
    if (!f.resend.empty()) {
      uint64_t c = f.resend.front();
      f.resend.pop_front();
      return c;
    }
    uint64_t c = f.nextChunk++;
    // Both views grow together, 1024 entries at a time, because the callbacks and toReceiver index
    // them without a bounds check.
    if (f.ackedChunk.size() <= c) {
      f.ackedChunk.resize(c + 1024);
      f.gotChunk.resize(c + 1024);
    }
    return c;
  }

  void senderWake(int fi) {
    flowState& f = *flows[fi];
    // Cleared before the core runs, so that a wake requested from its callbacks is scheduled and
    // not taken as already pending.
    f.snd.wakePending = false;
    udpCore& c = *f.snd.core;
    Duration t = c.timers(now);
    if (c.count.PTOs != f.lastPTOs) {
      // The first timeout has no predecessor and yields no gap. Several counted since the last
      // wake are recorded as one.
      if (f.lastPTOAt != TimePoint{}) f.ptoGaps.push_back(now - f.lastPTOAt);
      f.lastPTOAt = now;
      f.lastPTOs = c.count.PTOs;
    }
    f.maxMorePackets = std::max(f.maxMorePackets, c.th.morePackets);
    f.maxMoreEighths = std::max(f.maxMoreEighths, c.th.moreEighths);
    // A wanted ping goes out past the window, the drain's limit and the pacer, but not past
    // maxTracked. It carries a chunk if there is one.
    while (hasData(f) || c.flight.pingWanted) {
      bool ping = c.flight.pingWanted;
      if (!ping && !c.hasRoom()) {
        f.drain.busyAt = now;
        break;
      }
      // No wake is set for this stop; runDrain wakes the sender when the drain ends.
      if (!ping && f.drain.active && c.flight.inFlight >= drainRecords * simRecord) break;
      readiness g = c.gate(now);
      if (!g.ok && !ping) {
        wakeAt(f.snd, fi, true, now + g.wait + (cfg.senderLate > 0s ? randomUpTo(cfg.senderLate) : 0s));
        break;
      }
      if (c.outstandingCount() >= maxTracked) break;
      int i = newPacket();
      packet& p = pkts[i];
      p.flow = fi;
      p.num = c.takeNum();
      p.size = simRecord + recordOverhead;
      p.ping = ping;
      p.chunk = hasData(f) ? takeChunk(f) : UINT64_MAX;
      udpRecord* r = c.newRecord();
      r->num = p.num;
      r->size = p.size;
      r->user = p.chunk;
      c.track(r, now);
      c.flight.pingWanted = false;
      // The record is tracked before the path may drop it. Nothing reports the drop to the sender,
      // which has to find out from acknowledgements or its timers.
      enqueue(i);
    }
    // What was just sent arms the probe timeout; the session reads the
    // timers before every record. Read before the sends alone, a burst sent
    // from an empty pipe and lost whole would leave the flow with no timer.
    t = c.timers(now);
    // If the pacer set a wake above, wakeAt keeps whichever of the two comes first.
    if (t > 0s) wakeAt(f.snd, fi, true, now + t);
  }

  void receiverWake(int fi) {
    flowState& f = *flows[fi];
    f.rcv.wakePending = false;
    udpCore& c = *f.rcv.core;
    ackPlan plan = c.ackPlanFor(0s, now);
    if (plan.due) {
      int i = newPacket();
      packet& p = pkts[i];
      p.flow = fi;
      p.num = c.takeNum();
      wire::Buf b(p.body);
      c.appendAckRanges(b, simRecord, now);
      p.size = static_cast<int64_t>(p.body.size()) + recordOverhead;
      c.stamp(p.num, p.size, now);
      // Acknowledgements return over an uncongested path.
      if (silent()) {
        // The acknowledgement is lost after its number was taken and stamped, as on a real path.
        freePacket(i);
      } else {
        schedule(now + cfg.rtt / 2, evKind::toSender, fi, i);
      }
    } else if (plan.wait > 0s) {
      wakeAt(f.rcv, fi, false, now + plan.wait);
    }
  }

  void toReceiver(int fi, int i) {
    flowState& f = *flows[fi];
    packet& p = pkts[i];
    udpCore& c = *f.rcv.core;
    if (c.receive(p.num, now)) {
      // A resent chunk can arrive twice under different record numbers; counting the first arrival
      // alone keeps goodput to distinct data.
      if (p.chunk != UINT64_MAX && !f.gotChunk[p.chunk]) {
        f.gotChunk[p.chunk] = 1;
        f.gotCount++;
        size_t b = binOf(now);
        if (f.bins.size() <= b) f.bins.resize(b + 1);
        f.bins[b].bytes += static_cast<uint64_t>(simRecord);
      }
      c.applied(p.num, true, p.ping, now);
    }
    freePacket(i);
  }

  void toSender(int fi, int i) {
    flowState& f = *flows[fi];
    packet& p = pkts[i];
    udpCore& c = *f.snd.core;
    if (c.receive(p.num, now)) {
      auto fr = wire::ParseFrame(p.body, wire::FromNode);
      if (fr && fr->Value.Type == wire::FrameAckRanges) {
        // Sender and receiver are both simulated here, so a refused acknowledgement is a fault and
        // ends the run.
        if (c.onAckRanges(fr->Value, now) == ackVerdict::bad) throw std::logic_error("pathsim: bad acknowledgement");
      }
      c.applied(p.num, false, false, now);
    }
    freePacket(i);
  }

  // Reached from the core's callback and from runDrain; floorAt makes the first success count and
  // later calls do nothing.
  void noteFloor(int fi) {
    rttDrain& d = flows[fi]->drain;
    if (!d.active || d.floorAt != TimePoint{}) return;
    const udpCore& c = *flows[fi]->snd.core;
    if (c.live.head && c.live.head->num < d.from) return;
    d.floorAt = now;
    // With the floor reached 120 ms into the drain and a minimum RTT of 50 ms, the 200 ms hold
    // applies and the drain ends at 320 ms. The cap of 2 s from the start holds in any case.
    d.until = std::min(now + std::max<Duration>(c.rtt.minRTT, drainHold), d.start + drainCap);
    schedule(d.until, evKind::drainCheck, fi);
  }

  // Called on each tick and at the times scheduled for a drain's end, it either finishes the
  // active drain or decides whether to start one.
  void runDrain(int fi) {
    flowState& f = *flows[fi];
    rttDrain& d = f.drain;
    if (d.active) {
      noteFloor(fi);
      if (now - d.start >= drainCap || (d.floorAt != TimePoint{} && now >= d.until)) {
        d.active = false;
        wakeAt(f.snd, fi, true, now);
      }
      return;
    }
    // The next grid point strictly after now: 12.3 s gives 20 s, and exactly 20 s gives 30 s.
    auto grid = [&] { return epoch + ((now - epoch) / drainGrid + 1) * drainGrid; };
    if (d.next == TimePoint{}) d.next = grid();
    if (now < d.next) return;
    // Moves on before the conditions are checked, so a flow that doesn't qualify now waits for the
    // next grid point.
    d.next = grid();
    if (d.busyAt == TimePoint{} || now - d.busyAt >= 1s || !f.snd.core->flight.acked) return;
    d.active = true;
    d.start = now;
    d.floorAt = d.until = {};
    d.gen++;
    d.from = f.snd.core->nextNum();
    schedule(d.start + drainCap, evKind::drainCheck, fi);
  }

  void startFlow(int fi) {
    flowState& f = *flows[fi];
    f.started = true;
    f.snd.core->init(cfg.rtt, rng.next(), now);
    f.rcv.core->init(cfg.rtt, rng.next(), now);
    wakeAt(f.snd, fi, true, now);
  }
};

void pathSim::impl::host::itemsAcked(udpRecord& r) {
  if (r.user == UINT64_MAX) return;
  flowState& f = *sim->flows[flow];
  // Copies of one chunk can be acknowledged separately; the first counts.
  if (!f.ackedChunk[r.user]) {
    f.ackedChunk[r.user] = 1;
    f.ackedCount++;
  }
}

void pathSim::impl::host::itemsLost(udpRecord& r) {
  if (r.user == UINT64_MAX) return;
  flowState& f = *sim->flows[flow];
  if (!f.ackedChunk[r.user]) f.resend.push_back(r.user);
  sim->wakeAt(sender ? f.snd : f.rcv, flow, sender, sim->now);
}

void pathSim::impl::host::wake() {
  flowState& f = *sim->flows[flow];
  sim->wakeAt(sender ? f.snd : f.rcv, flow, sender, sim->now);
}

void pathSim::impl::host::noteFloor() {
  if (sender) sim->noteFloor(flow);
}

bool pathSim::impl::host::rttDrain() const { return sender && sim->flows[flow]->drain.active; }

// 0 until the floor is reached. gen is raised before a drain starts, so a real generation is at
// least 1.
uint64_t pathSim::impl::host::drainGen() const {
  const auto& d = sim->flows[flow]->drain;
  return sender && d.active && d.floorAt != TimePoint{} ? d.gen : 0;
}

pathSim::pathSim(const pathConfig& cfg, uint64_t seed) : p_(std::make_unique<impl>()) {
  p_->cfg = cfg;
  p_->rng.seed(seed);
  p_->rate = cfg.rate;
  if (cfg.changeAt > 0s) p_->schedule(epoch + cfg.changeAt, evKind::rateChange, -1);
  if (cfg.stallEvery > 0s && cfg.stallFor > 0s) p_->schedule(epoch + cfg.stallEvery, evKind::stall, -1);
  // The tick schedules its successor, so the heap doesn't run dry and run() stops by time.
  p_->schedule(epoch + keeperTick, evKind::tick, -1);
}

pathSim::~pathSim() = default;

int pathSim::addFlow(const flowConfig& fc) {
  auto f = std::make_unique<impl::flowState>();
  int fi = static_cast<int>(p_->flows.size());
  f->cfg = fc;
  // Each core calls back into the host stored beside it, so a flowState must not move; that is why
  // flows holds pointers.
  for (auto* e : {&f->snd, &f->rcv}) {
    e->h.sim = p_.get();
    e->h.flow = fi;
    e->h.sender = e == &f->snd;
    e->core = std::make_unique<udpCore>(e->h, epoch);
  }
  p_->flows.push_back(std::move(f));
  p_->schedule(epoch + fc.start, evKind::start, fi);
  return fi;
}

// until counts from the epoch, not from the last call: run(5s) and then run(8s) simulates three
// more seconds. Events exactly at the end are included.
void pathSim::run(Duration until) {
  impl& s = *p_;
  TimePoint end = epoch + until;
  while (!s.q.empty() && s.q.top().at <= end) {
    event e = s.q.top();
    s.q.pop();
    s.now = e.at;
    switch (e.kind) {
      case evKind::senderWake:
        if (s.flows[e.flow]->snd.wakePending && s.flows[e.flow]->snd.wakeAt == e.at) s.senderWake(e.flow);
        break;
      case evKind::receiverWake:
        // putOff comes last, since it stores the event: a stale wake must not be held.
        if (s.flows[e.flow]->rcv.wakePending && s.flows[e.flow]->rcv.wakeAt == e.at && !s.putOff(e)) s.receiverWake(e.flow);
        break;
      case evKind::linkDone: s.linkDone(); break;
      case evKind::toReceiver:
        if (!s.putOff(e)) s.toReceiver(e.flow, e.pkt);
        break;
      case evKind::stall: s.stall(); break;
      case evKind::resume: s.resume(); break;
      case evKind::toSender: s.toSender(e.flow, e.pkt); break;
      case evKind::rateChange: s.rate = s.cfg.changeRate; break;
      case evKind::start: s.startFlow(e.flow); break;
      case evKind::drainCheck: s.runDrain(e.flow); break;
      case evKind::tick:
        // The session keeper's tick.
        for (size_t i = 0; i < s.flows.size(); i++) {
          if (!s.flows[i]->started) continue;
          s.flows[i]->snd.core->check(s.now);
          s.runDrain(static_cast<int>(i));
        }
        s.schedule(s.now + keeperTick, evKind::tick, -1);
        break;
    }
  }
  s.now = end;
}

// Chunk bytes per second, from whole bins. The bin starting at to is left out while the divisor is
// the exact span, so both times should be multiples of binWidth. Time not yet simulated counts as
// zero bytes.
double pathSim::goodput(int flow, Duration from, Duration to) const {
  const auto& bins = p_->flows[flow]->bins;
  size_t a = static_cast<size_t>(from / binWidth), b = static_cast<size_t>(to / binWidth);
  uint64_t sum = 0;
  for (size_t i = a; i < b && i < bins.size(); i++) sum += bins[i].bytes;
  return static_cast<double>(sum) / std::chrono::duration<double>(to - from).count();
}

// Averaged over packets, not over bins, and 0 if none began transmission in the span.
Duration pathSim::queueDelay(Duration from, Duration to) const {
  size_t a = static_cast<size_t>(from / binWidth), b = static_cast<size_t>(to / binWidth);
  int64_t sum = 0;
  uint64_t n = 0;
  for (size_t i = a; i < b && i < p_->qbins.size(); i++) {
    sum += p_->qbins[i].delayNs;
    n += p_->qbins[i].n;
  }
  return n == 0 ? 0s : Duration(sum / static_cast<int64_t>(n));
}

// Slides a window forward one bin at a time and returns the end of the first one that meets both
// limits, relative to from. The result is therefore at least window, or -1 s if none ends within
// 60 s. With a rate of 1,000,000 and a share of 0.1, goodput must lie between 900,000 and
// 1,100,000.
Duration pathSim::settledAt(int flow, Duration from, uint64_t rate, double share, Duration maxDelay,
                            Duration window) const {
  for (Duration t = from + window; t <= from + 60s; t += binWidth) {
    double g = goodput(flow, t - window, t);
    if (std::abs(g - static_cast<double>(rate)) <= share * static_cast<double>(rate) &&
        queueDelay(t - window, t) < maxDelay)
      return t - from;
  }
  return -1s;
}

uint64_t pathSim::overflow() const { return p_->overflow; }

const udpCore& pathSim::sender(int flow) const { return *p_->flows[flow]->snd.core; }

pathSim::flowReport pathSim::report(int flow) const {
  const auto& f = *p_->flows[flow];
  flowReport r;
  r.chunks = f.gotCount;
  // Needs both views: the last chunks arrive before their acknowledgements are back. An endless
  // flow is never complete.
  r.complete = f.cfg.chunks != 0 && f.gotCount == f.cfg.chunks && f.ackedCount == f.cfg.chunks;
  r.counters = f.snd.core->count;
  r.maxMorePackets = f.maxMorePackets;
  r.maxMoreEighths = f.maxMoreEighths;
  r.ptoGaps = f.ptoGaps;
  return r;
}

}  // namespace vrx::congestion::pathsim
