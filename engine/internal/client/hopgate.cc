/*
 * Decides when a UDP carrier may move to another node port and remembers the ports where hops
 * failed. A carrier takes a port from NextPort, asks leave with BeginHop and reports through
 * EndHop; in between, target_ shows the node's port pick which port is spoken for. Gate state and
 * the bad-port list are guarded by the node's mutex, and the session is asked for its carriers
 * before that mutex is taken.
 */
#include "engine/internal/client/hopgate.h"

#include <algorithm>

namespace vrx::client {

bool badPorts::markLocked(uint16_t port, rt::TimePoint now) {
  const rt::TimePoint until = now + badPortFor;
  for (auto& b : list_) {
    if (b.port == port) {
      b.until = until;
      return false;
    }
  }
  // Reached only for an unlisted port, so a full list gives up the entry that expires soonest and
  // stays at 64.
  if (list_.size() >= maxBadPorts) {
    // min_element keeps the first among equals.
    auto first = std::min_element(list_.begin(), list_.end(),
                                  [](const badPort& a, const badPort& b) { return a.until < b.until; });
    list_.erase(first);
  }
  list_.push_back(badPort{port, until});
  return true;
}

void badPorts::pruneLocked(rt::TimePoint now) {
  // The bound is inclusive: a port marked at 0 s is gone when now is 600 s.
  std::erase_if(list_, [now](const badPort& b) { return b.until <= now; });
}

bool badPorts::hasLocked(uint16_t port) const {
  return std::any_of(list_.begin(), list_.end(), [port](const badPort& b) { return b.port == port; });
}

hopGate::hopGate(hopHost& n, const void* sess, InfosFunc infos, session::CarrierPtr self, uint16_t port)
    : n_(n), sess_(sess), infos_(std::move(infos)), self_(self.get()), port_(port) {}

std::optional<uint16_t> hopGate::NextPort() {
  std::lock_guard lock(n_.hopMutex());
  if (done_) return std::nullopt;
  // The old offer goes first, so a pick that finds nothing leaves no port reserved.
  target_ = 0;
  auto p = n_.pickPortLocked(*this);
  if (p) target_ = *p;
  return p;
}

bool hopGate::BeginHop(bool suspect) {
  // The session is asked before the node's mutex is taken: the lock order
  // puts the node's mutex first.
  std::vector<session::CarrierInfo> list;
  if (!suspect && infos_) list = infos_();
  std::lock_guard lock(n_.hopMutex());
  if (done_) return false;
  auto refuse = [this] {
    target_ = 0;
    return false;
  };
  if (!suspect) {
    const rt::TimePoint now = n_.hopClock().Now();
    if (hopping_ || n_.hopInSessionLocked(*this)) return refuse();
    // last_ is zero until a hop has ended, so the first one waits for no spacing. After that,
    // 4.999 s is refused and 5 s passes.
    if (last_ != rt::TimePoint{} && now - last_ < hopSpacing) return refuse();
    int live = 0;
    for (const auto& c : list) {
      // A draining carrier neither counts as live nor blocks the hop by being suspect.
      if (c.Draining) continue;
      if (c.Suspect) return refuse();
      ++live;
    }
    if (live < 2) return refuse();
  }
  // A forced hop may begin while one is running; began_ keeps the earlier start, from which
  // othersAcked counts.
  if (!hopping_) began_ = n_.hopClock().Now();
  hopping_ = true;
  return true;
}

void hopGate::EndHop(uint16_t port, carrier::HopResult result) {
  std::vector<session::CarrierInfo> list;
  if (result == carrier::HopFailed && infos_) list = infos_();
  bool listed = false;
  {
    std::lock_guard lock(n_.hopMutex());
    // A result that comes after releaseLocked, or a second time, changes neither port_ nor the bad
    // ports.
    if (!hopping_) return;
    const rt::TimePoint now = n_.hopClock().Now();
    hopping_ = false;
    target_ = 0;
    last_ = now;
    switch (result) {
      case carrier::HopSwitched:
        port_ = port;
        break;
      case carrier::HopFailed:
        if (othersAcked(list, now)) listed = n_.badLocked().markLocked(port, now);
        break;
      default:
        // Answered, or the carrier closed first: the port did not fail.
        break;
    }
  }
  if (listed) {
    n_.hopLog().Info("a node port was marked bad: a hop to it failed while another carrier was acknowledged", "port",
                     port, "for", badPortFor);
  }
}

bool hopGate::othersAcked(const std::vector<session::CarrierInfo>& list, rt::TimePoint now) const {
  return std::any_of(list.begin(), list.end(), [&](const session::CarrierInfo& c) {
    return c.Carrier.get() != self_ && c.LastAcked >= began_ && c.LastAcked <= now;
  });
}

void hopGate::releaseLocked() {
  done_ = true;
  hopping_ = false;
  target_ = 0;
}

}  // namespace vrx::client
