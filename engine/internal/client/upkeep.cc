// Carrier upkeep: what each maintenance round does with the session's
// carriers: observe them, replace stale and worn ones, find the missing and
// the surplus, and choose the slots new carriers are dialed on.
#include "engine/internal/client/node.h"

namespace vrx::client {

namespace {

// Round trip assumed for a carrier that has no measured one yet.
inline constexpr rt::Duration scoreRTT = 1s;
// Bytes per second assumed while no rate is known.
inline constexpr double scoreRate = 8000;
// Bytes charged for each stream on a carrier, on top of its bytes in flight.
inline constexpr int64_t queuedPerStream = 16384;

}  // namespace

// The wrapper type decides first; the DatagramCarrier flag counts only for a carrier that is
// neither a trackedConn nor a trackedUDP.
bool isUDP(const session::CarrierInfo& c) {
  if (std::dynamic_pointer_cast<trackedConn>(c.Carrier)) return false;
  if (std::dynamic_pointer_cast<trackedUDP>(c.Carrier)) return true;
  return c.DatagramCarrier;
}

// Estimates the delay on a carrier as its round trip plus the time to send what is queued, so a
// higher score is worse.
rt::Duration pinScore(const session::CarrierInfo& c) {
  const double rtt = std::chrono::duration<double>(c.SRTT > rt::Duration(0) ? c.SRTT : scoreRTT).count();
  const double rate = c.Rate > 0 ? double(c.Rate) : scoreRate;
  const double queued = double(int64_t(c.Streams) * queuedPerStream + c.InFlight);
  return rt::Duration(int64_t((rtt + queued / rate) * 1e9));
}

// Picks the carrier of a kind that is easiest to spare: a suspect one before a healthy one, then
// the highest score or the earliest Attached. On a tie the one listed first stays. The result
// points into list and must not outlive it; it is null when all of the kind are draining or Return
// carriers.
const session::CarrierInfo* surplus(const infoList& list, size_t kind, bool byScore) {
  const session::CarrierInfo* best = nullptr;
  for (const auto& c : list) {
    if (c.Draining || c.Return || (isUDP(c) ? kUDP : kTCP) != kind) continue;
    if (!best) {
      best = &c;
      continue;
    }
    if (c.Suspect != best->Suspect) {
      if (c.Suspect) best = &c;
      continue;
    }
    if (byScore ? pinScore(c) > pinScore(*best) : c.Attached < best->Attached) best = &c;
  }
  return best;
}

// Accepts a Return carrier, unlike surplus(), so that keep() can drain the last one of a kind no
// longer wanted.
const session::CarrierInfo* lastOfKind(const infoList& list, size_t kind) {
  for (const auto& c : list)
    if (!c.Draining && (isUDP(c) ? kUDP : kTCP) == kind) return &c;
  return nullptr;
}

// Marks up to m.tcp and m.udp carriers in list order; one already stale uses up a place too. The
// flags sit on the shared tracked objects, where replaceLocked reads them.
void markStale(const mix& m, const infoList& list) {
  int tcp = m.tcp, udp = m.udp;
  for (const auto& c : list) {
    if (c.Draining) continue;
    if (auto t = std::dynamic_pointer_cast<trackedConn>(c.Carrier); t && tcp > 0) {
      t->stale = true;
      tcp--;
    } else if (auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier); u && udp > 0) {
      u->stale = true;
      udp--;
    }
  }
}

// Only decides, and changes no carrier. A positive missing count is what to dial, a negative one
// is an excess; drain gets at most one carrier of each kind per call.
keepResult keep(const mix& m, const infoList& list, std::array<int, 2> dials, std::array<int, 2> replacing) {
  keepResult out;
  // want is filled by position, so UDP must have index 0 and TCP index 1; 1 - home below relies on
  // this as well.
  std::array<int, 2> active{}, want{m.udp, m.tcp};
  int healthy = 0, total = 0;
  for (const auto& c : list) {
    if (c.Draining) continue;
    active[isUDP(c) ? kUDP : kTCP]++;
    total++;
    if (!c.Suspect) healthy++;
  }
  const size_t home = m.mode == modeUDP ? kUDP : kTCP;
  // With fewer than two healthy carriers and at least one suspect, one extra is wanted: one
  // healthy of three raises a want of 3 to 4. A single healthy carrier on its own does not trigger
  // this, since healthy equals total.
  if (healthy < 2 && healthy != total) {
    if (home == kUDP) want[kUDP]++;
    else if (want[kTCP] > 0) want[kTCP]++;
  }
  std::array<int, 2> mayKeep{};
  const size_t other = 1 - home;
  mayKeep[home] = want[home];
  // The other kind may stay above its own count by what the home kind lacks. With 2 UDP and 1 TCP
  // wanted in UDP mode and no UDP carrier up, three TCP carriers may stay.
  mayKeep[other] = want[other] + std::max(0, want[home] - active[home]);
  // A carrier being replaced is still active but is to go, so it raises the need by one: 3 wanted,
  // 4 active and 1 replacing give 0, not -1.
  for (size_t k : {kUDP, kTCP}) out.missing[k] = want[k] + replacing[k] - active[k] - dials[k];
  for (size_t k : {kUDP, kTCP}) {
    if (out.missing[k] > 0 || active[k] <= mayKeep[k] || replacing[k] > 0 || dials[k] > 0) continue;
    const session::CarrierInfo* c = surplus(list, k, k == kTCP && m.mode == modeUDP);
    if (!c && want[k] == 0 && active[k] == 1) c = lastOfKind(list, k);
    if (!c) continue;
    // A healthy carrier is not given up while at most two are healthy and others are suspect. The
    // totals are lowered after each choice, so the second kind is judged by what the first left.
    if (!c->Suspect && healthy <= 2 && healthy != total) continue;
    out.drain.push_back(c->Carrier);
    total--;
    if (!c->Suspect) healthy--;
  }
  return out;
}

// A session keeps its carriers' times on its own clock, which need not be
// the node connection's (an injected one runs at its own pace): every rule
// here compares them with the node's times, so each is carried over as its
// age. Zero stays zero: never acknowledged.
infoList Node::carriersOf(const session::Session& s) const {
  infoList list = s.CarrierInfo();
  rt::Clock& theirs = s.clock();
  if (&theirs == &clock_) return list;
  // Both clocks are read once, so all times shift by the same amount: at 40 s here and 100 s
  // there, a carrier attached at 97 s is 3 s old and becomes 37 s.
  const rt::TimePoint ours = now(), then = theirs.Now();
  auto move = [&](rt::TimePoint& t) {
    if (t != rt::TimePoint{}) t = ours - (then - t);
  };
  for (auto& c : list) {
    move(c.Attached);
    move(c.LastAcked);
  }
  return list;
}

infoList Node::withoutKilled(infoList list) const {
  std::erase_if(list, [](const session::CarrierInfo& c) { return killed(c); });
  return list;
}

// Rebuilds tcpHealthy_ from the list on each call and tells mode_ what the UDP carriers show.
void Node::observeLocked(const infoList& list, rt::TimePoint t) {
  tcpHealthy_ = false;
  for (const auto& c : list) {
    auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier);
    if (!u) {
      if (!isUDP(c) && !c.Suspect && !c.Draining) tcpHealthy_ = true;
      continue;
    }
    u->seenDraining = c.Draining;
    // Only a carrier dialed on the current network speaks for it: one from
    // an earlier network may still be answered over the old path.
    const bool evidence = !mode_->probeCarrierLocked(u) && u->epoch == mode_->epochLocked();
    if ((mode_->racingLocked() || mode_->roundActiveLocked()) && c.LastAcked > mode_->sinceLocked() && evidence)
      mode_->udpReachedLocked(t);
    if (u->proven) continue;
    // A carrier is proven by staying acknowledged for provenAlive or by delivering provenBytes at
    // whatever age. The flag is set even without evidence, and the check above then skips the
    // carrier, so it is reported to mode_ at most once.
    const bool held = t - c.Attached >= provenAlive && c.LastAcked > c.Attached && !c.Suspect;
    if (held || c.Delivered >= provenBytes) {
      u->proven = true;
      if (evidence) mode_->udpProvenLocked();
    }
  }
}

void Node::replaceLocked(const Context& ctx, const mix& m, const infoList& list, rt::TimePoint t) {
  // An old carrier and its replacement exist side by side, so draining carriers and dials under
  // way count against the limit too.
  int room = carriersAtOnce - int(list.size()) - int(udpDials_.size()) - tcpPending_;
  for (const auto& c : list) {
    if (room <= 0) break;
    if (c.Draining) continue;
    if (auto tc = std::dynamic_pointer_cast<trackedConn>(c.Carrier)) {
      // A kind with no place in the mix is not renewed, and the replacing flag stops a second dial
      // for the same carrier.
      if (m.tcp <= 0 || tc->replacing) continue;
      if (!tc->stale && !tc->worn(t, opts_.ByteBudget)) continue;
      if (replaceTCPLocked(ctx, tc)) room--;
    } else if (auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier)) {
      if (m.udp <= 0 || u->replacing) continue;
      if (!u->stale && !u->worn(t, opts_.ByteBudget)) continue;
      if (replaceUDPLocked(ctx, u, t)) room--;
    }
  }
}

bool Node::replaceUDPLocked(const Context& ctx, const trackedUDPPtr& old, rt::TimePoint t) {
  // Reserving comes first, so that a refusal leaves old unmarked and open to another try.
  auto d = reserveUDPLocked(t);
  if (!d) return false;
  old->replacing = true;
  d->old = old;
  replacingU_++;
  startUDPJoinLocked(ctx, d, "node udp replace");
  return true;
}

bool Node::replaceTCPLocked(const Context& ctx, const trackedPtr& old) {
  auto picked = pickSlotsLocked(1);
  if (picked.empty()) return false;
  auto sl = picked.front();
  old->replacing = true;
  replacingT_++;
  // Counted before the task is started, so the next pick in this round already sees the load.
  sl->pending++;
  tcpPending_++;
  // The task gets copies of these as they are now, since the members may change before join runs.
  auto s = sess_;
  auto id = id_;
  auto inst = instance_;
  auto fn = [this, ctx, sl, s, id, inst, old]() { return join(ctx, sl, s, id, inst, old); };
  group_.Go("node replace", nextLoop(), fn);
  return true;
}

// Takes the least loaded slot each time, counting those chosen in this call, with ties going to
// the smaller backoff. Waiting slots are skipped, so fewer than wanted may come back, and one slot
// may come more than once: loads 0 and 2 with two wanted give the first slot twice.
std::vector<slotPtr> Node::pickSlotsLocked(int wanted) {
  std::vector<slotPtr> out;
  if (wanted < 1 || slots_.empty()) return out;
  const auto t = now();
  std::vector<int> chosen(slots_.size());
  for (int i = 0; i < wanted; i++) {
    int best = -1, bestLoad = 0;
    for (size_t k = 0; k < slots_.size(); k++) {
      const auto& sl = *slots_[k];
      if (sl.nextTry > t) continue;
      const int load = sl.live + sl.pending + chosen[k];
      if (best < 0 || load < bestLoad || (load == bestLoad && sl.backoff < slots_[best]->backoff)) {
        best = int(k);
        bestLoad = load;
      }
    }
    if (best < 0) break;
    chosen[best]++;
    out.push_back(slots_[best]);
  }
  return out;
}

// A failure while offline or during a wait changes nothing, so dials that fail together lengthen
// the backoff once.
void Node::slotFailedLocked(slot& sl) {
  const auto t = now();
  if (offline_ || t < sl.nextTry) return;
  sl.backoff = std::clamp<rt::Duration>(2 * sl.backoff, backoffMin, backoffMax);
  // Only the time of the next try is jittered; the stored backoff stays exact for the next
  // doubling.
  sl.nextTry = t + jitter(sl.backoff);
}

}  // namespace vrx::client
