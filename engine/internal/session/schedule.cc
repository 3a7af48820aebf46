// Stream scheduling: interactive streams take turns on their home carrier;
// a stream whose backlog lasts, or carries a transfer's worth of data,
// becomes bulk and is served from one queue that every carrier allowed to
// stripe pulls from. A striping carrier that falls far behind its siblings
// and whose delivery collapses is rescued: its queued bulk data goes out
// again elsewhere and it is held to twice the rate it really delivers,
// until it delivers about as much as its siblings again.
#include <algorithm>
#include <array>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

constexpr int64_t quantum = 16384;
constexpr rt::Duration bulkAfter = 2s;
// A backlog that has carried this much is a transfer, however soon: a
// reply, a page's piece or a burst of typing is sent well before it. On a
// fast path two seconds carry gigabytes, and a download spent them all on
// its home carrier, the one the interactive streams share, at the pace of
// one carrier; on a slow one the two seconds come first.
constexpr uint64_t bulkAfterBytes = 4 << 20;
constexpr rt::Duration calmAfter = 5s;
constexpr rt::Duration backlogGap = 20ms;
constexpr rt::Duration lateFloor = 10ms;
constexpr rt::Duration rescueLoad = 1s;
// A rescued carrier is given room for this many times what it delivered in
// the last second, so that a path that carries more again can show it.
constexpr uint64_t rescueGain = 2;
// A frame needs at least this much room to be attempted.
constexpr int64_t minRoom = 18;
// How much later than on its quickest sibling a striping carrier's next
// record may arrive, at the least; a path's own round trip is allowed
// beyond this.
constexpr rt::Duration stripeSkew = 1ms;
// The shortest wait of a carrier that leaves bulk data to its siblings: its
// own acknowledgements wake it sooner.
constexpr rt::Duration lagWaitFloor = 50us;
// How many of the last seconds' highest rate samples vouch for a carrier's
// pace when the striping rule weighs it (see stripeRate).
constexpr int64_t stripeRateSeconds = 2;
// A carrier's writer sends up to four records in one write and builds again
// at once: new bulk data wakes one parked carrier for each such batch of it.
constexpr uint64_t stripeWakeBytes = 4 * 16384;

// When a record of n more bytes put on a carrier would have arrived: the
// bytes ahead of it drain at the given rate, then the path's idle round
// trip.
double arrivalOf(const carrierState* cs, uint64_t rate, int64_t n) {
  return static_cast<double>(cs->inFlight + n) / static_cast<double>(rate) +
         std::chrono::duration<double>(cs->minRTT).count();
}

int64_t left(const wire::Buf& b, int64_t room) { return room - static_cast<int64_t>(b.Len()); }

}  // namespace

void Session::settleBacklog(Stream& st, rt::TimePoint now) {
  if (st.quietFrom_ != rt::TimePoint{} && now - st.quietFrom_ >= backlogGap) {
    st.backlogEnd_ = st.quietFrom_;
    st.backlogFrom_ = st.quietFrom_ = {};
    st.backlogSent_ = 0;
  }
}

void Session::noteBacklog(Stream& st, bool held, rt::TimePoint now, uint64_t sent) {
  settleBacklog(st, now);
  if (held) {
    if (st.backlogFrom_ == rt::TimePoint{}) {
      st.backlogFrom_ = now;
    } else {
      st.quietFrom_ = {};
    }
  } else if (st.backlogFrom_ != rt::TimePoint{} && st.quietFrom_ == rt::TimePoint{}) {
    st.quietFrom_ = now;
  }
  if (st.backlogFrom_ != rt::TimePoint{}) st.backlogSent_ += sent;
}

void Session::noteWaiting(const StreamPtr& st, bool sendable, bool held, rt::TimePoint now) {
  if (!sendable && !held) return;
  noteBacklog(*st, true, now);
  if (sendable && isBulk(*st, now) && st->mayBulk()) queueBulk(st);
}

bool Session::isBulk(Stream& st, rt::TimePoint now) {
  settleBacklog(st, now);
  rt::TimePoint ref = st.quietFrom_ != rt::TimePoint{} ? st.quietFrom_ : now;
  if (!st.bulk_) {
    if (st.backlogFrom_ != rt::TimePoint{} && (ref - st.backlogFrom_ > bulkAfter || st.backlogSent_ >= bulkAfterBytes))
      st.bulk_ = true;
  } else if (st.backlogFrom_ == rt::TimePoint{} && now - st.backlogEnd_ >= calmAfter) {
    st.bulk_ = false;
  }
  uint64_t ahead = st.bulk_ ? bulkAhead() : sendAhead;
  if (st.ahead_.exchange(ahead, std::memory_order_relaxed) < ahead) st.writable_.Notify();
  return st.bulk_;
}

int64_t Session::serveStream(carrierState* cs, const StreamPtr& st, wire::Buf& b, int64_t limit, sentRecord& r,
                             rt::TimePoint now) {
  size_t before = b.Len();
  streamFrames(cs, st, b, limit, r, now);
  return static_cast<int64_t>(b.Len() - before);
}

void Session::roundRobin(carrierState* cs, session::turn& t, std::vector<StreamPtr>& list, wire::Buf& b,
                         int64_t room, sentRecord& r, rt::TimePoint now) {
  if (list.empty()) return;
  auto found = std::find(list.begin(), list.end(), t.st);
  size_t at = found == list.end() ? 0 : static_cast<size_t>(found - list.begin());
  if (found == list.end()) {
    t.st = list[0];
    t.left = quantum;
  }
  size_t idle = 0;
  while (idle <= list.size() && left(b, room) >= minRoom) {
    // A lone stream has no turn to give up: the rest of a quantum would end
    // its frame early and start the next one behind it (see serveBulk).
    if (list.size() == 1) t.left = quantum;
    int64_t limit = std::min(static_cast<int64_t>(b.Len()) + t.left, room);
    int64_t added = serveStream(cs, list[at], b, limit, r, now);
    t.left -= added;
    idle = added == 0 ? idle + 1 : 0;
    // A record that filled up mid-quantum leaves the stream first in line.
    if (t.left > 0 && limit == room && left(b, room) < minRoom) return;
    at = (at + 1) % list.size();
    t.st = list[at];
    t.left = quantum;
  }
}

void Session::serveInteractive(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now) {
  auto& list = cs->scratch;
  list.clear();
  for (auto& st : cs->ready) {
    if (st->gone_ || st->carrier_ != cs) continue;
    // A stream of ours keeps to its home until the peer knows it.
    if (!isBulk(*st, now) || (st->local_ && !st->openAcked_)) {
      list.push_back(st);
    } else if (sendState(*st).first) {
      queueBulk(st);
    }
  }
  roundRobin(cs, cs->turn, list, b, room, r, now);
  list.clear();
}

void Session::queueBulk(const StreamPtr& st) {
  if (st->bulkHeld_) {
    st->bulkHeld_ = false;
    bulkHeld_--;
  }
  if (st->bulkQueued_ || st->gone_) return;
  bulk_.push_back(st);
  st->bulkQueued_ = true;
  wakeStripers(*st);
}

// Bulk data that a write or a credit made sendable goes to the carriers the
// striping rule gives it: those that stripe and have room in their flight,
// the one whose next record would arrive first before the others. A
// carrier that is building already, or was woken and has not built yet,
// takes its share without a wake; a parked one is woken for each batch of
// unsent data beyond theirs. Waking every carrier's loop for each write
// cost the writer a system call per carrier and most of them a wake that
// found nothing left, or no room to send it (the return carrier, which does
// not stripe, and carriers waiting for their acknowledgements, which wake
// them).
void Session::wakeStripers(const Stream& st) {
  uint64_t unsent;
  {
    std::lock_guard lock(st.mu_);
    unsent = st.snd_.end - std::min(st.snd_.next, st.snd_.end);
    if (!st.snd_.lost.empty() || (st.finWanted_ && !st.finSent_)) unsent += 1;
  }
  auto want = static_cast<int64_t>(std::max<uint64_t>(1, (unsent + stripeWakeBytes - 1) / stripeWakeBytes));
  const stripeSet set = stripes();
  const rt::TimePoint now = clock_.Now();
  std::array<std::pair<double, carrierState*>, MaxCarriers> parked;
  size_t n = 0;
  for (auto& l : carriers_) {
    carrierState* cs = l.get();
    if (!stripes(cs, set)) continue;
    if (!cs->parked || cs->wokenAt != rt::TimePoint::max()) {
      want--;
      continue;
    }
    auto [held, holdLimit] = hold(cs);
    if (cs->inFlight >= inflightLimit(cs) || held >= holdLimit || n == parked.size()) continue;
    const uint64_t rate = cs->rateValid ? stripeRate(cs, now) : 0;
    parked[n++] = {rate > 0 ? arrivalOf(cs, rate, recordLimit(cs)) : 0.0, cs};
  }
  if (want <= 0 || n == 0) return;
  const size_t wake = std::min(n, static_cast<size_t>(want));
  std::partial_sort(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(wake),
                    parked.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < wake; i++) wakeLane(parked[i].second);
}

void Session::rotateBulk() {
  StreamPtr head = std::move(bulk_.front());
  bulk_.pop_front();
  bulk_.push_back(std::move(head));
  bulkLeft_ = 0;
}

void Session::popBulk() {
  bulk_.front()->bulkQueued_ = false;
  bulk_.pop_front();
}

void Session::serveBulk(carrierState* cs, bool streams, wire::Buf& b, int64_t room, sentRecord& r,
                        rt::TimePoint now) {
  if (bulk_.empty() || !streams) return;
  size_t idle = 0;
  while (!bulk_.empty() && idle <= bulk_.size() && left(b, room) >= minRoom) {
    StreamPtr st = bulk_.front();
    if (!st) {
      // The bulk datagrams' turn, up to a quantum of the record.
      if (dg_.bulk.empty()) {
        bulk_.pop_front();
        dg_.turnQueued = false;
        continue;
      }
      int64_t added = 0;
      bool full = false;
      if (takesBulkDatagrams(cs, currentDatagramCarrier())) {
        if (bulkLeft_ <= 0) bulkLeft_ = quantum;
        int64_t limit = std::min(static_cast<int64_t>(b.Len()) + bulkLeft_, room);
        size_t before = b.Len();
        bool stopped = serveBulkDatagrams(cs, b, limit, wholeRoom(cs, room), r, now);
        added = static_cast<int64_t>(b.Len() - before);
        bulkLeft_ -= added;
        full = stopped && added > 0 && bulkLeft_ > 0 && limit == room;
      }
      idle = added == 0 ? idle + 1 : 0;
      if (dg_.bulk.empty()) {
        bulk_.pop_front();
        dg_.turnQueued = false;
        continue;
      }
      if (full) return;
      rotateBulk();
      continue;
    }
    if (st->gone_ || !st->bulk_ || !st->mayBulk()) {
      popBulk();
      if (!st->gone_) enqueuePinned(st);
      continue;
    }
    // A lone bulk stream has no turn to give up: its frame fills the record
    // rather than ending where a quantum ends and starting again behind it,
    // which split nearly every record in two frames the peer stores apart.
    if (bulkLeft_ <= 0 || bulk_.size() == 1) bulkLeft_ = quantum;
    int64_t limit = std::min(static_cast<int64_t>(b.Len()) + bulkLeft_, room);
    int64_t added = serveStream(cs, st, b, limit, r, now);
    bulkLeft_ -= added;
    idle = added == 0 ? idle + 1 : 0;
    auto [sendable, held] = sendState(*st);
    if (sendable) {
      if (bulkLeft_ > 0 && limit == room) return;
      rotateBulk();
      continue;
    }
    popBulk();
    if (held) {
      // Flow control holds it: the sweep queues it again once it can send,
      // MAX_DATA at once when that is what it waits for.
      st->bulkHeld_ = true;
      bulkHeld_++;
      noteCreditHeld(st);
    }
  }
}

void Session::sweepHeld() {
  if (bulkHeld_ == 0) return;
  rt::TimePoint now = clock_.Now();
  for (auto& [id, st] : streams_) {
    if (!st->bulkHeld_) continue;
    auto [sendable, held] = sendState(*st);
    if ((!sendable && !held) || !isBulk(*st, now)) {
      st->bulkHeld_ = false;
      bulkHeld_--;
      continue;
    }
    if (sendable && st->mayBulk()) queueBulk(st);
  }
}

void Session::addStreamData(carrierState* cs, wire::Buf& b, int64_t room, bool bulk, sentRecord& r,
                            rt::TimePoint now) {
  if (left(b, room) >= minRoom) serveInteractive(cs, b, room, r, now);
  if (left(b, room) >= minRoom) {
    pullPlan pull = bulkPull(cs);
    size_t before = b.Len();
    if (pull.streams) {
      serveBulk(cs, bulk, b, room, r, now);
    } else if (!dg_.bulk.empty() && takesBulkDatagrams(cs, currentDatagramCarrier())) {
      // A carrier that takes bulk datagrams but no bulk streams gives them
      // the whole record.
      serveBulkDatagrams(cs, b, room, wholeRoom(cs, room), r, now);
    }
    int64_t added = static_cast<int64_t>(b.Len() - before);
    r.bulk += added;
    if (cs->udp) cs->udp->core.bulkSpent(added, now);
  }
  size_t keep = 0;
  auto& ready = cs->ready;
  for (size_t i = 0; i < ready.size(); i++) {
    StreamPtr st = ready[i];
    if (!st->gone_ && st->carrier_ == cs && hasPinnedWork(*st, cs)) {
      ready[keep++] = std::move(st);
    } else {
      st->queued_ = false;
      noteCreditHeld(st);
    }
  }
  ready.resize(keep);
}

Session::stripeSet Session::stripes() const {
  stripeSet set;
  set.best = bestTier();
  for (auto& cs : carriers_) {
    if (tier(cs.get()) != set.best) continue;
    if (cs->dgram) {
      // In TCP mode the client's datagram carriers are only probes: they
      // stripe, but beside the stream carriers rather than in their place.
      if (tcpMode_) {
        set.probes++;
      } else {
        set.udp++;
      }
      continue;
    }
    set.tcp++;
    if (cs.get() == ret_ || cs.get() == peerRet_) set.returns++;
  }
  return set;
}

bool Session::stripes(const carrierState* cs, const stripeSet& set) const {
  if (set.best == tierNone || tier(cs) != set.best) return false;
  if (cs->dgram) return true;
  bool isReturn = cs == ret_ || cs == peerRet_;
  if (set.udp > 0) return cfg_.Role == RoleNode && !isReturn;
  // The return carrier keeps its short queue for interactive traffic unless
  // it is all there is.
  if (!isReturn) return true;
  return set.returns == set.tcp + set.probes;
}

Session::pullPlan Session::bulkPull(const carrierState* cs) const {
  pullPlan p;
  if (bulk_.empty()) return p;
  p.set = stripes();
  p.streams = stripes(cs, p.set);
  return p;
}

bool Session::lateNow(const carrierState* cs, const stripeSet& set) const {
  if (cs->srtt <= 0s || !stripes(cs, set)) return false;
  const carrierState* best = cs;
  for (auto& o : carriers_) {
    if (o->srtt > 0s && o->srtt < best->srtt && stripes(o.get(), set)) best = o.get();
  }
  return cs->srtt > best->srtt + std::max(best->minRTT, lateFloor);
}

uint64_t Session::deliveredRate(const carrierState* cs, rt::TimePoint now, rt::Duration over) const {
  int64_t slot = (now - born_) / recordSpan;
  int64_t slots = std::clamp<int64_t>(over / recordSpan, 1, static_cast<int64_t>(deliveredSlots));
  uint64_t sum = 0;
  for (const deliveredBucket& b : cs->deliveredLog) {
    if (b.slot <= slot && slot - b.slot < slots) sum += b.bytes;
  }
  return sum * static_cast<uint64_t>(std::chrono::seconds(1) / recordSpan) / static_cast<uint64_t>(slots);
}

uint64_t Session::stripePace(const carrierState* cs, const stripeSet& set, rt::TimePoint now) {
  rates_.clear();
  for (auto& o : carriers_) {
    if (o.get() != cs && stripes(o.get(), set)) rates_.push_back(deliveredRate(o.get(), now));
  }
  if (!rates_.empty()) return median(std::span(rates_));
  int64_t sec = secondOf(now);
  uint64_t best = 0;
  for (const rateSlot& b : cs->busy) {
    if (b.sec <= sec && sec - b.sec < static_cast<int64_t>(cs->busy.size())) best = std::max(best, b.max);
  }
  return best;
}

uint64_t Session::bulkAhead() const {
  uint64_t least = sendAhead * static_cast<uint64_t>(std::max(stripeWidth_, 1));
  double span = std::chrono::duration<double>(bulkAheadSpan).count();
  double measured = std::min(static_cast<double>(stripeRate_) * span, static_cast<double>(maxInFlight));
  return std::max(least, static_cast<uint64_t>(measured));
}

void Session::updateLate(rt::TimePoint now) {
  stripeSet set = stripes();
  stripeWidth_ = 0;
  stripeRate_ = 0;
  for (auto& l : carriers_) {
    carrierState* cs = l.get();
    bool striping = stripes(cs, set);
    stripeWidth_ += striping ? 1 : 0;
    if (striping && cs->rateValid) stripeRate_ += cs->rate.value();
    bool late = lateNow(cs, set);
    uint64_t rate = deliveredRate(cs, now);
    // A rescue ends when the carrier delivers half as much as its siblings
    // again, not when it stops reading as late: under load the smoothed RTTs
    // of carriers on one path wander hundreds of milliseconds apart, so that
    // which of them is late changes from tick to tick, and a rescue that
    // waited for its carrier to stay on time for a while never ended.
    if (cs->rescued && (!striping || 2 * rate >= stripePace(cs, set, now))) {
      cs->rescued = false;
      if (cs->udp) cs->udp->core.setPaceCap(0, now);
      cs->wake.Notify();
    }
    cs->late = striping && (late || cs->rescued);
    if (!cs->late) continue;
    bool loaded = !cs->outstanding.empty() && now - cs->loadedAt >= rescueLoad;
    if (!cs->rescued && loaded && 4 * rate < stripePace(cs, set, now) && cs->inFlight > limitAtPace(cs, rate)) {
      cs->rescued = true;
      cs->rescueTop = rate;
      cs->rescueRoseAt = now;
      rescue(cs);
    }
    if (!cs->rescued) continue;
    cs->lateRate = rate;
    cs->rescueRTT = rescueRTT(cs, set);
    if (rate > cs->rescueTop + cs->rescueTop / 4) {
      cs->rescueTop = rate;
      cs->rescueRoseAt = now;
    }
    if (cs->udp) cs->udp->core.setPaceCap(std::max<uint64_t>(rescuePace(cs), 1), now);
  }
}

// The round trip a rescued carrier's acknowledgements take: its smoothed
// one, but no longer than any sibling's. On a loaded machine both ends'
// loops add hundreds of milliseconds to every carrier's round trip while
// the minimum stays at the path's; held to its pace over that minimum, a
// rescued carrier delivered two records a round trip however much its path
// carried, and could never show that it had recovered. A round trip longer
// than all its siblings' is its own queue, which more data in flight would
// only lengthen.
rt::Duration Session::rescueRTT(const carrierState* cs, const stripeSet& set) const {
  rt::Duration longest{0};
  for (auto& o : carriers_) {
    if (o.get() == cs || o->dgram != cs->dgram || o->rescued || !stripes(o.get(), set)) continue;
    longest = std::max(longest, o->srtt);
  }
  return longest > rt::Duration(0) ? std::min(cs->srtt, longest) : cs->srtt;
}

uint64_t Session::rescuePace(const carrierState* cs) const {
  return cs->lateRate > UINT64_MAX / rescueGain ? UINT64_MAX : cs->lateRate * rescueGain;
}

int64_t Session::rescueHold(const carrierState* cs) const {
  uint64_t pace = rescuePace(cs);
  double l = static_cast<double>(pace) * std::chrono::duration<double>(cs->rescueRTT).count();
  int64_t over = l >= static_cast<double>(maxInFlight) ? maxInFlight : static_cast<int64_t>(l);
  return std::max(limitAtPace(cs, pace), over);
}

void Session::rescue(carrierState* cs) {
  for (auto& r : cs->outstanding) {
    if (r->resent || r->probe) continue;
    for (auto& it : r->items) {
      if (it.rescued || (it.kind != wire::FrameStream && it.kind != wire::FrameStreamFin)) continue;
      if (!it.stream || !it.stream->bulk_) continue;
      itemLost(it);
      // A later loss of the record must not send it a third time.
      it.rescued = true;
    }
  }
  stats_.Rescues++;
  log_->Debug("bulk data queued on a late carrier re-sent", "carrier", cs->id, "in flight", cs->inFlight);
}

// Bulk data striped over carriers that deliver at different paces arrives
// out of order by as much as their queues differ: the receiver holds what a
// quick carrier brought until a slow one brings what lies before it, and
// while it holds it the stream's window is spent. So a stream carrier whose
// next record would arrive well after one put on a sibling now leaves the
// bulk data to its siblings meanwhile, for the time the difference lasts:
// each carrier then takes bulk data in proportion to the rate it delivers,
// and what arrives out of order stays within the skew. Its own
// acknowledgements, which shorten its queue, wake it sooner.
//
// The pace a carrier is weighed at is the highest it showed in the last
// seconds, not its rate estimate of the moment. A carrier this rule holds
// back is given a record at a time; each of those goes out alone and is
// acknowledged after the peer's acknowledgement delay, so its rate samples
// show about a record per round trip under load, far below what its path
// carries (a twentieth to a fortieth of its siblings' on loopback). Weighed at that, it was held back
// further and never measured its path again: of four equal carriers, one or
// two carried nearly all the bulk data. A carrier that is really slower
// shows no higher pace in those seconds either, and is held back as before.
uint64_t Session::stripeRate(const carrierState* cs, rt::TimePoint now) const {
  uint64_t v = cs->rate.value();
  const int64_t sec = secondOf(now);
  for (const rateSlot& b : cs->busy) {
    if (b.sec <= sec && sec - b.sec < stripeRateSeconds) v = std::max(v, b.max);
  }
  return v;
}

// A carrier that showed no rate in the last seconds is not held back: its
// estimate is what it was given before, often a first flight or a record at
// a time, and it had no chance since to show more. Taking bulk data, it
// shows its pace with the next acknowledgements, and is held back from then
// on only if that pace is slower.
bool Session::paceShown(const carrierState* cs, rt::TimePoint now) const {
  const int64_t sec = secondOf(now);
  for (const rateSlot& b : cs->busy) {
    if (b.max > 0 && b.sec <= sec && sec - b.sec < stripeRateSeconds) return true;
  }
  return false;
}

rt::Duration Session::stripeLag(const carrierState* cs, rt::TimePoint now) const {
  if (bulk_.empty() || cs->dgram || !cs->rateValid || cs->rate.value() == 0) return 0s;
  stripeSet set = stripes();
  const int64_t record = recordLimit(cs);
  double best = -1;
  rt::Duration bestRTT{0};
  for (auto& o : carriers_) {
    const carrierState* c = o.get();
    if (c == cs || c->dgram || !c->rateValid || c->rate.value() == 0 || c->late || c->rescued || !stripes(c, set))
      continue;
    double at = arrivalOf(c, stripeRate(c, now), recordLimit(c));
    if (best < 0 || at < best) {
      best = at;
      bestRTT = c->minRTT;
    }
  }
  if (best < 0) return 0s;
  double lag = arrivalOf(cs, stripeRate(cs, now), record) - best -
               std::chrono::duration<double>(std::max(stripeSkew, bestRTT)).count();
  if (lag <= 0) return 0s;
  return std::max(std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(lag)), lagWaitFloor);
}

std::pair<bool, rt::Duration> Session::bulkOpen(carrierState* cs, int64_t limit, rt::TimePoint now) {
  if (!cs->rescued) {
    rt::Duration lag = stripeLag(cs, now);
    // Held back by an estimate that no recent sample confirms, a carrier
    // takes bulk data on trial: its samples show its pace to the striping
    // rule, but they are bounded by the limits that estimate sets, so they
    // are no evidence of a slow path (checkThrottled).
    cs->trial = lag > 0s && !paceShown(cs, now);
    if (cs->trial) return {true, 0s};
    return {lag <= 0s, lag};
  }
  cs->trial = false;
  if (cs->bulkInFlight >= std::min(rescueHold(cs), limit)) return {false, 0s};
  if (!cs->udp) return {true, 0s};
  // A datagram carrier's flight says little about its pace: the bulk data
  // it still takes is spaced at the pace it is given.
  congestion::udpCore& core = cs->udp->core;
  if (core.cc.paceCap == 0) core.setPaceCap(std::max<uint64_t>(rescuePace(cs), 1), now);
  congestion::readiness g = core.bulkReady(now);
  return {g.ok, g.wait};
}

}  // namespace vrx::session
