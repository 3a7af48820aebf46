// Drains: retiring one carrier gracefully (DRAIN both ways, then the client
// closes it once nothing is outstanding), draining a stream carrier whose
// throughput collapsed against its siblings, and the RTT drain that briefly
// empties every carrier of a busy session on a grid both sides share, so
// that minimum RTTs are measured through empty queues.
#include <algorithm>
#include <array>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration drainGrid = 10s;
constexpr rt::Duration drainCap = 2s;
constexpr rt::Duration drainHoldFor = 200ms;
constexpr int64_t drainRecords = 2;
constexpr int64_t udpDrainRecords = 4;
constexpr rt::Duration suspendDrains = 5s;
constexpr rt::Duration throttleAge = 10s;
constexpr int throttleBusy = 5;
constexpr rt::Duration throttleEvery = 30s;
// The span over which a carrier's delivery is set against its siblings'.
constexpr rt::Duration throttleSpan = 10s;
// A rescued carrier is judged only once its delivery stopped rising for
// this long: until then it may still be showing that its path recovered.
constexpr rt::Duration throttleRescued = 3s;

// The grid instant after t: a whole multiple of the grid counted from the
// clock's zero, so that both sides find the same instants.
rt::TimePoint nextGrid(rt::TimePoint t) {
  auto since = t.time_since_epoch();
  return rt::TimePoint(since - since % drainGrid + drainGrid);
}

}  // namespace

bool Session::Drain(const CarrierPtr& carrier) {
  std::lock_guard lock(mu_);
  if (isClosing_) return false;
  for (auto& cs : carriers_) {
    if (cs->c == carrier) {
      startDrain(cs.get(), clock_.Now());
      return true;
    }
  }
  return false;
}

void Session::startDrain(carrierState* cs, rt::TimePoint now) {
  if (cs->drainSent) return;
  cs->drainSent = true;
  cs->drainAt = now;
  cs->drainWanted = true;
  cs->wake.Notify();
  stats_.Drains++;
  rebalance();
}

void Session::peerDrained(carrierState* cs, rt::TimePoint now) {
  if (cs->peerDrain) return;
  cs->peerDrain = true;
  if (!cs->drainSent) {
    // Echoed, so that both sides stop putting content on it.
    cs->drainSent = true;
    cs->drainAt = now;
    cs->drainWanted = true;
  }
  cs->wake.Notify();
  rebalance();
}

void Session::checkThrottled(rt::TimePoint now) {
  if (lastThrottle_ != rt::TimePoint{} && now - lastThrottle_ < throttleEvery) return;
  int64_t sec = secondOf(now);
  for (auto& cs : carriers_) {
    if (cs->dgram || tier(cs.get()) != tierHealthy || now - cs->attachedAt < throttleAge) continue;
    // Held to twice what it delivers, a rescued carrier that delivers more
    // with each second is following its hold up, as one on a path that only
    // slowed for a while does; one whose path collapsed delivers the same
    // however far its hold grows.
    if (cs->rescued && now - cs->rescueRoseAt < throttleRescued) continue;
    int samples = 0;
    uint64_t recent = 0;
    for (const rateSlot& b : cs->busy) {
      if (b.max == 0 || b.sec > sec || sec - b.sec >= static_cast<int64_t>(cs->busy.size())) continue;
      // Seconds it only took bulk data on trial do not judge it: what it
      // showed then was bounded by the very estimate on trial.
      samples += b.given ? 1 : 0;
      recent = std::max(recent, b.max);
    }
    if (samples < throttleBusy) continue;
    // Rate samples are bursts of acknowledgements: on a loaded machine a
    // sibling's estimate leaps to several times what its path carries while
    // another carrier's stays low, though both deliver alike (3.76 MB/s
    // beside busy seconds of 0.2 to 0.58 on one carrier, 0.12 to 0.36 on
    // the others, all on paths of 12). So its best second is set against
    // its siblings' typical ones, not their estimates of the moment.
    rates_.clear();
    for (carrierState* o : healthySiblings(cs.get(), sec)) rates_.push_back(typicalRate(o, sec));
    uint64_t ref = median(std::span(rates_));
    if (ref == 0) ref = cs->peak;
    if (4 * recent >= ref) continue;
    // A throttled carrier also delivers far less than its siblings, over
    // the seconds it is judged on: in any one of them the bursts decide as
    // much, and carriers were drained that had delivered 32 kB in the last
    // second beside siblings' 80 and 623.
    rates_.clear();
    for (carrierState* o : healthySiblings(cs.get(), sec)) rates_.push_back(deliveredRate(o, now, throttleSpan));
    if (!rates_.empty() && 4 * deliveredRate(cs.get(), now, throttleSpan) >= median(std::span(rates_))) continue;
    lastThrottle_ = now;
    stats_.Throttled++;
    log_->Info("carrier throttled; draining it", "carrier", cs->id, "rate", recent, "reference", ref);
    startDrain(cs.get(), now);
    return;
  }
}

uint64_t Session::typicalRate(const carrierState* cs, int64_t sec) const {
  std::array<uint64_t, std::tuple_size_v<decltype(cs->busy)>> seen{};
  size_t n = 0;
  for (const rateSlot& b : cs->busy) {
    if (b.max > 0 && b.sec <= sec && sec - b.sec < static_cast<int64_t>(cs->busy.size())) seen[n++] = b.max;
  }
  return median(std::span(seen.data(), n));
}

bool Session::drainDue(rt::TimePoint now) const {
  return std::any_of(carriers_.begin(), carriers_.end(), [&](const lanePtr& cs) {
    return cs->rateValid && cs->busyAt != rt::TimePoint{} && now - cs->busyAt < 1s;
  });
}

bool Session::drainsSuspended(rt::TimePoint now) const {
  auto recent = [&](rt::TimePoint t) { return t != rt::TimePoint{} && now - t < suspendDrains; };
  return recent(bulkDgramSent_) || recent(seqRecv_);
}

void Session::noteFloor(rt::TimePoint now) {
  if (!drain_.active || drain_.floorAt != rt::TimePoint{}) return;
  rt::Duration maxMin{0};
  for (auto& cs : carriers_) {
    maxMin = std::max(maxMin, cs->minRTT);
    // A carrier that stays suspect or late does not hold the drain back.
    if (cs->suspect || cs->late || cs->outstanding.empty()) continue;
    if (cs->outstanding.front()->num < cs->drainFrom) return;
  }
  drain_.floorAt = now;
  drain_.until = std::min(now + std::max(maxMin, drainHoldFor), drain_.start + drainCap);
}

void Session::runDrain(rt::TimePoint now) {
  if (frozen_) {
    for (auto& cs : carriers_) {
      if (cs->minRTT > 0s) cs->minRTTAt = now;
    }
  }
  if (drain_.active) {
    noteFloor(now);
    bool over = now - drain_.start >= drainCap || (drain_.floorAt != rt::TimePoint{} && now >= drain_.until);
    if (over) {
      drain_.active = false;
      wakeAll();
    }
    return;
  }
  rt::TimePoint t = now + clockOffset_;
  // A grid instant far ahead means the node's clock went back.
  if (drain_.next == rt::TimePoint{} || drain_.next - t > drainGrid) drain_.next = nextGrid(t);
  if (t < drain_.next) return;
  drain_.next = nextGrid(t);
  if (!drainDue(now) || drainsSuspended(now)) return;
  drain_.active = true;
  drain_.start = now;
  drain_.floorAt = drain_.until = {};
  drain_.gen++;
  frozen_ = false;
  for (auto& cs : carriers_) cs->drainFrom = cs->nextNum;
}

std::optional<rt::TimePoint> Session::drainWake(rt::TimePoint now) const {
  if (drain_.active && drain_.floorAt == rt::TimePoint{}) return drain_.start + drainCap;
  if (drain_.active) return drain_.until;
  if (drain_.next != rt::TimePoint{}) return now + (drain_.next - (now + clockOffset_));
  return std::nullopt;
}

void Session::drainTick(rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (!isClosing_) runDrain(now);
}

rt::TimePoint Session::untilWake(rt::TimePoint now, rt::TimePoint due) const {
  std::lock_guard lock(mu_);
  std::optional<rt::TimePoint> w = drainWake(now);
  return w && *w <= due ? *w : due;
}

int64_t Session::drainHold(const carrierState* cs) const {
  return recordLimit(cs) * (cs->dgram ? udpDrainRecords : drainRecords);
}

std::pair<int64_t, int64_t> Session::hold(const carrierState* cs) const {
  if (drain_.active) return {cs->inFlight - cs->dgramInFlight, drainHold(cs)};
  return {cs->inFlight, inflightLimit(cs)};
}

}  // namespace vrx::session
