// The measuring half of the carrier mode: the rate model fed every
// evaluation, the throughput rules, the stints written into the record and
// the UDP probes out of TCP mode.
#include <algorithm>

#include "engine/internal/client/mode.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::client {

namespace {

// Each new sample moves an average by a twelfth of the gap: an average of 120 fed with 240 becomes
// 130.
constexpr double avgWeight = 12;

uint64_t recRate(const ModeRecord& r, size_t dir, size_t kind) {
  if (dir == dirUp) return kind == kUDP ? r.UpUDP : r.UpTCP;
  return kind == kUDP ? r.DownUDP : r.DownTCP;
}

void setRecRate(ModeRecord& r, size_t dir, std::string_view mode, uint64_t v) {
  const bool udp = mode == modeUDP;
  if (dir == dirUp) {
    (udp ? r.UpUDP : r.UpTCP) = v;
  } else {
    (udp ? r.DownUDP : r.DownTCP) = v;
  }
}

}  // namespace

// Feeds one evaluation's rates for one direction. A zero rate is skipped instead of averaged in,
// so idle time doesn't drag the average down, and the first sample seeds the average so that it
// needn't climb from zero.
void modeState::dirModes::feed(rt::TimePoint now, int64_t minute, bool probing, rt::Duration step, uint64_t udp,
                               uint64_t tcp) {
  const std::array<uint64_t, 2> v{udp, tcp};
  bool isLoaded = false;
  for (size_t k : {kUDP, kTCP}) {
    if (v[k] == 0) continue;
    isLoaded = true;
    const double x = static_cast<double>(v[k]);
    if (!has[k]) {
      avg[k] = x;
      has[k] = true;
    } else {
      avg[k] += (x - avg[k]) / avgWeight;
    }
  }
  // A step counts as loaded once, even if both kinds carried traffic. The timestamps form a ring,
  // so the oldest of loadedKept entries is overwritten.
  if (isLoaded) {
    loaded[loadedNext] = now;
    loadedNext = (loadedNext + 1) % loadedKept;
    stintLoaded += step;
    if (probing) probeLoaded += step;
  }
  if (probing && udp != 0) ++probeUDP;
  if (has[kUDP]) {
    // A slot comes round again every peakSlots minutes. Its stored minute tells a value of this
    // minute, which is raised to the maximum, from a leftover, which is replaced.
    peakSlot& s = peaks[static_cast<size_t>(((minute % peakSlots) + peakSlots) % peakSlots)];
    if (s.minute == minute) {
      s.top = std::max(s.top, avg[kUDP]);
    } else {
      s.minute = minute;
      s.top = avg[kUDP];
    }
  }
}

// Looks at the current minute and the peakSlots - 1 before it. Older slots may still sit in the
// array when UDP was idle, hence the test on the minute; with nothing recent the result is 0.
double modeState::dirModes::peak(int64_t minute) const {
  double top = 0;
  for (const auto& s : peaks) {
    if (s.minute > minute - static_cast<int64_t>(peakSlots) && s.minute <= minute) top = std::max(top, s.top);
  }
  return top;
}

// Counts loaded evaluations, not elapsed time: 30 stamps in the window with a step of 2 s give 60
// s. Ring entries never written hold the default time point and are skipped.
rt::Duration modeState::dirModes::loadedWithin(rt::TimePoint now, rt::Duration window, rt::Duration step) const {
  int n = 0;
  for (const auto& t : loaded) {
    if (t != rt::TimePoint{} && now - t < window) ++n;
  }
  return step * n;
}

// Loaded time decides first and the summed rate breaks a tie; without traffic in either direction
// the answer is down.
size_t modeState::busier(rt::TimePoint now) const {
  const auto& down = dirs_[dirDown];
  const auto& up = dirs_[dirUp];
  const rt::Duration ld = down.loadedWithin(now, t3bWindow, timing_.Evaluate);
  const rt::Duration lu = up.loadedWithin(now, t3bWindow, timing_.Evaluate);
  if (lu > ld || (lu == ld && up.sum() > down.sum())) return dirUp;
  return dirDown;
}

// Holds the node's report until the next evaluation takes it; a second report before then replaces
// the first.
void modeState::nodeRatesLocked(uint64_t rateDatagram, uint64_t rateStream) {
  down_ = {rateDatagram, rateStream};
  downFresh_ = true;
}

void modeState::evaluateLocked(rt::TimePoint now) {
  if (now < evalAt_) return;
  evalAt_ = now + timing_.Evaluate;
  if (!host_.hasSessionLocked()) return;
  auto [udpUp, tcpUp] = host_.busyRatesLocked();
  std::array<uint64_t, 2> down{};
  // A report is used for one evaluation only. Without a fresh one the down rates stay zero, which
  // feed takes as no sample, not as a slow one.
  if (downFresh_) {
    down = down_;
    downFresh_ = false;
  }
  feedLocked(now, down, {udpUp, tcpUp});
}

// Both directions are fed before anything is judged, so the rules below see this evaluation's
// sample. Time spent waiting for a probe carrier adds nothing to the probe's totals.
void modeState::feedLocked(rt::TimePoint now, std::array<uint64_t, 2> down, std::array<uint64_t, 2> up) {
  const bool probing = probe_.active && probe_.carrier;
  const int64_t minute = minuteOf(now);
  dirs_[dirDown].feed(now, minute, probing, timing_.Evaluate, down[kUDP], down[kTCP]);
  dirs_[dirUp].feed(now, minute, probing, timing_.Evaluate, up[kUDP], up[kTCP]);
  if (!host_.modeAutoLocked()) return;
  if (now - writtenAt_ >= stintWrite) writeStintLocked(now);
  if (mode_ == modeUDP && every_ != timing_.ProbeFirst && now - since_ >= timing_.HoldReset) {
    every_ = timing_.ProbeFirst;
    log_.Info("udp held for an hour; the probe interval returns to its start", "interval", every_);
    storeLocked(now);
  }
  if (probe_.active) {
    judgeProbeLocked(now);
  } else if (mode_ == modeUDP) {
    checkT3Locked(now);
  }
}

// Two rules can end UDP mode: a collapse, checked per direction against what UDP itself delivered
// before, and being slower than the remembered TCP rate, checked in the busier direction only.
void modeState::checkT3Locked(rt::TimePoint now) {
  const int64_t minute = minuteOf(now);
  for (size_t d : {dirDown, dirUp}) {
    dirModes& m = dirs_[d];
    if (!m.has[kUDP]) {
      m.low = 0;
      continue;
    }
    double ref = m.peak(minute);
    double u = m.avg[kUDP];
    // With a reference of 40 that reaches the floor, an average of 9 counts as collapsed and one
    // of 10 does not.
    bool collapsed = ref >= t3aFloor && u < ref / 4;
    if (!collapsed) {
      // If UDP has been slow for the whole window, the recent peak is low too and shows no drop.
      // The recorded UDP rate then serves as the reference, compared with both kinds added
      // together.
      const double r = static_cast<double>(recRate(rec_, d, kUDP));
      if (r >= t3aFloor && m.avg[kTCP] + u < r / 4) {
        collapsed = true;
        ref = r;
        u = m.avg[kTCP] + u;
      }
    }
    if (!collapsed) {
      m.low = 0;
      continue;
    }
    // The count must be unbroken, since one evaluation without a collapse sets it back to zero. If
    // the TCP comparison below then says stay, the count is kept and the comparison is repeated
    // next time.
    if (++m.low < t3aRounds) continue;
    // The comparison the rule is defined by: a remembered TCP rate equal to
    // one and a half times what UDP still delivers already gives way.
    const double t = static_cast<double>(recRate(rec_, d, kTCP));
    // With no remembered TCP rate there is nothing to hold the switch back. Otherwise UDP at 8
    // gives way to a remembered 12, but not to 11.
    if (t == 0 || 1.5 * m.avg[kUDP] <= t) {
      toTCPLocked(gofmt::Sprintf("udp collapsed %s: %s, under a quarter of %s", dirName(d), mbit(u), mbit(ref)), true,
                  now);
      return;
    }
  }
  const size_t d = busier(now);
  const dirModes& m = dirs_[d];
  const double t = static_cast<double>(recRate(rec_, d, kTCP));
  // Needs enough loaded time in the window, so a brief transfer can't trigger it. Against a
  // remembered 90, a sum of 59 switches and 60 stays.
  if (t != 0 && m.loadedWithin(now, t3bWindow, timing_.Evaluate) >= t3bBusy && m.sum() < t * 2 / 3) {
    toTCPLocked(gofmt::Sprintf("udp slower than tcp %s: %s against %s remembered for tcp mode", dirName(d),
                               mbit(m.sum()), mbit(t)),
                true, now);
  }
}

// A direction that was loaded too briefly keeps its earlier record. The write time moves even if
// nothing was recorded, so the next attempt comes a full stintWrite later.
void modeState::writeStintLocked(rt::TimePoint now) {
  writtenAt_ = now;
  bool wrote = false;
  for (size_t d : {dirDown, dirUp}) {
    if (dirs_[d].stintLoaded < stintLoaded) continue;
    setRecRate(rec_, d, mode_, static_cast<uint64_t>(dirs_[d].sum()));
    wrote = true;
  }
  if (wrote) storeLocked(now);
}

// The rates are filed under the current mode_, so this has to run before mode_ changes.
void modeState::endStintLocked(rt::TimePoint now) {
  if (host_.modeAutoLocked()) writeStintLocked(now);
}

void modeState::resetStintLocked(rt::TimePoint now) {
  dirs_ = {};
  downFresh_ = false;
  writtenAt_ = now;
}

void modeState::maybeStartProbeLocked(rt::TimePoint now) {
  if (!host_.modeAutoLocked() || mode_ != modeTCP || probe_.active || !host_.hasSessionLocked() ||
      next_ == rt::TimePoint{} || now < next_) {
    return;
  }
  probe_ = probeRun{true, now, nullptr, {}};
  // Only the UDP side is cleared, so the probe is judged on its own traffic; the TCP average stays
  // as the rate to compare with.
  for (auto& m : dirs_) {
    m.avg[kUDP] = 0;
    m.has[kUDP] = false;
    m.probeUDP = 0;
    m.probeLoaded = rt::Duration(0);
  }
  log_.Info("udp probe started", "interval", every_, "network", net_.String());
}

// A carrier that replaces the probe's own takes its place without moving the attach time, so the
// proof period continues. Otherwise only a dial marked as a probe is accepted, and only while none
// is held.
void modeState::udpAttachedLocked(bool probeDial, uint16_t port, const modeCarrierPtr& c,
                                  const modeCarrierPtr& replaced, rt::TimePoint now) {
  if (!probe_.active) return;
  if (replaced && replaced == probe_.carrier) {
    probe_.carrier = c;
    return;
  }
  if (probeDial && !probe_.carrier) {
    probe_.carrier = c;
    probe_.attached = now;
    log_.Info("udp probe carrier attached", "port", port);
  }
}

void modeState::judgeProbeLocked(rt::TimePoint now) {
  if (!probe_.carrier) {
    if (now - probe_.started >= timing_.ProbeGiveUp) endProbeLocked(probeInconclusive, "no probe carrier attached", now);
    return;
  }
  const size_t d = busier(now);
  const dirModes& m = dirs_[d];
  const double u = m.avg[kUDP], t = m.avg[kTCP];
  const int carriers = std::max(host_.carriersLocked(), 1);
  // UDP mode keeps one TCP carrier, hence one share of the TCP rate plus the probe's rate for each
  // UDP carrier. TCP at 80 over 4 carriers and a probe at 30 with 3 UDP carriers predict 20 + 90 =
  // 110, against 80 + 30 = 110 now.
  const double predicted = t / carriers + host_.udpCarriersLocked() * u;
  const double current = t + u;
  // Where the probe stands on each of its conditions, for a probe that
  // never comes to a verdict.
  const auto held = rt::Duration(std::chrono::round<std::chrono::seconds>(now - probe_.attached));
  log_.Debug("udp probe judged", "held", held, "bytes", probe_.carrier->Bytes(), "udp evaluations", m.probeUDP,
             "loaded", m.probeLoaded, "udp", mbit(u), "tcp", mbit(t), "dir", dirName(d));
  // Failure needs enough loaded time, so a few poor samples don't decide it. When askRates_ is
  // off, rates neither fail the probe nor hold back a pass.
  if (askRates_ && m.probeLoaded >= probeLoaded && predicted < 0.8 * current) {
    endProbeLocked(probeFailed,
                   gofmt::Sprintf("udp mode would deliver %s %s against tcp mode's %s", mbit(predicted), dirName(d),
                                  mbit(current)),
                   now);
    return;
  }
  if (now - probe_.attached >= timing_.ProbeProof && probe_.carrier->Bytes() >= probeBytes &&
      m.probeUDP >= probeEvals && (!askRates_ || predicted >= 0.8 * current)) {
    passProbeLocked(gofmt::Sprintf("held up %v and delivered %s %s",
                                   std::chrono::round<std::chrono::seconds>(now - probe_.attached), mbit(u), dirName(d)),
                    now);
    return;
  }
  // Counted from the start of the probe, not from the attach, so a late carrier leaves less time
  // for a verdict.
  if (now - probe_.started >= timing_.ProbeGiveUp) {
    endProbeLocked(probeInconclusive,
                   gofmt::Sprintf("%v without a verdict, %v loaded", timing_.ProbeGiveUp, m.probeLoaded), now);
  }
}

// Clears the probe directly, since dropProbeLocked would retire the carrier. Unsetting next_
// leaves no further probe scheduled.
void modeState::passProbeLocked(std::string why, rt::TimePoint now) {
  // The probe's carrier stays on as one of the UDP carriers.
  probe_ = probeRun{};
  next_ = rt::TimePoint{};
  returned_ = now;
  log_.Info("udp probe passed", "why", why, "network", net_.String());
  switchLocked(modeUDP, "udp probe passed: " + why, now);
}

// Only a failure lengthens the wait: an interval of 10 minutes is doubled to 20, subject to
// clampEvery, while an inconclusive probe is tried again after the same interval.
void modeState::endProbeLocked(probeVerdict v, std::string_view why, rt::TimePoint now) {
  dropProbeLocked();
  if (v == probeFailed) {
    every_ = clampEvery(2 * every_);
    lastFail_ = now;
    log_.Info("udp probe failed", "why", why, "next in", every_, "network", net_.String());
  } else {
    log_.Info("udp probe inconclusive", "why", why, "next in", every_, "network", net_.String());
  }
  next_ = now + every_;
  storeLocked(now);
}

// The carrier is moved out and the probe reset first, so retireLocked runs with no probe active.
void modeState::dropProbeLocked() {
  if (!probe_.active) return;
  modeCarrierPtr c = std::move(probe_.carrier);
  probe_ = probeRun{};
  if (c) host_.retireLocked(c);
}

}  // namespace vrx::client
