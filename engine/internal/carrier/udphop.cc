/*
 * Moves a live UDP connection to another node port while the old one keeps working. hopLoop waits
 * for a due time or a suspicion and runs hopOnce, which opens a socket and publishes it as the
 * pending path. Packets read there go to the ring; when validGen_ passes the path's generation,
 * hopSwitch makes it current and linger drains the old socket, otherwise endHop drops the trial.
 * hop_ and sizes_ are shared with the probe methods under mu_, and sizes_ can outlast the switch
 * so that late probe results still count.
 */
#include "engine/internal/carrier/udphop.h"

#include <algorithm>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::carrier {

using namespace boost::asio::experimental::awaitable_operators;

rt::Duration uniformDuration(rt::Duration lo, rt::Duration hi) {
  if (lo >= hi) return lo;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(lo.count(), hi.count());
  return rt::Duration(d(gen));
}

rt::Duration UDPConn::srtt() const { return srtt_.load(std::memory_order_relaxed); }

// True means the signal is set; a close or a passed deadline gives false, but a signal already set
// on entry wins over both. Callers clear it themselves with TryTake.
asio::awaitable<bool> UDPConn::waitSignal(rt::Signal& sig, rt::TimePoint deadline) {
  if (sig.IsSet()) co_return true;
  if (closed_.load(std::memory_order_acquire)) co_return false;
  rt::TimePoint now = clock_->Now();
  if (now >= deadline) co_return false;
  auto r = co_await (sig.Ready() || done_.Wait() || clock_->SleepUntil(deadline));
  co_return r.index() == 0;
}

// The coroutine holds c by shared pointer, so the connection lives while it is suspended. suspect
// survives refused and failed hops and is cleared after a switch, so a retry still tells the gate
// why it asks.
asio::awaitable<void> UDPConn::hopLoop(std::shared_ptr<UDPConn> c, std::shared_ptr<HopGate> gate) {
  rt::TimePoint at = c->clock_->Now() + uniformDuration(hopMin, hopMax);
  bool suspect = false;
  for (;;) {
    bool signalled = co_await c->waitSignal(c->suspect_, at);
    if (c->closed_.load(std::memory_order_acquire)) co_return;
    if (signalled) {
      c->suspect_.TryTake();
      suspect = true;
    } else if (c->clock_->Now() < at) {
      continue;
    }
    auto [outcome, switched] = co_await c->hopOnce(*gate, suspect);
    rt::TimePoint now = c->clock_->Now();
    switch (outcome) {
      case hopRefused:
        at = now + hopAskAgain;
        break;
      case hopFailed:
        at = now + hopRetry;
        break;
      case hopDone:
        // The regular interval counts from the switch, not from the end of
        // the lingering.
        at = switched + uniformDuration(hopMin, hopMax);
        suspect = false;
        break;
      case hopStopped:
        co_return;
    }
  }
}

// Call with mu_ held. Until the third probe is out, the limit is start + 10 s. After it the limit
// is last + max(1 s, 3 * srtt): 1 s at an srtt of 10 ms, 1.5 s at 500 ms.
rt::TimePoint UDPConn::hopFailAtLocked() const {
  if (hop_.probes < hopProbes) return hop_.start + hopGiveUp;
  return hop_.last + std::max<rt::Duration>(hopFailMin, 3 * srtt_.load(std::memory_order_relaxed));
}

rt::TimePoint UDPConn::hopFailAt() const {
  std::lock_guard lock(mu_);
  return hopFailAtLocked();
}

// NextPort comes before BeginHop so that a missing port needs no EndHop; once BeginHop has said
// yes, each exit reports one. The time in the pair has a meaning with hopDone alone.
asio::awaitable<std::pair<hopOutcome, rt::TimePoint>> UDPConn::hopOnce(HopGate& gate, bool suspect) {
  if (closed_.load(std::memory_order_acquire)) co_return std::make_pair(hopStopped, rt::TimePoint{});
  auto port = gate.NextPort();
  if (!port) co_return std::make_pair(hopRefused, rt::TimePoint{});
  if (!gate.BeginHop(suspect)) co_return std::make_pair(hopRefused, rt::TimePoint{});

  auto sock = dial_(ex_, UDPAddr(node_, *port));
  if (!sock) {
    hopsFailed_.fetch_add(1, std::memory_order_relaxed);
    log_->Info("udp hop failed", "port", *port, "probes", 0, "err", sock.error());
    gate.EndHop(*port, HopFailed);
    co_return std::make_pair(hopFailed, rt::TimePoint{});
  }
  watchSize(*sock);
  PathPtr next;
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (isClosed_) {
      lock.unlock();
      (*sock)->Close();
      gate.EndHop(*port, HopStopped);
      co_return std::make_pair(hopStopped, rt::TimePoint{});
    }
    // The new sequence number becomes the path's generation and goes into the probe tokens, so
    // results of an earlier hop do not match.
    hop_ = hopState{true, hop_.seq + 1, *sock, *port, 0, clock_->Now(), {}};
    proberChanged();
    side_ = *sock;
    next = std::make_shared<const udpPath>(udpPath{*sock, *port, hop_.seq});
    pending_.store(next);
    pathsMoved();
    wake = wake_;
  }
  // The session asks for the first probe at once.
  if (wake) wake();

  bufpool::Buffer buf = bufpool::GetPacket();
  for (;;) {
    rt::TimePoint now = clock_->Now();
    rt::TimePoint failAt = hopFailAt();
    if (now >= failAt) break;
    // The path is validated by the reader, not here, so the read is cut to 50 ms to look at
    // validGen_ again.
    next->sock->SetReadDeadline(earliest(now + hopPoll, failAt));
    if (next->gen < validGen_.load(std::memory_order_acquire)) {
      bufpool::PutPacket(std::move(buf));
      co_return co_await hopSwitch(gate, next);
    }
    auto n = co_await next->sock->Read(buf.Whole());
    if (!n) {
      if (closed_.load(std::memory_order_acquire)) {
        bufpool::PutPacket(std::move(buf));
        endHop(next->sock);
        gate.EndHop(*port, HopStopped);
        co_return std::make_pair(hopStopped, rt::TimePoint{});
      }
      if (isTimeout(n.error())) continue;
      break;
    }
    // The reader opens it from the ring, which validates the new path.
    if (*n >= MinPacketS2C) {
      buf.SetLen(*n);
      pushRing(std::move(buf), next->gen);
      buf = bufpool::GetPacket();
    }
  }
  bufpool::PutPacket(std::move(buf));
  auto [probes, answered] = endHop(next->sock);
  hopsFailed_.fetch_add(1, std::memory_order_relaxed);
  // Logged before the gate hears of it: the gate's verdict may start the next
  // hop, whose log line must come after this one.
  log_->Info("udp hop failed", "port", *port, "probes", probes, "answered", answered);
  gate.EndHop(*port, answered ? HopAnswered : HopFailed);
  co_return std::make_pair(hopFailed, rt::TimePoint{});
}

std::pair<int, bool> UDPConn::endHop(const SocketPtr& sock) {
  int probes;
  bool answered;
  {
    std::lock_guard lock(mu_);
    probes = hop_.probes;
    // sizes_ takes on a hop's sequence with its first sent probe. Without one it may still hold
    // the previous hop's tallies, which the comparison keeps out.
    answered = sizes_.seq != 0 && sizes_.seq == hop_.seq && (sizes_.baseAcked || sizes_.bigAcked);
    hop_ = hopState{false, hop_.seq};
    proberChanged();
    sizes_ = hopSizes{};
    pending_.store(nullptr);
    pathsMoved();
    if (side_ == sock) side_.reset();
  }
  sock->Close();
  return {probes, answered};
}

asio::awaitable<std::pair<hopOutcome, rt::TimePoint>> UDPConn::hopSwitch(HopGate& gate, PathPtr next) {
  rt::TimePoint now = clock_->Now();
  PathPtr old;
  int hole = 0;
  {
    std::unique_lock lock(mu_);
    pending_.store(nullptr);
    pathsMoved();
    if (isClosed_) {
      lock.unlock();
      next->sock->Close();
      gate.EndHop(next->port, HopStopped);
      co_return std::make_pair(hopStopped, rt::TimePoint{});
    }
    old = cur_.load();
    // Ports are not compared: only a new local address means a new path.
    auto oldIP = outbound::Unmap(old->sock->LocalAddr()).address();
    auto newIP = outbound::Unmap(next->sock->LocalAddr()).address();
    if (oldIP != newIP) {
      epoch_++;
      // The time since the last probe, or since the start if none was sent, serves as the new
      // path's round trip: a probe at 12.00 s and a switch at 12.08 s give 80 ms. hop_ is cleared
      // below, so this must come first.
      epochRTT_ = now - (hop_.last != rt::TimePoint{} ? hop_.last : hop_.start);
      pmtu_->Reset(now);
    }
    if (sizes_.seq != 0 && sizes_.seq == hop_.seq) {
      sizes_.switched = true;
      // Losses counted before the switch are judged here, later ones in hopProbeDone. Clearing
      // sizes_ lets a hop give one verdict at most.
      if (sizes_.blackHole()) {
        hole = sizes_.big;
        sizes_ = hopSizes{};
      }
    }
    hop_ = hopState{false, hop_.seq};
    proberChanged();
    side_ = old->sock;
    cur_.store(next);
    pathsMoved();
  }
  // A reader blocked on the old socket moves to the new path at once.
  old->sock->SetReadDeadline(pastDeadline);
  hops_.fetch_add(1, std::memory_order_relaxed);
  suspect_.TryTake();
  // Runs after mu_ is released, as baseOnly locks it itself. The gate then hears of the switch
  // before the lingering, which can take 10 s.
  if (hole) baseOnly(hole, now);
  gate.EndHop(next->port, HopSwitched);
  co_await linger(old, next, now);
  co_return std::make_pair(hopDone, now);
}

asio::awaitable<void> UDPConn::linger(PathPtr old, PathPtr next, rt::TimePoint switched) {
  struct finish {
    UDPConn* c;
    const SocketPtr& sock;
    ~finish() {
      sock->Close();
      std::lock_guard lock(c->mu_);
      if (c->side_ == sock) c->side_.reset();
    }
  } fin{this, old->sock};

  rt::TimePoint end = switched + hopLingerMax;
  // The old socket has one reader at a time: wait until the session's reader
  // has left it.
  while (readingGen_.load(std::memory_order_acquire) != next->gen + 1) {
    rt::TimePoint now = clock_->Now();
    if (now >= end || closed_.load(std::memory_order_acquire)) co_return;
    co_await waitSignal(moved_, earliest(now + hopPoll, end));
    moved_.TryTake();
  }
  rt::Duration quiet = std::max<rt::Duration>(hopQuietMin, 2 * srtt());
  rt::TimePoint last = switched;
  bufpool::Buffer buf = bufpool::GetPacket();
  for (;;) {
    rt::TimePoint now = clock_->Now();
    // Each packet renews the quiet time, max(1 s, 2 * srtt), so 1.6 s at an srtt of 800 ms, but
    // not past end, 10 s after the switch.
    rt::TimePoint limit = std::min(end, last + quiet);
    if (now >= limit) break;
    // The hop task must act on a new suspicion; the signal stays pending.
    if (suspect_.IsSet()) break;
    old->sock->SetReadDeadline(earliest(now + hopPoll, limit));
    auto n = co_await old->sock->Read(buf.Whole());
    if (!n) {
      if (isTimeout(n.error()) && !closed_.load(std::memory_order_acquire)) continue;
      break;
    }
    buf.SetLen(*n);
    pushRing(std::move(buf), old->gen);
    buf = bufpool::GetPacket();
    last = clock_->Now();
  }
  bufpool::PutPacket(std::move(buf));
}

// Call with mu_ held. The first probe is due at once, later ones max(200 ms, 2 * srtt) after the
// one before: 300 ms at an srtt of 150 ms. An empty result means that this hop has no probes left.
ProbeWant UDPConn::hopWantLocked(rt::TimePoint now) {
  if (hop_.probes >= hopProbes) return {};
  if (hop_.probes > 0) {
    rt::TimePoint due = hop_.last + std::max<rt::Duration>(hopProbeGap, 2 * srtt_.load(std::memory_order_relaxed));
    if (now < due) return ProbeWant{0, 0, due - now, false};
  }
  // The third probe is the base size: it tells a black hole from a dead port.
  int size = hop_.probes < hopProbes - 1 ? pmtu_->Size() : UDPBase;
  return ProbeWant{size - packetOverheadC2S, hopToken(hop_.seq, size), {}, true};
}

// The token carries 46 bits of the sequence, so hop_.seq is masked before comparing. A false
// result changes nothing.
bool UDPConn::hopProbeSentLocked(uint64_t token, uint64_t num, rt::TimePoint now) {
  uint64_t seq = hopTokenSeq(token);
  if (!hop_.active || seq == 0 || seq != (hop_.seq & hopSeqMask) || hop_.probes >= hopProbes) return false;
  hop_.probes++;
  hop_.last = now;
  if (sizes_.seq != hop_.seq) {
    sizes_ = hopSizes{};
    sizes_.seq = hop_.seq;
  }
  int size = hopTokenSize(token);
  if (size > UDPBase) {
    sizes_.big = std::max(sizes_.big, size);
    sizes_.bigSent++;
  }
  route_ = probeRoute{true, num, hop_.sock, static_cast<size_t>(std::max(0, size - packetOverheadC2S))};
  return true;
}

void UDPConn::hopProbeDone(uint64_t token, bool acked, rt::TimePoint now) {
  int hole = 0;
  {
    std::lock_guard lock(mu_);
    // Compared with sizes_, not hop_, so results that arrive after the switch still count. The
    // loss of a base-size probe is not tallied.
    if (sizes_.seq == 0 || hopTokenSeq(token) != (sizes_.seq & hopSeqMask)) return;
    if (hopTokenSize(token) <= UDPBase) {
      if (acked) sizes_.baseAcked = true;
    } else if (acked) {
      sizes_.bigAcked = true;
    } else {
      sizes_.bigLost++;
    }
    if (sizes_.blackHole()) {
      hole = sizes_.big;
      sizes_ = hopSizes{};
    }
  }
  if (hole) baseOnly(hole, now);
}

// Call without mu_, which it locks to copy wake_; the callback then runs unlocked. Nothing is
// counted or logged when Unanswered returns false.
void UDPConn::baseOnly(int big, rt::TimePoint now) {
  if (!pmtu_->Unanswered(big, now)) return;
  blackHoles_.fetch_add(1, std::memory_order_relaxed);
  log_->Warn("udp path mtu black hole", "size", big, "plpmtu", pmtu_->Size(), "port", Port(), "hop", true);
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

}  // namespace vrx::carrier
