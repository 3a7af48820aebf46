// The busy-rate meter: how many bytes a second the session delivers while it
// has work waiting for its carriers, so that an idle session does not report
// its idleness as its capacity.
#include <algorithm>

#include "engine/internal/session/session.h"

namespace vrx::session {

void Session::ackedSinceTick() {
  std::array<deliveredMark, MaxCarriers> now{};
  size_t n = 0;
  for (auto& cs : carriers_) {
    if (n == now.size()) break;
    uint64_t before = cs->delivered;
    bool found = false;
    for (size_t i = 0; i < busy_.marked; i++) {
      if (busy_.marks[i].serial == cs->serial) {
        before = busy_.marks[i].delivered;
        found = true;
        break;
      }
    }
    // A carrier without a mark counts from its next tick on.
    if (!found) before = cs->delivered;
    busy_.bytes[cs->dgram ? kindDatagram : kindStream] += cs->delivered - before;
    now[n++] = {cs->serial, cs->delivered};
  }
  busy_.marks = now;
  busy_.marked = n;
}

bool Session::waitingForCarriers(rt::TimePoint now) const {
  if (!dgrams_.empty() && now <= dgrams_.back().deadline) return true;
  auto sendable = [this](const StreamPtr& st) { return st && !st->gone_ && sendState(*st).first; };
  for (auto& cs : carriers_) {
    if (std::any_of(cs->ready.begin(), cs->ready.end(), sendable)) return true;
  }
  return std::any_of(unpinned_.begin(), unpinned_.end(), sendable);
}

void Session::noteBusy(rt::TimePoint now) {
  ackedSinceTick();
  int64_t sec = (now - born_) / std::chrono::seconds(1);
  if (sec != busy_.sec) {
    busy_.ring[static_cast<size_t>(busy_.sec % busySecondsKept)] = {busy_.sec, busy_.ticks >= busyTicksPerSecond,
                                                                     busy_.bytes};
    busy_.sec = sec;
    busy_.ticks = 0;
    busy_.bytes = {};
  }
  if (waitingForCarriers(now)) busy_.ticks++;
}

std::pair<uint64_t, uint64_t> Session::busyRatesLocked(rt::TimePoint now) const {
  int64_t sec = (now - born_) / std::chrono::seconds(1);
  int count = 0;
  uint64_t dgram = 0, stream = 0;
  for (const auto& b : busy_.ring) {
    if (!b.busy || b.sec < sec - busySecondsKept || b.sec > sec - 1) continue;
    count++;
    dgram = std::max(dgram, b.bytes[kindDatagram]);
    stream = std::max(stream, b.bytes[kindStream]);
  }
  if (count < busySecondsNeeded) return {0, 0};
  return {dgram, stream};
}

std::pair<uint64_t, uint64_t> Session::BusyRates() const {
  std::lock_guard lock(mu_);
  return busyRatesLocked(clock_.Now());
}

}  // namespace vrx::session
