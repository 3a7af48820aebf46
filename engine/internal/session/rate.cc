#include "engine/internal/session/rate.h"

#include <algorithm>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

namespace {

// The round trip a stream carrier's in-flight limit is sized for. Its
// records are acknowledged every second one, on the return carrier and
// behind the peer's own records, so under load an acknowledgement takes
// the work of both ends' loops on top of the path's idle minimum. Where
// that minimum is a few microseconds (loopback, a LAN), two bandwidth-delay
// products of it would stop the sender every couple of records to wait for
// an acknowledgement; its rate samples would then only ever show that
// stop-and-go pace. A millisecond of data more in a socket's queue costs an
// interactive stream on that carrier no more than a millisecond.
rt::Duration flightRTT(const carrierState* cs) {
  if (cs->dgram) return cs->minRTT;
  return std::max(cs->minRTT, minFlightRTT);
}

}  // namespace

void winMax::update(rt::Duration win, rt::TimePoint at, uint64_t v) {
  sample n{at, v};
  if (v >= s[0].v || at - s[2].at > win) {
    s = {n, n, n};
    return;
  }
  if (v >= s[1].v) {
    s[1] = s[2] = n;
  } else if (v >= s[2].v) {
    s[2] = n;
  }
  rt::Duration dt = at - s[0].at;
  if (dt > win) {
    s = {s[1], s[2], n};
    if (at - s[0].at > win) s = {s[1], s[2], n};
  } else if (s[1].at == s[0].at && dt > win / 4) {
    s[1] = s[2] = n;
  } else if (s[2].at == s[1].at && dt > win / 2) {
    s[2] = n;
  }
}

uint64_t median(std::span<uint64_t> list) {
  if (list.empty()) return 0;
  std::sort(list.begin(), list.end());
  size_t m = list.size() / 2;
  if (list.size() % 2 == 1) return list[m];
  // Halved before adding, so that two values near the top cannot wrap.
  return list[m - 1] / 2 + list[m] / 2 + (list[m - 1] % 2 + list[m] % 2) / 2;
}

double median(std::span<double> list) {
  if (list.empty()) return 0;
  std::sort(list.begin(), list.end());
  size_t m = list.size() / 2;
  if (list.size() % 2 == 1) return list[m];
  return (list[m - 1] + list[m]) * 0.5;
}

int64_t limitAt(double rate, rt::Duration minRTT) {
  double rtt = std::chrono::duration<double>(minRTT).count();
  double slack = std::chrono::duration<double>(queueSlack).count();
  double l = std::min(2 * rate * rtt, rate * (rtt + slack));
  if (l >= static_cast<double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(l);
}

int64_t streamRecordLimit(bool rateValid, uint64_t rate, int64_t maxRecord) {
  int64_t n = initialRecord;
  if (rateValid) {
    double span = std::chrono::duration<double>(recordSpan).count();
    double v = static_cast<double>(rate) * span;
    n = v >= 16384 ? 16384 : std::max<int64_t>(minRecord, static_cast<int64_t>(v));
  }
  return std::min(n, maxRecord);
}

void Session::sampleRTT(carrierState* cs, rt::Duration rtt, rt::Duration delay, const sentRecord& r,
                        rt::TimePoint now) {
  cs->rttState::sample(rtt, delay, r.drainGen, r.clean, cs->dgram, now);
}

void Session::noteRTT(rt::Duration rtt, rt::TimePoint now) {
  int64_t sec = secondOf(now);
  auto& slot = rttSlots_[static_cast<size_t>(sec % 3)];
  if (slot.first != sec) slot = {sec, rt::Duration(0)};
  slot.second = std::max(slot.second, rtt);
}

rt::Duration Session::recentRTT(rt::TimePoint now) const {
  int64_t sec = secondOf(now);
  rt::Duration m{0};
  for (auto& [s, max] : rttSlots_) {
    if (s <= sec && sec - s < 3) m = std::max(m, max);
  }
  return m;
}

void Session::noteDelivered(carrierState* cs, uint64_t bytes, rt::TimePoint now) {
  int64_t slot = (now - born_) / recordSpan;
  deliveredBucket& b = cs->deliveredLog[static_cast<size_t>(slot % static_cast<int64_t>(deliveredSlots))];
  if (b.slot != slot) b = {slot, 0};
  b.bytes += bytes;
}

int64_t Session::recordLimit(const carrierState* cs) const {
  int64_t max = cs->c->MaxRecord();
  if (cs->dgram) return max;
  return streamRecordLimit(cs->rateValid, cs->rate.value(), max);
}

int64_t Session::ownLimit(const carrierState* cs) const {
  return limitAt(static_cast<double>(cs->rate.value()), flightRTT(cs));
}

int64_t Session::rateLimit(const carrierState* cs) const {
  if (!cs->rateValid) return initialInFlight;
  int64_t l = ownLimit(cs);
  // A late carrier must not borrow its siblings' pace: that is what made it
  // late.
  if (!cs->late) l = std::max(l, static_cast<int64_t>(cs->floor));
  l = std::max(l, 2 * recordLimit(cs));
  // A rescued carrier's flight may carry the pace it is given.
  if (cs->rescued) l = std::max(l, rescueHold(cs));
  // Acknowledgements that come in bursts, as the peer's loop catches up
  // with a backlog of records or is scheduled late, stop a sender held to
  // its bandwidth-delay products until the burst arrives: the data they
  // acknowledged at once beyond the rate is kept in flight on top, up to
  // the limit once more.
  l += static_cast<int64_t>(std::min(cs->ackExtra.value(), static_cast<uint64_t>(l)));
  return std::min(l, maxInFlight);
}

void Session::noteAckBurst(carrierState* cs, uint64_t bytes, rt::TimePoint now) {
  if (!cs->rateValid || bytes == 0) return;
  auto expected = [&] {
    return static_cast<double>(cs->rate.value()) * std::chrono::duration<double>(now - cs->ackEpochAt).count();
  };
  // An epoch lasts while the acknowledgements run ahead of the rate.
  if (cs->ackEpochAt == rt::TimePoint{} || static_cast<double>(cs->ackEpochBytes) <= expected()) {
    cs->ackEpochAt = now;
    cs->ackEpochBytes = 0;
  }
  cs->ackEpochBytes += bytes;
  double extra = std::max(static_cast<double>(cs->ackEpochBytes) - expected(), 0.0);
  rt::Duration win = std::max(cs->srtt * rateWindowRTTs, ackExtraWindow);
  cs->ackExtra.update(win, now, static_cast<uint64_t>(std::min(extra, static_cast<double>(maxInFlight))));
}

int64_t Session::limitAtPace(const carrierState* cs, uint64_t rate) const {
  int64_t l = limitAt(static_cast<double>(rate), flightRTT(cs));
  l = std::max(l, 2 * recordLimit(cs));
  return std::min(l, maxInFlight);
}

bool Session::busyIn(const carrierState* cs, int64_t sec) const {
  for (const rateSlot& b : cs->busy) {
    if (b.max > 0 && b.sec <= sec && sec - b.sec < static_cast<int64_t>(cs->busy.size())) return true;
  }
  return false;
}

std::vector<carrierState*>& Session::healthySiblings(const carrierState* cs, int64_t sec) {
  siblings_.clear();
  for (auto& o : carriers_) {
    if (o.get() == cs || o->dgram != cs->dgram || !o->rateValid || tier(o.get()) != tierHealthy) continue;
    if (busyIn(o.get(), sec)) siblings_.push_back(o.get());
  }
  return siblings_;
}

void Session::updateFloors(rt::TimePoint now) {
  int64_t sec = secondOf(now);
  for (auto& cs : carriers_) {
    cs->floor = 0;
    if (cs->dgram) continue;
    rates_.clear();
    for (carrierState* o : healthySiblings(cs.get(), sec)) rates_.push_back(static_cast<uint64_t>(ownLimit(o)));
    cs->floor = static_cast<double>(median(std::span(rates_)));
  }
}

uint64_t Session::sampleRate(carrierState* cs, const sentRecord& r, rt::TimePoint now) {
  uint64_t v = congestion::deliveryRate(cs->delivered, cs->firstSentAt, r.delivered, r.sent, r.firstSentAt,
                                        r.deliveredAt, cs->minRTT, now);
  noteRate(cs, v, r.appLimited, now, r.trial, r.firstFlight);
  return v;
}

void Session::noteRate(carrierState* cs, uint64_t v, bool appLimited, rt::TimePoint now, bool trial,
                       bool firstFlight) {
  if (appLimited || v == 0) return;
  rt::Duration win = std::max(cs->srtt, rt::Duration(std::chrono::milliseconds(1))) * rateWindowRTTs;
  cs->rate.update(win, now, v);
  cs->rateValid = true;
  cs->peak = std::max(cs->peak, v);
  // A record that went out as the carrier's whole first flight measures
  // one round trip, with the peer's acknowledgement delay and, on a busy
  // machine, a late loop in it: on loopback a twentieth to a hundredth of
  // the pace its siblings showed. It opens the flight, but shows no pace:
  // weighed at it by the striping rule, a carrier was held back from bulk
  // data, and so from showing more, for the seconds that vouch for a pace,
  // and a session's first download went over one carrier alone.
  if (firstFlight) return;
  int64_t sec = secondOf(now);
  rateSlot& slot = cs->busy[static_cast<size_t>(sec % static_cast<int64_t>(cs->busy.size()))];
  if (slot.sec != sec) slot = {sec, 0};
  slot.max = std::max(slot.max, v);
  slot.given = slot.given || !trial;
}

int64_t Session::inflightLimit(const carrierState* cs) const {
  if (cs->udp) return static_cast<int64_t>(cs->udp->core.limit());
  int64_t l = rateLimit(cs);
  // A stream carrier's bytes leave in order, so an interactive datagram
  // waits for everything in flight before it. While interactive flows use
  // the carrier, bulk data keeps only the path's own two bandwidth-delay
  // products ahead of them, not the millisecond's worth that spares a busy
  // sender its stalls: on loopback that millisecond is several times the
  // datagram's whole round trip. The hold is measured to the carrier's
  // latest record, so it ends a second into bulk sending without them.
  if (cs->rateValid && cs->interactiveAt != rt::TimePoint{} && cs->lastSendAt - cs->interactiveAt < interactiveHold) {
    int64_t own = std::max(limitAt(static_cast<double>(cs->rate.value()), cs->minRTT), 2 * recordLimit(cs));
    l = std::min(l, own);
  }
  return l;
}

}  // namespace vrx::session
