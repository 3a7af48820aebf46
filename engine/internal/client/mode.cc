/*
 * Chooses between UDP and TCP mode for a node connection and remembers the verdict for each
 * network. refreshNetwork identifies the network and loads its record, and startModeLocked turns
 * that record into a starting mode. Unanswered handshakes reach toTCPLocked through checkT1Locked,
 * and repeated failures through udpFailureLocked; switchLocked then records the new mode. Records
 * are queued under the mutex by storeLocked and written without it by flushMemory. Methods ending
 * in Locked expect the caller to hold mu_, and the others here that change state take it
 * themselves.
 */
#include "engine/internal/client/mode.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

#include <fmt/chrono.h>

#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::client {

namespace {

bool isZero(rt::TimePoint t) { return t == rt::TimePoint{}; }

// Rules T1 and T2 only ask whether UDP works at all; a probe after them
// need not also be faster.
bool reachabilityReason(std::string_view reason) {
  // These are the opening words of the reasons that checkT1Locked and udpFailureLocked write. They
  // are also read back from stored records, so the texts must change together.
  return reason.starts_with("udp handshake unanswered") || reason.starts_with("udp failing");
}

rt::Duration wholeSeconds(rt::Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

// The records' times come from the engine's saved state: one far in the past
// or the future would overflow the count of nanoseconds on its way to the
// steady clock, so the distance between two readings is bounded first. A
// century is as good as any longer time to every rule that reads it.
inline constexpr rt::Duration farthestSpan = std::chrono::hours(24 * 365 * 100);

template <class D1, class D2>
rt::Duration spanBetween(D1 from, D2 to) {
  const int64_t a = std::chrono::duration_cast<rt::Duration>(from).count();
  const int64_t b = std::chrono::duration_cast<rt::Duration>(to).count();
  int64_t d = 0;
  // A difference overflows only when the two readings have opposite signs, so comparing them still
  // tells its direction.
  if (__builtin_sub_overflow(b, a, &d)) return b > a ? farthestSpan : -farthestSpan;
  return std::clamp(rt::Duration(d), -farthestSpan, farthestSpan);
}

// A wall time in log attributes: UTC, to the second; "none" for the zero
// time.
std::string wallText(rt::WallTime w) {
  if (w == rt::WallTime{}) return "none";
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(w));
}

}  // namespace

bool NetworkID::IsZero() const noexcept {
  return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string NetworkID::String() const {
  if (IsZero()) return "unknown";
  // Four bytes keep the log short, but two networks may read alike there; compare the ids
  // themselves.
  return gofmt::Sprintf("%02x%02x%02x%02x", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
}

// Takes bytes and prints bits: 1250000 bytes per second gives "10.0 Mbit/s".
std::string mbit(double bytesPerSecond) { return gofmt::Sprintf("%.1f Mbit/s", bytesPerSecond * 8 / 1e6); }

std::string_view dirName(size_t dir) { return dir == dirUp ? "up" : "down"; }

modeState::modeState(std::mutex& mu, modeHost& host, logx::Logger& log, rt::Clock& clock, ModeMemory* memory,
                     std::string nodeID, ModeTiming timing, rt::TimePoint now)
    : mu_(mu),
      host_(host),
      log_(log),
      clock_(clock),
      memory_(memory),
      nodeID_(std::move(nodeID)),
      timing_(timing),
      since_(now),
      evalAt_(now + timing.Evaluate),
      every_(timing.ProbeFirst),
      writtenAt_(now) {}

rt::TimePoint modeState::steadyOf(rt::WallTime w, rt::TimePoint now) const {
  if (w == rt::WallTime{}) return rt::TimePoint{};
  // A wall time 30 s ago becomes now - 30 s. The zero time was returned as zero above, since it
  // stands for no time at all and must not turn into a real one.
  return now - spanBetween(w.time_since_epoch(), clock_.Wall().time_since_epoch());
}

rt::WallTime modeState::wallOf(rt::TimePoint t, rt::TimePoint now) const {
  if (isZero(t)) return rt::WallTime{};
  // Works for times ahead as well: for t 60 s after now the span is -60 s, and the result is the
  // wall clock plus 60 s.
  return clock_.Wall() - std::chrono::duration_cast<rt::WallTime::duration>(
                             spanBetween(t.time_since_epoch(), now.time_since_epoch()));
}

int64_t modeState::minuteOf(rt::TimePoint now) const {
  // The peaks are kept per wall-clock minute; now is the steady reading the
  // caller passed, so the wall reading is moved by the same distance.
  rt::WallTime wall = clock_.Wall() - std::chrono::duration_cast<rt::WallTime::duration>(clock_.Now() - now);
  return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count() / 60;
}

rt::Duration modeState::clampEvery(rt::Duration d) const {
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. An interval shorter than ProbeFirst is raised to it.
  return std::clamp(d, timing_.ProbeFirst, std::max(timing_.ProbeFirst, timing_.ProbeMax));
}

void modeState::refreshNetwork(rt::TimePoint now) {
  std::unique_lock lock(mu_);
  // Taking the flag here uses up the request, so each early return below must still decide a mode
  // when it was set.
  const bool redecide = std::exchange(redecide_, false);
  auto decideBlank = [&] {
    started_ = true;
    startModeLocked(net_, ModeRecord{}, false, now);
  };
  if (!memory_ || nodeID_.empty()) {
    if (redecide) decideBlank();
    return;
  }
  const bool due = redecide || !started_ || !host_.hasSessionLocked() || now >= netAt_ + timing_.Evaluate;
  auto addr = host_.firstAddrLocked();
  if (!due || !addr) {
    if (redecide) {
      decideBlank();
      lock.unlock();
      host_.kick();
    }
    return;
  }
  // The memory is asked without mu_, so state may move meanwhile; adoptNetworkLocked therefore
  // compares the id with net_ again under the lock.
  lock.unlock();
  NetworkID id = memory_->Network(*addr);
  lock.lock();
  netAt_ = now;
  // A new decision that cannot identify the network falls back on the id already held, and so on
  // its record.
  if (redecide && id.IsZero()) id = net_;
  const bool same = started_ && id == net_;
  lock.unlock();
  if (same && !redecide) return;
  ModeRecord rec;
  bool found = false;
  if (!id.IsZero()) std::tie(rec, found) = memory_->Load(id, nodeID_);
  lock.lock();
  bool changed = true;
  // A new decision starts over even on the same network, where adoptNetworkLocked would return
  // false and leave the mode as it is.
  if (redecide) {
    started_ = true;
    startModeLocked(id, rec, found && !id.IsZero(), now);
  } else {
    changed = adoptNetworkLocked(id, rec, found, now);
  }
  lock.unlock();
  if (changed) host_.kick();
}

bool modeState::adoptNetworkLocked(const NetworkID& id, const ModeRecord& rec, bool found, rt::TimePoint now) {
  const bool had = started_;
  started_ = true;
  if (had) {
    if (id == net_) return false;
    // Failing to identify the network is not taken as a change: the mode and the known id stay.
    if (id.IsZero()) return false;
    // A network that gains its id while no record exists for it counts as the one in use so far,
    // and its verdict is kept. If there is a record, the mode starts again from that.
    if (net_.IsZero() && !found) {
      identifiedLocked(id, now);
      return true;
    }
    endStintLocked(now);
    log_.Info("the network changed", "network", id.String(), "was", net_.String());
  }
  startModeLocked(id, rec, found && !id.IsZero(), now);
  return true;
}

void modeState::identifiedLocked(const NetworkID& id, rt::TimePoint now) {
  net_ = id;
  log_.Info("the network is identified", "network", id.String());
  // storeLocked queues nothing while net_ is zero, so what was learned before the network had an
  // id is saved here.
  if (!(rec_ == ModeRecord{})) storeLocked(now);
}

void modeState::startModeLocked(const NetworkID& id, ModeRecord rec, bool found, rt::TimePoint now) {
  if (!found) rec = ModeRecord{};
  // What UDP did before is evidence for a decision taken anew on the same
  // network, and none for another one.
  if (epoch_ == 0 || id != net_) ++epoch_;
  net_ = id;
  rec_ = std::move(rec);
  every_ = clampEvery(rec_.ProbeEvery);
  // A stored failure time ahead of the wall clock is cut to now; otherwise it could push the next
  // probe far into the future.
  lastFail_ = std::min(steadyOf(rec_.LastFailure, now), now);
  failN_ = 0;
  returned_ = rt::TimePoint{};
  dropProbeLocked();

  std::string mode, reason;
  bool racing = false, askRates = false;
  if (!found) {
    mode = modeUDP;
    reason = "no verdict yet on this network";
    racing = true;
  } else if (rec_.Mode == modeTCP) {
    mode = modeTCP;
    reason = "remembered for this network: " + rec_.Reason;
    askRates = !reachabilityReason(rec_.Reason);
  } else {
    // The direction with the highest rate over either carrier decides, and a tie goes to down.
    const size_t d = std::max(rec_.UpUDP, rec_.UpTCP) > std::max(rec_.DownUDP, rec_.DownTCP) ? dirUp : dirDown;
    const uint64_t u = d == dirUp ? rec_.UpUDP : rec_.DownUDP;
    const uint64_t t = d == dirUp ? rec_.UpTCP : rec_.DownTCP;
    // TCP must have been at least a quarter faster: with udp at 4 MB/s and tcp at 5 MB/s, 1.25 * 4
    // <= 5 holds and tcp is chosen. A udp rate of 0 does not lead to tcp here.
    if (u > 0 && 1.25 * static_cast<double>(u) <= static_cast<double>(t)) {
      mode = modeTCP;
      reason = gofmt::Sprintf("tcp delivered %s %s against udp's %s on this network", mbit(static_cast<double>(t)),
                              dirName(d), mbit(static_cast<double>(u)));
      askRates = true;
    } else {
      mode = modeUDP;
      reason = "udp remembered for this network";
    }
  }
  const bool changed = mode != mode_;
  mode_ = mode;
  reason_ = reason;
  racing_ = racing;
  askRates_ = askRates;
  since_ = now;
  // Must follow the assignment of mode_, which decides whether the round is active.
  beginRoundLocked();
  resetStintLocked(now);
  next_ = rt::TimePoint{};
  if (mode_ == modeTCP) {
    next_ = now + timing_.ProbeFirst;
    // The remembered interval still runs from the last failure. If that was 10 s ago, with an
    // interval of 60 s and a ProbeFirst of 30 s, the probe comes in 50 s and not in 30.
    if (!isZero(lastFail_) && lastFail_ + every_ > next_) next_ = lastFail_ + every_;
  }
  if (host_.modeAutoLocked() && (changed || found)) {
    log_.Info("carrier mode for this network", "mode", mode_, "reason", reason_, "network", net_.String(),
              "next probe", wallText(wallOf(next_, now)));
  }
}

// storeLocked copies every_ and lastFail_ into the record as well, so a caller that changes them
// must do so before this call, as toTCPLocked does.
void modeState::switchLocked(std::string_view mode, std::string reason, rt::TimePoint now) {
  endStintLocked(now);
  mode_ = mode;
  reason_ = std::move(reason);
  since_ = now;
  racing_ = false;
  resetStintLocked(now);
  rec_.Mode = mode_;
  rec_.Reason = reason_;
  storeLocked(now);
  if (host_.hasSessionLocked()) host_.setTCPModeLocked(mode_ == modeTCP);
  log_.Info("carrier mode switched", "mode", mode_, "reason", reason_, "network", net_.String());
}

void modeState::toTCPLocked(std::string reason, bool askRates, rt::TimePoint now) {
  // Each return to UDP that fails within QuickFall doubles the wait, 60 s to 120 s for example, up
  // to the limit in clampEvery. Clearing returned_ below makes one return count once.
  if (!isZero(returned_) && now - returned_ < timing_.QuickFall) {
    every_ = clampEvery(2 * every_);
    log_.Info("udp failed soon after returning; the probe interval doubles", "interval", every_);
  }
  returned_ = rt::TimePoint{};
  lastFail_ = now;
  next_ = now + every_;
  askRates_ = askRates;
  round_.active = false;
  failN_ = 0;
  dropProbeLocked();
  switchLocked(modeTCP, std::move(reason), now);
  // Comes after the switch, so a UDP carrier reported closed from here on finds mode_ at tcp and
  // udpFailureLocked does not count it.
  host_.abandonUDPLocked();
}

std::optional<rt::TimePoint> modeState::t1Round::deadline() const {
  if (!active || !connected || !tcpDone || nports < t1Ports || isZero(first)) return std::nullopt;
  // Counted from the first UDP attempt, not from the moment the last condition was met, so the
  // deadline may already have passed when it first exists.
  return first + std::min(std::max(t1ConnectTimes * connect, t1Floor), t1Ceiling);
}

void modeState::beginRoundLocked() {
  round_ = t1Round{};
  round_.active = host_.modeAutoLocked() && mode_ == modeUDP;
  // With a session up, its known connect time stands in for a new TCP dial, and the round waits
  // for UDP attempts alone.
  if (round_.active && host_.hasSessionLocked()) {
    if (auto c = host_.streamConnectLocked()) {
      round_.connect = *c;
      round_.connected = true;
      round_.tcpDone = true;
    }
  }
}

void modeState::roundAttemptLocked(uint16_t port, rt::TimePoint now) {
  if (!round_.active) return;
  if (isZero(round_.first)) round_.first = now;
  auto used = std::span(round_.ports).first(round_.nports);
  // Counts distinct ports: attempts on 4000, 4000 and 4001 make nports 2. The limit keeps the
  // index below inside the array.
  if (std::find(used.begin(), used.end(), port) != used.end() || round_.nports >= t1PortsKept) return;
  round_.ports[round_.nports++] = port;
}

void modeState::roundConnected(rt::Duration connect) {
  std::lock_guard lock(mu_);
  if (!round_.active || round_.connected) return;
  round_.connect = connect;
  round_.connected = true;
}

void modeState::roundHandshaken() {
  std::lock_guard lock(mu_);
  if (round_.active) round_.tcpDone = true;
}

void modeState::checkT1Locked(rt::TimePoint now) {
  auto d = round_.deadline();
  if (!d || now < *d) return;
  toTCPLocked(gofmt::Sprintf("%s on %d ports while tcp answered", "udp handshake unanswered", round_.nports), false,
              now);
}

rt::Duration modeState::modeWakeLocked(rt::TimePoint now) const {
  auto d = round_.deadline();
  // Only a deadline that the next maintenance round checks may shorten the
  // wait; any other would wake the loop at once, again and again.
  if (!d || !host_.modeAutoLocked() || !host_.hasSessionLocked()) return maintainEvery;
  // A deadline 200 ms away gives at most 200 ms; one that has passed gives zero rather than a
  // negative wait.
  return std::clamp<rt::Duration>(*d - now, rt::Duration(0), maintainEvery);
}

void modeState::udpAnswered(uint64_t epoch) {
  std::lock_guard lock(mu_);
  // An answer to an attempt from an earlier epoch belongs to another network and says nothing
  // about this one.
  if (epoch == epoch_) udpReachedLocked(clock_.Now());
}

void modeState::udpReachedLocked(rt::TimePoint now) {
  if (!host_.modeAutoLocked()) return;
  // An answer ends the round even if the mode is not racing, so checkT1Locked can no longer fall
  // back to tcp.
  round_.active = false;
  if (mode_ != modeUDP || !racing_) return;
  racing_ = false;
  reason_ = "udp answered on this network";
  rec_.Reason = reason_;
  rec_.Mode = modeUDP;
  storeLocked(now);
  log_.Info("udp answered; this network keeps udp mode", "network", net_.String());
}

void modeState::udpFailureLocked(std::string_view what, rt::TimePoint now) {
  // A failure counts against UDP only while TCP is healthy and the network is up; otherwise the
  // cause may be the network itself.
  if (!host_.modeAutoLocked() || mode_ != modeUDP || !host_.hasSessionLocked() || !host_.tcpHealthyLocked() ||
      host_.offlineLocked()) {
    return;
  }
  fails_[failNext_] = now;
  failNext_ = (failNext_ + 1) % t2Ring;
  failN_ = std::min<int>(failN_ + 1, t2Ring);
  log_.Debug("udp failure", "what", what, "in a row", failN_);
  if (failN_ < t2Failures) return;
  // failNext_ is one past the newest entry, so t2Failures steps back is the oldest of the latest
  // group; adding t2Ring keeps the index from going negative. For a ring of 8, a group of 3 and
  // failNext_ at 1, that is slot 6, and slots 6, 7 and 0 hold the group.
  const rt::TimePoint third = fails_[(failNext_ + t2Ring - t2Failures) % t2Ring];
  // Too spread out for now, but the entries stay, and the next failure is measured against a later
  // start.
  if (now - third > t2Window) return;
  toTCPLocked(gofmt::Sprintf("%s: %d failures within %v, the last %s", "udp failing", t2Failures,
                             wholeSeconds(now - third), what),
              false, now);
}

void modeState::joinFailedLocked(bool probeDial, const Error& err, rt::TimePoint now) {
  // A probe that has no carrier yet is settled by this dial. It returns without adding to the
  // failure count, and an error other than an unanswered handshake is no verdict on UDP.
  if (probeDial && probe_.active && !probe_.carrier) {
    if (host_.offlineLocked()) {
      endProbeLocked(probeInconclusive, "the network went away", now);
    } else if (errs::Is(err, carrier::ErrUDPUnanswered)) {
      endProbeLocked(probeFailed, "its handshake went unanswered", now);
    } else {
      endProbeLocked(probeInconclusive, err.Message(), now);
    }
    return;
  }
  if (errs::Is(err, carrier::ErrUDPUnanswered)) udpFailureLocked("a udp handshake unanswered", now);
}

void modeState::udpClosedLocked(const udpClosedInfo& c, rt::TimePoint now) {
  if (probe_.active && probe_.carrier && probe_.carrier == c.carrier) {
    // Checked first, since without a network even a dead carrier proves nothing about UDP.
    if (host_.offlineLocked()) {
      endProbeLocked(probeInconclusive, "the network went away", now);
    } else if (c.dead) {
      endProbeLocked(probeFailed, "its carrier was declared dead", now);
    } else if (c.seenDraining && !c.planned) {
      endProbeLocked(probeFailed, "its carrier was drained as throttled", now);
    } else {
      endProbeLocked(probeInconclusive, "its carrier closed", now);
    }
    return;
  }
  // Planned closings, carriers already draining and those of an older session are no evidence
  // against UDP.
  if (c.planned || c.seenDraining || !c.ofLiveSession) return;
  if (c.dead) {
    udpFailureLocked("a udp carrier declared dead", now);
  } else if (!c.proven && now - c.since < unprovenWithin) {
    udpFailureLocked("a udp carrier closed unproven", now);
  }
}

void modeState::storeLocked(rt::TimePoint now) {
  if (!memory_ || nodeID_.empty() || net_.IsZero()) return;
  rec_.ProbeEvery = every_;
  rec_.LastFailure = wallOf(lastFail_, now);
  rec_.Updated = clock_.Wall();
  // One entry is kept for each network, so a later verdict replaces one not yet written. When the
  // queue is full, the oldest entry is dropped unwritten.
  for (auto& p : pending_) {
    if (p.net == net_) {
      p.rec = rec_;
      return;
    }
  }
  if (pending_.size() >= pendingStores) pending_.erase(pending_.begin());
  pending_.push_back(pendingStore{net_, rec_});
}

void modeState::flushMemory() {
  if (!memory_) return;
  std::vector<pendingStore> out;
  {
    std::lock_guard lock(mu_);
    out.swap(pending_);
  }
  // Runs after mu_ is released, so storage does not hold up the connection; the caller must not
  // hold mu_ either.
  for (const auto& p : out) memory_->Store(p.net, nodeID_, p.rec);
}

void modeState::NetworkChanged() {
  {
    std::lock_guard lock(mu_);
    // Makes the lookup in refreshNetwork due again without waiting for the Evaluate interval.
    netAt_ = rt::TimePoint{};
  }
  host_.kick();
}

// applyTunables calls this before it writes the new mode to opts_, so the work here still runs
// under the old settings.
void modeState::leaveAutoLocked(rt::TimePoint now) {
  endStintLocked(now);
  dropProbeLocked();
  round_.active = false;
}

void modeState::offlineLocked(rt::TimePoint now) {
  // Attempts made without a network go unanswered whatever UDP can do, so the round must not run
  // on to its deadline.
  round_.active = false;
  if (probe_.active) endProbeLocked(probeInconclusive, "the network went away", now);
}

}  // namespace vrx::client
