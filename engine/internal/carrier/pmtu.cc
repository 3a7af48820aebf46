#include "engine/internal/carrier/pmtu.h"

#include <algorithm>

namespace vrx::carrier {

PMTU::PMTU(bool v6, std::function<void(int)> onHole)
    : max_(v6 ? UDPMax6 : UDPMax4),
      rungs_{max_, pmtuRung1, pmtuRung2, v6 ? pmtuRung3v6 : pmtuRung3v4},
      ceiling_(max_),
      onHole_(std::move(onHole)) {}

void PMTU::clearProbe() {
  probe_ = 0;
  lost_ = 0;
  expired_ = 0;
  inFlight_ = false;
}

void PMTU::setSize(int n) {
  cur_ = n;
  size_.store(n, std::memory_order_release);
}

void PMTU::begin() {
  phase_ = pmtuLadder;
  rung_ = 0;
  rungs_[0] = ceiling_;
  hi_ = ceiling_ + 1;
  again_.reset();
  run_.losses = 0;
  confirm_ = false;
  abandoned_ = 0;
  clearProbe();
}

void PMTU::endConfirm() {
  if (!confirm_) return;
  confirm_ = false;
  clearProbe();
}

void PMTU::probeLost() {
  if (++lost_ < pmtuProbes) return;
  // Three tries at one size: it does not pass.
  abandoned_ = probe_;
  abandonedHi_ = hi_;
  hi_ = std::min(hi_, probe_);
  clearProbe();
}

void PMTU::fallBack(int s, rt::TimePoint now) {
  banned_ = s;
  bannedTil_ = now + pmtuBanned;
  setSize(UDPBase);
  begin();
}

void PMTU::holeAt(rt::TimePoint now) {
  int s = cur_;
  fallBack(s, now);
  abandoned_ = s;
  abandonedHi_ = hi_;
}

void PMTU::lateAck(int size) {
  if (size != abandoned_ || size <= cur_ || size > ceiling_) return;
  // The answer was only late: the size passes after all, and the search
  // goes on above it.
  if (banned_ == size) banned_ = 0;
  hi_ = std::max(hi_, abandonedHi_);
  abandoned_ = 0;
  setSize(size);
  run_.losses = 0;
  confirm_ = false;
  phase_ = pmtuBinary;
  again_.reset();
  clearProbe();
}

int PMTU::pick(rt::TimePoint now) {
  int limit = hi_;
  if (banned_ > 0 && now < bannedTil_) limit = std::min(limit, banned_);
  if (phase_ == pmtuLadder) {
    for (; rung_ < rungs_.size(); rung_++) {
      int r = rungs_[rung_];
      if (cur_ < r && r < limit) return r;
    }
    phase_ = pmtuBinary;
  }
  if (limit - cur_ >= pmtuConverged) {
    int step = (limit - cur_) / 2 / pmtuStep * pmtuStep;
    return cur_ + std::max(step, pmtuStep);
  }
  phase_ = pmtuDone;
  if (cur_ < ceiling_) again_ = now + pmtuResearch;
  return 0;
}

PMTUAdvice PMTU::next(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar, int& hole) {
  if (inFlight_) {
    rt::TimePoint deadline = sentAt_ + std::max({pmtuMinTimeout, pmtuTimeoutRTTs * srtt, srtt + 4 * rttvar});
    if (now < deadline) return {0, false, deadline - now};
    inFlight_ = false;
    expired_++;
    if (confirm_) {
      // The size in use itself went unanswered: a black hole.
      hole = cur_;
      holeAt(now);
    } else {
      probeLost();
    }
  }
  if (confirm_) return {probe_, true, {}};
  switch (phase_) {
    case pmtuIdle:
      return {};
    case pmtuDone:
      if (!again_) return {};
      if (now < *again_) return {0, false, *again_ - now};
      begin();
      break;
    default:
      break;
  }
  if (probe_ == 0) probe_ = pick(now);
  if (probe_ != 0) return {probe_, true, {}};
  if (again_) return {0, false, *again_ - now};
  return {};
}

void PMTU::report(int hole) {
  if (hole > 0 && onHole_) onHole_(hole);
}

void PMTU::Start(rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  if (phase_ == pmtuIdle) begin();
}

std::optional<rt::Duration> PMTU::Quiet(rt::TimePoint now) const noexcept {
  const int64_t until = quietUntil_.load(std::memory_order_acquire);
  const int64_t t = now.time_since_epoch().count();
  if (t >= until) return std::nullopt;
  return until == quietForever ? rt::Duration{} : rt::Duration(until - t);
}

PMTUAdvice PMTU::Next(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar) {
  if (auto q = Quiet(now)) return {0, false, *q};
  int hole = 0;
  PMTUAdvice a;
  {
    std::lock_guard lock(mu_);
    a = next(now, srtt, rttvar, hole);
    // With no probe out, the answer holds until the time it names (or for
    // good) unless something changes.
    if (!a.OK && !inFlight_) {
      quietUntil_.store(a.Wait > rt::Duration::zero() ? (now + a.Wait).time_since_epoch().count() : quietForever,
                        std::memory_order_release);
    }
  }
  report(hole);
  return a;
}

void PMTU::Sent(int size, uint64_t num, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  if (probe_ == 0 || size != probe_ || inFlight_) return;
  inFlight_ = true;
  sentAt_ = now;
  sentNum_ = num;
}

void PMTU::Acked(int size, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  if (probe_ == 0 || size != probe_) {
    lateAck(size);
    return;
  }
  if (confirm_) {
    // The size in use passes; large losses before the probe were plain loss.
    confirm_ = false;
    run_.from = std::max(run_.from, sentNum_ + 1);
    run_.losses = 0;
    clearProbe();
    return;
  }
  setSize(size);
  run_.losses = 0;
  phase_ = pmtuBinary;
  clearProbe();
}

void PMTU::Lost(int size, rt::TimePoint now) {
  int hole = 0;
  {
    std::lock_guard lock(mu_);
    stir();
    if (probe_ == 0 || size != probe_) return;
    if (expired_ > 0) {
      // The probe timer counted this loss already.
      expired_--;
      return;
    }
    if (!inFlight_) return;
    inFlight_ = false;
    if (confirm_) {
      hole = cur_;
      holeAt(now);
    } else {
      probeLost();
    }
  }
  report(hole);
}

void PMTU::TooBig(int size, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  tooBig(size, 0);
}

void PMTU::Report(int pathSize, int refused, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  if (pathSize > 0) {
    // A datagram that fits the size the report gives was not refused for
    // its size.
    if (refused > 0 && refused <= pathSize) return;
    // The search never goes below the floor, which passes everywhere.
    pathSize = std::max(pathSize, UDPBase);
    tooBig(pathSize + 1, pathSize);
  } else if (refused > 0) {
    tooBig(refused, 0);
  }
}

void PMTU::tooBig(int bad, int fits) {
  if (bad <= UDPBase) return;
  ceiling_ = std::min(ceiling_, bad - 1);
  if (bad > cur_) {
    if (phase_ == pmtuLadder || phase_ == pmtuBinary) {
      hi_ = std::min(hi_, bad);
      // A probe at or above a refused size cannot leave the socket either.
      if (probe_ >= bad) clearProbe();
    }
    return;
  }
  // The size in use no longer passes: down to the size the report gives,
  // or to the floor.
  setSize(std::max(UDPBase, fits));
  endConfirm();
  if (phase_ != pmtuIdle) begin();
}

void PMTU::Resolved(uint64_t num, int size, bool acked, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (num < run_.from) return;
  const bool large = size > UDPBase;
  if (large && !acked) {
    run_.losses++;
    run_.last = std::max(run_.last, num);
    return;
  }
  if (large || !acked) {
    // Large datagrams do pass, or small ones are lost too: plain loss.
    run_.from = num + 1;
    run_.losses = 0;
    endConfirm();
    return;
  }
  if (run_.losses >= pmtuBlackHole && run_.last < num && cur_ > UDPBase && !confirm_) {
    // Small datagrams sent after the large losses pass: check whether the
    // size in use still does.
    confirm_ = true;
    clearProbe();
    probe_ = cur_;
    stir();
  }
}

void PMTU::PathFrom(uint64_t num) {
  std::lock_guard lock(mu_);
  stir();
  run_.from = num;
  run_.losses = 0;
  run_.last = 0;
  endConfirm();
}

void PMTU::Reset(rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  resets_.fetch_add(1, std::memory_order_relaxed);
  setSize(UDPBase);
  ceiling_ = max_;
  banned_ = 0;
  bannedTil_ = {};
  run_.losses = 0;
  endConfirm();
  if (phase_ != pmtuIdle) begin();
}

bool PMTU::Unanswered(int size, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  stir();
  if (size <= UDPBase) return false;
  fallBack(size, now);
  return true;
}

}  // namespace vrx::carrier
