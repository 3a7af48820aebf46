/*
 * Follows sent records from track until they are acknowledged, declared lost or handed back, and
 * turns the outcome into RTT samples, delivery rates and input for the congestion model. One deque
 * holds the tracked records in number order; intrusive lists split the same records into live,
 * probes and lost, and a second array keeps the lost ones sorted by number. onAckRanges settles
 * records, samples the RTT, detects losses with it, feeds the model and only then recycles, while
 * timers acts on elapsed time. Records must be tracked in ascending number order, since the
 * searches bisect the deque.
 */
#include "engine/internal/congestion/loss.h"

#include <algorithm>

namespace vrx::congestion {

using namespace std::chrono_literals;

void recList::pushBack(udpRecord* r) {
  r->list = this;
  r->prev = tail;
  r->next = nullptr;
  if (tail) {
    tail->next = r;
  } else {
    head = r;
  }
  tail = r;
  n++;
}

void recList::remove(udpRecord* r) {
  // A record on another list, or on none, is left alone, so removing twice does no harm to the
  // links or the count.
  if (r->list != this) return;
  if (r->prev) {
    r->prev->next = r->next;
  } else {
    head = r->next;
  }
  if (r->next) {
    r->next->prev = r->prev;
  } else {
    tail = r->prev;
  }
  r->list = nullptr;
  r->prev = r->next = nullptr;
  n--;
}

Duration rttState::base() const {
  if (srtt > 0s) return srtt;
  if (connect > 0s) return connect;
  return defaultSRTT;
}

Duration rttState::var() const { return srtt > 0s ? rttvar : base() / 2; }

void rttState::noteMin(Duration r, uint64_t drainGen, bool clean, TimePoint now) {
  // The first sample of each RTT drain replaces the minimum, even upwards:
  // the pipes were empty when it was sent.
  if (drainGen != 0 && drainGen != minGen) {
    minRTT = r;
    minRTTAt = now;
    minGen = drainGen;
    return;
  }
  // A larger minimum is otherwise only believed from a record sent into an
  // empty ledger, once the old one is stale.
  if (minRTT == 0s || r <= minRTT || (clean && now - minRTTAt > minRTTWindow)) {
    minRTT = r;
    minRTTAt = now;
  }
}

Duration rttState::sample(Duration r, Duration delay, uint64_t drainGen, bool clean, bool datagram, TimePoint now) {
  if (!datagram) {
    noteMin(r, drainGen, clean, now);
  } else if (delay > maxAckDelay) {
    noteMin(r, drainGen, clean, now);
    delay = maxAckDelay;
  } else {
    // The floor of 1 ms, or of r if that is smaller, keeps the minimum above zero, which stands
    // for "not measured". A sample of 5 ms with a delay of 5 ms notes 1 ms.
    noteMin(std::max(r - delay, std::min<Duration>(r, 1ms)), drainGen, clean, now);
  }
  // A delay that would take the sample below the minimum is not believed.
  Duration adj = r - delay >= minRTT ? r - delay : r;
  if (srtt == 0s) {
    srtt = adj;
    rttvar = adj / 2;
    return adj;
  }
  Duration d = srtt > adj ? srtt - adj : adj - srtt;
  // The variance must be updated before srtt, because d is the distance from the old mean. With
  // srtt 100 ms, rttvar 20 ms and adj 140 ms, d is 40 ms, rttvar becomes 25 ms and srtt 105 ms.
  rttvar = (3 * rttvar + d) / 4;
  srtt = (7 * srtt + adj) / 8;
  return adj;
}

uint64_t deliveryRate(uint64_t delivered, TimePoint& firstSentAt, uint64_t sentDelivered, TimePoint sent,
                      TimePoint sentFirst, TimePoint sentDeliveredAt, Duration minRTT, TimePoint now) {
  // Taking the longer span keeps bunched acknowledgements from inflating the rate: 100000 bytes
  // with a send span of 40 ms and an acknowledgement span of 50 ms give 2000000 bytes per second.
  Duration interval = std::max<Duration>(sent - sentFirst, now - sentDeliveredAt);
  firstSentAt = sent;
  if (interval <= 0s || interval < minRTT) return 0;
  double secs = std::chrono::duration<double>(interval).count();
  return truncCount(static_cast<double>(delivered - sentDelivered) / secs);
}

udpCore::udpCore(lossHost& host, TimePoint start, flightState& f, rttState& r)
    : flight(f), rtt(r), host_(host), start_(start) {}

udpCore::udpCore(lossHost& host, TimePoint start)
    : own_(std::make_unique<std::pair<flightState, rttState>>()),
      flight(own_->first),
      rtt(own_->second),
      host_(host),
      start_(start) {}

void udpCore::init(Duration connect, uint64_t seed, TimePoint now) {
  rtt.connect = connect;
  maxSeen = host_.maxRecord();
  cc.init(connect, maxSeen + recordOverhead, seed, now);
}

bool udpCore::receive(uint64_t num, TimePoint now) {
  if (acks.receive(num, now)) return true;
  count.Duplicates++;
  return false;
}

bool udpCore::applied(uint64_t num, bool eliciting, bool ping, TimePoint now) {
  bool w = acks.applied(num, eliciting, ping, now);
  if (w) host_.wake();
  return w;
}

ackPlan udpCore::ackPlanFor(Duration fallbackRTT, TimePoint now) const {
  Duration r = rtt.srtt > 0s ? rtt.srtt : rtt.connect > 0s ? rtt.connect : fallbackRTT > 0s ? fallbackRTT : defaultSRTT;
  return acks.plan(r, now);
}

void udpCore::appendAckRanges(wire::Buf& b, int64_t limit, TimePoint now) {
  if (acks.report(b, limit, flight.nextNum, now)) count.AckRangesSent++;
}

bool udpCore::ackRangesFrame(wire::Buf& b, int64_t limit, TimePoint now) {
  if (!acks.encode(b, limit, now)) return false;
  count.AckRangesSent++;
  return true;
}

// pool_ owns the records for the life of the core and spare_ only lends them out again, so raw
// pointers in the lists and queues never dangle, though a recycled record takes on a new number.
udpRecord* udpCore::newRecord() {
  if (!spare_.empty()) {
    udpRecord* r = spare_.back();
    spare_.pop_back();
    return r;
  }
  pool_.push_back(std::make_unique<udpRecord>());
  return pool_.back().get();
}

lossSlot& udpCore::slotAt(TimePoint now) {
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
  lossSlot& s = slots_[static_cast<size_t>(sec % lossSlots)];
  // A slot still holding an older second is zeroed before use: second 23 falls into slot 3 and
  // wipes what second 13 left there.
  if (s.sec != sec) s = {sec, 0, 0};
  return s;
}

void udpCore::track(udpRecord* r, TimePoint now) {
  r->sent = now;
  r->resent = false;
  bool empty = outstanding_.empty();
  // With nothing outstanding, the rate spans start afresh here; otherwise the idle time before
  // this record would count as sending time and lower the next rate sample.
  if (empty) {
    flight.firstSentAt = flight.deliveredAt = now;
    if (flight.stallAt == TimePoint{}) flight.stallAt = now;
  }
  r->delivered = flight.delivered;
  r->deliveredAt = flight.deliveredAt;
  r->firstSentAt = flight.firstSentAt;
  r->clean = empty;
  r->drainGen = host_.drainGen();
  outstanding_.push_back(r);
  // Probes stop here: they take no part in the in-flight counts, the loss share, the pacer or the
  // model, and they do not push back the probe timeout.
  if (r->probe) {
    probes.pushBack(r);
    return;
  }
  live.pushBack(r);
  flight.inFlight += r->size;
  flight.dgramInFlight += r->dgram;
  flight.bulkInFlight += r->bulk;
  if (flight.appLimitedUntil != 0) r->appLimited = true;
  if (host_.rttDrain() || cc.capHolds()) r->appLimited = true;
  // Read after the record's own size was added, so the mark includes the record itself.
  r->txInFlight = static_cast<uint64_t>(flight.inFlight);
  r->lostBefore = congestionLost;
  lastSend = now;
  slotAt(now).sent++;
  int64_t mss = host_.maxRecord() + recordOverhead;
  cc.bbr.mss = mss > 0 ? static_cast<uint64_t>(mss) : 1;
  cc.bbr.onSend(static_cast<uint64_t>(r->size), static_cast<uint64_t>(flight.inFlight), flight.delivered, r->appLimited, now);
  cc.pace.spend(r->size, now);
}

void udpCore::stamp(uint64_t num, int64_t size, TimePoint now) {
  // The log is a ring, so number 300 overwrites number 44. Readers must compare the stored number
  // before they use an entry.
  sentLog_[num % sentLogSize] = {num, now, size};
}

std::deque<udpRecord*>::iterator udpCore::atOrAbove(uint64_t num) {
  return std::lower_bound(outstanding_.begin(), outstanding_.end(), num,
                          [](const udpRecord* r, uint64_t n) { return r->num < n; });
}

bool udpCore::covered(uint64_t num) const {
  // ranges_ is highest first: find the first range whose low is at most num.
  int lo = 0, hi = nRanges_;
  // With ranges 20-25 and 10-15, number 12 ends at index 1 and is covered because 15 >= 12; number
  // 17 ends there too but is not covered.
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (ranges_[mid].Lo > num) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < nRanges_ && ranges_[lo].Hi >= num;
}

ackVerdict udpCore::onAckRanges(const wire::Frame& f, TimePoint now) {
  // A number that was never handed out cannot have arrived; the frame is turned down before it
  // changes any state.
  if (f.Largest >= flight.nextNum) return ackVerdict::bad;
  flight.heardAt = now;
  count.AckRangesRecv++;
  nRanges_ = 0;
  auto it = f.AckRanges();
  while (nRanges_ < maxAckRanges) {
    auto r = it.Next();
    if (!r) break;
    ranges_[nRanges_++] = *r;
  }

  ackRun run;
  run.prev = flight.largestAcked;
  run.had = flight.acked;
  run.largest = run.had ? std::max(f.Largest, run.prev) : f.Largest;

  if (run.had) {
    // Numbers up to the previous largest are settled through the lists, which hold only what is
    // still open, instead of by walking the whole deque. Higher numbers are looked up in the deque
    // below.
    lateAcks(run, now);
    ackBelow(live, run, now);
    ackBelow(probes, run, now);
  }
  for (int i = 0; i < nRanges_; i++) {
    uint64_t lo = ranges_[i].Lo, hi = ranges_[i].Hi;
    if (run.had) {
      // Ranges come highest first, so the first one wholly at or below the old largest ends the
      // loop. One that straddles it is clipped: with prev 10, range 8-14 is walked from 11.
      if (hi <= run.prev) break;
      lo = std::max(lo, run.prev + 1);
    }
    auto pos = atOrAbove(lo);
    // ackRecord never removes from outstanding, so the walk is stable.
    for (; pos != outstanding_.end() && (*pos)->num <= hi; ++pos) ackRecord(*pos, run, now);
  }

  bool rose = !run.had || run.prev < f.Largest;
  Duration measured{0};
  udpRecord* top = nullptr;
  {
    // The record is still found though it has just been resolved, because nothing is recycled
    // until popResolved runs further down.
    auto pos = atOrAbove(f.Largest);
    if (pos != outstanding_.end() && (*pos)->num == f.Largest) top = *pos;
  }
  if (rose) {
    flight.largestAcked = f.Largest;
    flight.acked = true;
    flight.lastAckAt = now;
    flight.probing = false;
    // No tracked record has this number, as with a record that was only stamped. It still counts
    // as progress, so it moves top and can restart the stall clock.
    if (!top) {
      run.top = std::max(run.top, f.Largest);
      run.advanced = true;
    }
  }

  if (rose && run.any) {
    TimePoint sentAt{};
    if (top) {
      // A probe at the top leaves sentAt unset, so it yields no RTT sample.
      if (!top->probe) sentAt = top->sent;
    } else {
      const sentStamp& s = sentLog_[f.Largest % sentLogSize];
      // An unused entry also has number 0, but its time is unset and the check below then skips
      // the sample.
      if (s.num == f.Largest) sentAt = s.at;
    }
    if (sentAt != TimePoint{}) {
      Duration r = now - sentAt;
      // Clamped while still unsigned, so that a huge reported delay cannot turn negative in the
      // signed duration.
      Duration delay = std::chrono::microseconds(std::min(f.Delay, maxDelayMicro));
      measured = rtt.sample(r, delay, run.newest->drainGen, run.newest->clean, true, now);
      latest = r;
      host_.rttSampled(r, now);
    }
  }

  // Runs after the RTT sample, so the time threshold already reflects this acknowledgement.
  if (rose || run.any) detectLosses(now);

  lateProbeAcks(now);
  // Held back until here, so the prober hears of the losses this frame revealed before it hears of
  // the ordinary records it acknowledged.
  reportAcked(now);
  if (rose && !top && probe.prober) {
    const sentStamp& s = sentLog_[f.Largest % sentLogSize];
    if (s.num == f.Largest && s.at != TimePoint{}) probe.prober->Resolved(s.num, static_cast<int>(s.size - recordOverhead), true, now);
  }

  if (run.newest) {
    // Needs the delivered total with the whole frame counted in, hence after all records are
    // settled.
    uint64_t rate = rateSample(run.newest, now);
    ptoCount = 0;
    cc.bbr.minRTT = std::max(rtt.minRTT, Duration(0));
    bbrAck a;
    a.now = now;
    a.delivered = flight.delivered;
    a.sentDelivered = run.newest->delivered;
    a.rate = rate;
    a.appLimited = run.newest->appLimited;
    a.acked = run.bytes;
    a.inFlight = static_cast<uint64_t>(std::max<int64_t>(flight.inFlight, 0));
    a.txInFlight = run.newest->txInFlight;
    a.lost = lostSince(*run.newest);
    a.rtt = measured;
    cc.bbr.onAck(a);
  }
  if (flight.appLimitedUntil != 0 && flight.appLimitedUntil < flight.delivered) flight.appLimitedUntil = 0;
  // Clears and reuses records, run.newest and top possibly among them, so it must stay behind the
  // last read of either.
  popResolved();

  if (run.any || run.advanced) {
    if (live.empty()) {
      flight.stallAt = {};
    } else if (run.advanced) {
      // Only an advance restarts the stall clock. Late acknowledgements of old records leave it
      // running while anything is live.
      flight.stallAt = now;
    }
  }
  if (run.advanced) host_.progressed(run.top);
  host_.noteFloor();
  host_.wake();
  return ackVerdict::ok;
}

uint64_t udpCore::rateSample(udpRecord* r, TimePoint now) {
  uint64_t v = deliveryRate(flight.delivered, flight.firstSentAt, r->delivered, r->sent, r->firstSentAt,
                            r->deliveredAt, rtt.minRTT, now);
  host_.rateSampled(v, *r, now);
  return v;
}

void udpCore::ackBelow(recList& l, ackRun& run, TimePoint now) {
  udpRecord* r = l.head;
  while (r && r->num <= run.prev) {
    // Saved first, because ackRecord unlinks r and resets its next pointer.
    udpRecord* next = r->next;
    if (covered(r->num)) ackRecord(r, run, now);
    r = next;
  }
}

void udpCore::ackRecord(udpRecord* r, ackRun& run, TimePoint now) {
  if (r->lost) {
    // A record declared lost may still sit above the old largest, for instance after a refusal,
    // and then the deque walk meets it here. Lost probes are on no list and are left to
    // lateProbeAcks.
    if (r->list == &lost) {
      dropLost(r);
      lateAck(r, run, now);
    }
    return;
  }
  if (r->resolved) return;
  if (r->list) r->list->remove(r);
  r->resolved = true;
  if (r->probe) {
    if (probe.prober) probe.prober->ProbeDone(r->token, true, now);
    return;
  }
  // A lost record already left these counts in declareLost, which is why the late path above never
  // reaches this subtraction.
  flight.inFlight -= r->size;
  flight.dgramInFlight -= r->dgram;
  flight.bulkInFlight -= r->bulk;
  deliver(r, run, now);
  if (probe.prober && r->eliciting) ackedNow_.push_back({r->num, r->size});
}

void udpCore::deliver(udpRecord* r, ackRun& run, TimePoint now) {
  flight.delivered += static_cast<uint64_t>(r->size);
  flight.deliveredAt = now;
  flight.lastAckedSent = std::max(flight.lastAckedSent, r->sent);
  host_.itemsAcked(*r);
  run.bytes += static_cast<uint64_t>(r->size);
  run.any = true;
  if (!run.newest || r->num > run.newest->num) run.newest = r;
  if (!(run.had && r->num <= run.prev)) {
    run.advanced = true;
    run.top = std::max(run.top, r->num);
  }
}

void udpCore::lateAcks(ackRun& run, TimePoint now) {
  for (int i = 0; i < nRanges_; i++) {
    if (ranges_[i].Lo > run.prev) continue;
    uint64_t hi = std::min(ranges_[i].Hi, run.prev);
    size_t from = lostFrom(ranges_[i].Lo);
    // from and to bound a half-open index range. Inside the loop records leave only the list, so
    // the indexes hold until one cutLost removes the whole run.
    size_t to = lostFrom(hi + 1);
    if (from >= to) continue;
    for (size_t k = to; k > from; k--) {
      udpRecord* r = lostq_[lostStart_ + k - 1];
      lost.remove(r);
      lateAck(r, run, now);
    }
    cutLost(from, to);
  }
}

void udpCore::lateAck(udpRecord* r, ackRun& run, TimePoint now) {
  r->lost = false;
  th.lastSpurious = now;
  if (r->byPacket) {
    uint64_t far = run.largest > r->num ? run.largest - r->num : 0;
    uint64_t distance = std::min<uint64_t>(far, lossPacketsMax - 1);
    // Widens the threshold to one more than the gap seen: record 10 arriving when 15 is the
    // largest has a gap of 5, so morePackets becomes 3 and the threshold 6. The condition implies
    // a distance of at least 3, so the subtraction cannot wrap.
    if (lossPackets + th.morePackets < distance + 1) th.morePackets = distance - 2;
    // No packet threshold would have waited for it: at high rates a few
    // milliseconds of reordering are dozens of records.
    if (far >= lossPacketsMax) th.byTimeOnly = true;
  } else {
    // Each such arrival adds an eighth to the time threshold, from 9/8 up to 16/8 of the RTT.
    th.moreEighths = std::min<uint64_t>(th.moreEighths + 1, lossEighthsMax - lossEighths);
  }
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(r->lostAt - start_).count();
  lossSlot& s = slots_[static_cast<size_t>(sec % lossSlots)];
  // The loss is taken from the second in which it was declared, unless that slot has since been
  // reused for a later one.
  if (s.sec == sec && s.lost > 0) s.lost--;
  count.Spurious++;
  // What arrived was no loss: the loss share of the records in flight
  // around it must not count it.
  if (r->counted) {
    r->counted = false;
    congestionLost -= std::min(congestionLost, static_cast<uint64_t>(r->size));
  }
  cc.bbr.onSpurious(now);
  int64_t back = r->dgrams;
  // Only the piece that charged the datagram gives it back. Resetting lostFrag lets another lost
  // piece of the same datagram charge it again.
  if (r->fragLost) {
    r->fragLost = false;
    back++;
    if (flight.lostFrag == r->frag) flight.lostFrag = 0;
  }
  if (back) host_.datagramsLost(-back);
  deliver(r, run, now);
  if (probe.prober && r->eliciting) ackedNow_.push_back({r->num, r->size});
}

uint64_t udpCore::lostSince(const udpRecord& r) const {
  // A loss taken back after r was sent can leave the total below r's mark.
  return congestionLost > r.lostBefore ? congestionLost - r.lostBefore : 0;
}

void udpCore::arm(TimePoint t) {
  if (lossAt == TimePoint{} || t < lossAt) lossAt = t;
}

bool udpCore::detectLosses(TimePoint now) {
  // The timer is rebuilt from nothing on every call; records still waiting arm it again below.
  lossAt = {};
  if (!flight.acked) return false;
  uint64_t packets = lossPackets + th.morePackets;
  // Using the larger of the smoothed and the latest RTT keeps a sudden rise from declaring losses
  // too early. With srtt 80 ms, latest 60 ms and 9 eighths the delay is 90 ms.
  Duration basis = std::max(rtt.srtt > 0s ? rtt.srtt : rtt.connect > 0s ? rtt.connect : defaultSRTT, latest);
  Duration delay = std::max<Duration>(basis * static_cast<int64_t>(lossEighths + th.moreEighths) / 8, lossDelayFloor);
  bool any = false;
  for (recList* l : {&live, &probes}) {
    udpRecord* r = l->head;
    while (r && r->num < flight.largestAcked) {
      udpRecord* next = r->next;
      // With the starting threshold of 3 and 10 as the largest, 7 and below are lost at once,
      // while 8 and 9 wait for the time threshold.
      bool byPacket = !th.byTimeOnly && flight.largestAcked - r->num >= packets;
      if (!byPacket && now - r->sent < delay) {
        arm(r->sent + delay);
        // Later records on the list have a smaller gap and were sent no earlier, so none of them
        // can be due before this one.
        break;
      }
      if (!r->probe) any = true;
      declareLost(r, byPacket, true, now);
      r = next;
    }
  }
  return any;
}

// detected is true only when a threshold declared the loss. Refused or oversized records pass
// false, so they are handed back without being charged to the model or reported to the prober as
// lost.
void udpCore::declareLost(udpRecord* r, bool byPacket, bool detected, TimePoint now) {
  if (r->list) r->list->remove(r);
  // Although resolved, an ordinary record moves to the lost list, and that membership keeps
  // popResolved from recycling it while a late acknowledgement may still come.
  r->resolved = true;
  r->lost = true;
  r->lostAt = now;
  r->byPacket = byPacket;
  if (r->probe) {
    probeLost(r, detected, now);
    return;
  }
  flight.inFlight -= r->size;
  flight.dgramInFlight -= r->dgram;
  flight.bulkInFlight -= r->bulk;
  keepLost(r);
  count.Lost++;
  int64_t dl = r->dgrams;
  if (r->frag != 0 && r->frag != flight.lostFrag) {
    flight.lostFrag = r->frag;
    r->fragLost = true;
    dl++;
  }
  if (dl) host_.datagramsLost(dl);
  slotAt(now).lost++;
  if (detected) {
    congestionLost += static_cast<uint64_t>(r->size);
    r->counted = true;
    bbrLoss l;
    l.now = now;
    l.num = r->num;
    l.size = static_cast<uint64_t>(r->size);
    l.txInFlight = r->txInFlight;
    // A loss taken back can leave the total below the record's mark: with a mark of 3000 and a
    // total of 2200 including these 1200 bytes, lostSince gives 0 and the record's own size is
    // used.
    l.lostSince = std::max(lostSince(*r), l.size);
    l.inFlight = static_cast<uint64_t>(std::max<int64_t>(flight.inFlight, 0));
    l.appLimited = r->appLimited;
    cc.bbr.onLoss(l);
  }
  // A probe timeout or resendLive may already have handed the content back; the flag keeps it from
  // going out once more for the same record.
  if (!r->resent) {
    r->resent = true;
    host_.itemsLost(*r);
  }
  if (r->drain) host_.drainLost();
  if (detected) recordResolved(r, false, now);
}

void udpCore::keepLost(udpRecord* r) {
  lost.pushBack(r);
  // Reclaims the dead front instead of growing, but only when the entries in use fill at most half
  // the capacity. At capacity 8 and full, a start of 4 shifts the rest down, while a start of 3
  // lets the vector grow.
  if (lostq_.size() == lostq_.capacity() && lostStart_ > 0 && lostq_.capacity() >= 2 * (lostq_.size() - lostStart_)) {
    lostq_.erase(lostq_.begin(), lostq_.begin() + static_cast<std::ptrdiff_t>(lostStart_));
    lostStart_ = 0;
  }
  lostq_.push_back(r);
  // Losses arrive mostly in number order: walk back past larger numbers.
  size_t i = lostq_.size() - 1;
  while (i > lostStart_ && lostq_[i - 1]->num > r->num) {
    lostq_[i] = lostq_[i - 1];
    i--;
  }
  lostq_[i] = r;
}

size_t udpCore::lostFrom(uint64_t num) const {
  // Lookups fall mostly near the end: gallop back from it, then bisect.
  size_t n = lostq_.size() - lostStart_;
  size_t hi = n, step = 1;
  // With numbers 1 to 10 stored and 8 wanted, the probes hit 10, 8 and 4, leaving the answer
  // between indexes 3 and 7. The check below the loop sees 7 just before index 7 and settles on 7
  // without bisecting.
  while (hi > 0) {
    size_t probe = hi > step ? hi - step : 0;
    if (lostq_[lostStart_ + probe]->num < num) break;
    hi = probe;
    step *= 2;
  }
  size_t lo = hi > step ? hi - step : 0;
  if (hi > 0 && lostq_[lostStart_ + hi - 1]->num < num) lo = hi;
  auto b = lostq_.begin() + static_cast<std::ptrdiff_t>(lostStart_);
  return static_cast<size_t>(std::lower_bound(b + static_cast<std::ptrdiff_t>(lo), b + static_cast<std::ptrdiff_t>(hi), num,
                                              [](const udpRecord* r, uint64_t v) { return r->num < v; }) -
                             b);
}

void udpCore::cutLost(size_t from, size_t to) {
  // Cutting at the front only moves the start and shifts nothing; a cut elsewhere has to close the
  // gap.
  if (from == 0) {
    lostStart_ += to;
  } else {
    auto b = lostq_.begin() + static_cast<std::ptrdiff_t>(lostStart_);
    lostq_.erase(b + static_cast<std::ptrdiff_t>(from), b + static_cast<std::ptrdiff_t>(to));
  }
  if (lostStart_ == lostq_.size()) {
    lostq_.clear();
    lostStart_ = 0;
  }
}

void udpCore::dropLost(udpRecord* r) {
  lost.remove(r);
  // The search reads the numbers of queued records, so a record must leave the queue before it is
  // cleared for reuse.
  size_t i = lostFrom(r->num);
  size_t n = lostq_.size() - lostStart_;
  while (i < n && lostq_[lostStart_ + i]->num == r->num && lostq_[lostStart_ + i] != r) i++;
  if (i < n && lostq_[lostStart_ + i] == r) cutLost(i, i + 1);
}

void udpCore::expireLost(TimePoint now) {
  // Lost records stay for one RTT, at least 25 ms, so a late arrival can still be recognised. The
  // list is in order of declaration, so the first one young enough ends the loop.
  Duration keep = std::max(rtt.base(), lostKeepFloor);
  while (lost.head && now - lost.head->lostAt >= keep) dropLost(lost.head);
  popResolved();
}

void udpCore::popResolved() {
  // Records leave only from the front, which keeps the deque sorted: with 5 and 7 resolved and 6
  // live, just 5 goes and 7 waits behind 6.
  while (!outstanding_.empty() && outstanding_.front()->resolved && !outstanding_.front()->list) {
    udpRecord* r = outstanding_.front();
    outstanding_.pop_front();
    host_.recycled(*r);
    r->clear();
    spare_.push_back(r);
  }
}

void udpCore::afterLoss(TimePoint now) {
  if (live.empty()) flight.stallAt = {};
  host_.noteFloor();
  host_.wake();
}

void udpCore::checkMaxRecord(TimePoint now) {
  int64_t m = host_.maxRecord();
  if (m < maxSeen) {
    bool any = false;
    udpRecord* r = live.head;
    while (r) {
      udpRecord* next = r->next;
      // When the limit drops from 1400 to 1200, a record of 1418 bytes exceeds 1218 and is given
      // up. Only live is walked, so probes are exempt.
      if (r->size > m + recordOverhead) {
        declareLost(r, false, false, now);
        any = true;
      }
      r = next;
    }
    maxSeen = m;
    if (any) afterLoss(now);
    return;
  }
  maxSeen = m;
}

Duration udpCore::pto() const {
  // With a base of 40 ms and a variance of 5 ms this is 40 + 20 + 25 = 85 ms, and after two
  // timeouts in a row 340 ms.
  Duration base = rtt.base() + std::max<Duration>(4 * rtt.var(), ptoVarFloor) + maxAckDelay;
  return base * (int64_t{1} << std::min(ptoCount, ptoMaxBackoff));
}

// Returns the time until the next call is needed. 0 means no timer at all, so each real wait is
// raised to at least 1 us.
Duration udpCore::timers(TimePoint now) {
  checkMaxRecord(now);
  if (lossAt != TimePoint{} && now >= lossAt) {
    if (detectLosses(now)) afterLoss(now);
  }
  expireLost(now);
  // A pending loss deadline takes precedence; the probe timeout is considered only without one.
  if (lossAt != TimePoint{}) return std::max<Duration>(lossAt - now, 1us);
  if (live.empty() && flight.stallAt == TimePoint{}) return 0s;
  Duration p = pto();
  if (now < lastSend + p) return std::max<Duration>(lastSend + p - now, 1us);
  // A probe timeout declares nothing lost: it asks for a ping and hands back the oldest live
  // record's content once, while that record stays tracked and in flight.
  ptoCount++;
  lastSend = now;
  count.PTOs++;
  flight.pingWanted = true;
  if (live.head && !live.head->resent) {
    live.head->resent = true;
    host_.itemsLost(*live.head);
  }
  return std::max<Duration>(pto(), 1us);
}

void udpCore::refused(uint64_t num, TimePoint now) {
  count.SendFailed++;
  if (acks.refused(num, now)) host_.wake();
  auto pos = atOrAbove(num);
  // Records that were only stamped are not found here, and ones already settled must not be
  // declared lost a second time.
  if (pos != outstanding_.end() && (*pos)->num == num && !(*pos)->resolved) {
    declareLost(*pos, false, false, now);
    host_.noteFloor();
    host_.wake();
  }
}

void udpCore::check(TimePoint now) {
  if (th.lastSpurious != TimePoint{} && now - th.lastSpurious >= lossCalmAfter) th = {};
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
  uint64_t sent = 0, lostN = 0;
  for (const lossSlot& s : slots_) {
    // Slots are reused lazily, so those ten or more seconds old are skipped here rather than
    // cleared.
    if (s.sec >= 0 && s.sec <= sec && sec - s.sec < lossSlots) {
      sent += s.sent;
      lostN += s.lost;
    }
  }
  // Losses count in the second they are declared, not sent, so they can outnumber the window's
  // sends; hence the cap at 1.
  count.Loss10s = sent == 0 ? 0 : std::min(1.0, static_cast<double>(lostN) / static_cast<double>(sent));
  // Remembering the start of the stall limits the model to one restart per stall, however often
  // the tick comes.
  if (flight.stallAt != TimePoint{} && now - flight.stallAt > bbrStallAfter && flight.stallAt != cc.stalledAt) {
    cc.stalledAt = flight.stallAt;
    cc.bbr.restart(now);
  }
}

readiness udpCore::gate(TimePoint now) {
  int64_t mss = host_.maxRecord() + recordOverhead;
  readiness r = cc.gate(mss, mss, now);
  count.PacingRate = cc.rate;
  return r;
}

void udpCore::setPaceCap(uint64_t r, TimePoint now) { cc.setPaceCap(r, host_.maxRecord() + recordOverhead, now); }

readiness udpCore::bulkReady(TimePoint now) {
  if (cc.paceCap == 0) return {true, Duration(0)};
  return cc.bulkPace.ready(host_.maxRecord() + recordOverhead, now);
}

void udpCore::bulkSpent(int64_t n, TimePoint now) {
  if (cc.paceCap > 0 && n > 0) cc.bulkPace.spend(n, now);
}

uint64_t udpCore::limit() {
  count.InflightLimit = cc.limit();
  return count.InflightLimit;
}

void udpCore::resetPath(Duration r, TimePoint now) {
  Duration connect = rtt.connect;
  // Drops the old minimum RTT with everything else; only the connect time survives, as the
  // fallback should r be zero.
  rtt = {};
  rtt.connect = connect;
  rtt.srtt = r;
  rtt.rttvar = r / 2;
  latest = r;
  ptoCount = 0;
  cc.resetPath(r, now);
}

void udpCore::dropAll() {
  for (udpRecord* r : outstanding_) {
    if (r->list) r->list->remove(r);
    // Records already acknowledged or declared lost have been reported, so here they are only
    // recycled.
    if (!r->resolved) {
      int64_t dl = r->dgrams;
      // The pieces of one cut leave in consecutive records; the datagram
      // is lost once.
      if (r->frag != 0 && r->frag != flight.lostFrag) {
        flight.lostFrag = r->frag;
        dl++;
      }
      if (dl) host_.datagramsLost(dl);
      if (!r->probe && !r->resent) {
        r->resent = true;
        host_.itemsLost(*r);
      }
    }
    host_.recycled(*r);
    r->clear();
    spare_.push_back(r);
  }
  outstanding_.clear();
  lostq_.clear();
  lostStart_ = 0;
  lossAt = {};
  flight.inFlight = flight.dgramInFlight = flight.bulkInFlight = 0;
}

void udpCore::resendLive() {
  for (udpRecord* r = live.head; r; r = r->next) {
    if (r->resent) continue;
    r->resent = true;
    host_.itemsLost(*r);
  }
}

void udpCore::initProbe(PathProber* prober, PathResetter* resetter) {
  probe = {};
  probe.prober = prober;
  probe.resetter = resetter;
  // Taking the current epoch as the start means checkPathReset fires only on a later change.
  if (resetter) probe.epoch = resetter->PathEpoch().first;
}

ProbeWant udpCore::wantPathProbe(TimePoint now) {
  if (!probe.prober) return {};
  ProbeWant w = probe.prober->WantProbe(now, rtt.base(), rtt.var());
  if (!w.OK) return {0, 0, w.Wait, false};
  if (w.Size < 1 || w.Size > maxProbeSize) return {};
  return w;
}

void udpCore::probeFrames(wire::Buf& b, int size, TimePoint now) {
  size_t start = b.Len();
  wire::AppendPing(b);
  // The limit is a buffer length, not a frame size: starting at 40 with size 1200, both this frame
  // and the padding aim for 1240.
  if (acks.unreported) ackRangesFrame(b, static_cast<int64_t>(start) + size, now);
  wire::AppendPadding(b, static_cast<int64_t>(start) + size - static_cast<int64_t>(b.Len()));
}

void udpCore::trackProbe(udpRecord* r, uint64_t token, TimePoint now) {
  // Stored plus one, so that 0 can mean no probe was sent and record 0 is not mistaken for one.
  probe.sent = r->num + 1;
  // Must be set before track, which decides by this flag whether the record counts in flight.
  r->probe = true;
  r->eliciting = true;
  r->token = token;
  if (probe.prober) probe.prober->ProbeSent(token, r->num, now);
  track(r, now);
}

void udpCore::probeLost(udpRecord* r, bool detected, TimePoint now) {
  if (!probe.prober) return;
  if (detected) {
    Duration basis = rtt.srtt > 0s ? rtt.srtt : rtt.connect > 0s ? rtt.connect : defaultSRTT;
    // When full, the oldest remembered probe is dropped to make room.
    if (probe.nLost == lostProbesMax) {
      std::copy(probe.lost.begin() + 1, probe.lost.end(), probe.lost.begin());
      probe.nLost--;
    }
    probe.lost[probe.nLost++] = {r->num, r->token, r->sent + std::max(probeAnswerRTTs * basis, probeAnswerMin)};
  }
  // The prober is told of the loss now, yet may still hear success for the same token from
  // lateProbeAcks before the deadline.
  probe.prober->ProbeDone(r->token, false, now);
}

void udpCore::lateProbeAcks(TimePoint now) {
  int kept = 0;
  for (int i = 0; i < probe.nLost; i++) {
    const lostProbe& p = probe.lost[i];
    if (now >= p.until) continue;
    if (covered(p.num)) {
      if (probe.prober) probe.prober->ProbeDone(p.token, true, now);
      continue;
    }
    // Compacts in place: kept never exceeds i, so no entry is overwritten before it is read.
    probe.lost[kept++] = p;
  }
  probe.nLost = kept;
}

void udpCore::recordResolved(udpRecord* r, bool wasAcked, TimePoint now) {
  if (probe.prober && r->eliciting && !r->probe)
    probe.prober->Resolved(r->num, static_cast<int>(r->size - recordOverhead), wasAcked, now);
}

void udpCore::reportAcked(TimePoint now) {
  if (probe.prober) {
    for (auto [num, size] : ackedNow_) probe.prober->Resolved(num, static_cast<int>(size - recordOverhead), true, now);
  }
  // Emptied after each frame, so no record is reported twice.
  ackedNow_.clear();
}

bool udpCore::checkPathReset(TimePoint now) {
  if (!probe.resetter) return false;
  auto [epoch, r] = probe.resetter->PathEpoch();
  if (epoch == probe.epoch) return false;
  probe.epoch = epoch;
  resetPath(r, now);
  return true;
}

}  // namespace vrx::congestion
