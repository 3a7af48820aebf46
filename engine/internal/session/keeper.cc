// The keeper's periodic work and the orderly end of a session.
#include <algorithm>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

// Grows the session window when the peer fills it quickly for the round trip. An epoch ends once
// half a window is consumed; using exactly that half of 1 MiB with an RTT of 100 ms, the bound is
// 2 * 0.1 * 0.5 = 0.1 s, and a shorter epoch doubles the window, up to maxSessionWindow.
void Session::tuneWindow(rt::TimePoint now) {
  uint64_t used = consumed_ - epochConsumed_;
  // Returns without restarting the epoch, so consumption keeps adding up across calls.
  if (used < window_ / 2) return;
  if (window_ < maxSessionWindow) {
    double elapsed = std::chrono::duration<double>(now - epochAt_).count();
    double rtt = std::chrono::duration<double>(tuneRTT()).count();
    if (rtt > 0 && elapsed < 2 * rtt * static_cast<double>(used) / static_cast<double>(window_)) {
      uint64_t grow = std::min(window_, maxSessionWindow - window_);
      // The window grows only by bytes the budget has granted; release() gives them back as part
      // of window_. On refusal the epoch still restarts below.
      if (budget_->TryReserveKeeping(static_cast<int64_t>(grow), budget_->Limit() / growthKeep)) window_ += grow;
    }
  }
  epochAt_ = now;
  epochConsumed_ = consumed_;
}

void Session::tick(rt::TimePoint now) {
  {
    std::lock_guard lock(mu_);
    if (!isClosing_) datagramTick(now);
  }
  if (cfg_.Role == RoleNode) {
    bool due = false;
    {
      std::lock_guard lock(mu_);
      // The report is claimed and its next gap chosen under the lock, before the status callback
      // runs without it. With statusTaken_ still false, the first tick is due at once.
      if (!isClosing_ && (!statusTaken_ || now - lastStatus_ >= nextStatusGap_)) {
        due = true;
        statusTaken_ = true;
        lastStatus_ = now;
        nextStatusGap_ = statusGap();
      }
    }
    if (due) {
      NodeStatus status;
      if (cfg_.Status) {
        if (contain("node status", [&] { status = cfg_.Status(); })) status = NodeStatus{};
      }
      auto [dgram, stream] = BusyRates();
      // These overwrite whatever rates the callback filled in.
      status.RateDatagram = dgram;
      status.RateStream = stream;
      std::lock_guard lock(mu_);
      status_ = status;
      needStatus_ = true;
      wakeAll();
    }
  }
  std::vector<lanePtr> killed;
  {
    std::lock_guard lock(mu_);
    // Checked again because the lock was dropped since the top of the tick.
    if (isClosing_) return;
    noteBusy(now);
    if (carriers_.empty() && noCarrierAt_ != rt::TimePoint{} && now - noCarrierAt_ >= cfg_.Grace) {
      // Later ticks still return here, but the expiry is started only once.
      if (!graceFired_) {
        graceFired_ = true;
        if (runner_) runner_->startGraceExpiry();
      }
      return;
    }
    int64_t slot = (now - born_) / tickEvery;
    for (auto& [id, st] : streams_) {
      std::pair<bool, bool> state;
      {
        std::lock_guard sl(st->mu_);
        state = sendStateLocked(*st);
        // Adds to the amount that release() returns to the budget along with the window.
        extra_ += st->creditStallLocked(now, slot, *budget_);
      }
      noteWaiting(st, state.first, state.second, now);
    }
    foldReads();
    for (auto& cs : carriers_) {
      if (cs->udp) cs->udp->core.check(now);
    }
    sweepHeld();
    updateFloors(now);
    updateLate(now);
    killed = checkCarriers(now);
    for (auto& cs : killed) {
      if (auto* dl = dynamic_cast<DeathListener*>(cs->c.get()); dl && !cs->drainSent && !cs->peerDrain)
        dl->DeclaredDead();
    }
    runDrain(now);
    checkThrottled(now);
  }
  for (auto& cs : killed) cs->c->Close();
}

// The first caller fixes closeErr_; later calls return at once. With sendClose the lanes stay
// attached and their writers are woken to act on closeWanted, otherwise each lane is dropped here.
void Session::shutdown(Error err, bool sendClose) {
  std::vector<lanePtr> kill;
  std::vector<StreamPtr> list;
  {
    std::lock_guard lock(mu_);
    if (isClosing_) return;
    isClosing_ = true;
    closeErr_ = err;
    freeDatagrams();
    for (auto& cs : carriers_) {
      if (sendClose) {
        cs->closeWanted = true;
        cs->wake.Notify();
      } else {
        kill.push_back(cs);
      }
    }
    for (auto& [id, st] : streams_) list.push_back(st);
  }
  // carrierFailed takes mu_ itself and erases the lane from carriers_, so it runs on a copied list
  // after the lock is released.
  for (auto& cs : kill) carrierFailed(cs.get(), err);
  for (auto& st : list) {
    size_t freed;
    {
      std::lock_guard lock(st->mu_);
      freed = st->failLocked(err);
    }
    budget_->Release(static_cast<int64_t>(freed * chunkSize));
  }
  closing_.Close();
}

void Session::Close(wire::ErrorCode code, std::string reason) { shutdown(closeErr(code, std::move(reason)), true); }

void Session::release() {
  uint64_t amount;
  Error err;
  std::vector<StreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    if (released_) {
      done_.Close();
      return;
    }
    released_ = true;
    // Taken once, guarded by released_, so the window and the streams' extra credit are not
    // returned twice.
    amount = window_ + extra_;
    extra_ = 0;
    err = closeErr_;
    // Streams hold the session; the session lets go of them so that both
    // can end. Their buffers were emptied when they failed.
    for (auto& [id, st] : streams_) streams.push_back(st);
    streams_.clear();
    unpinned_.clear();
    msd_.clear();
    creditHeld_.clear();
    gapHeld_.clear();
    bulk_.clear();
    dg_.turnQueued = false;
    behind_.st.reset();
    for (auto& cs : carriers_) {
      cs->ready.clear();
      cs->turn.st.reset();
    }
  }
  for (auto& st : streams) {
    uint64_t credited;
    size_t freed;
    {
      std::lock_guard lock(st->mu_);
      // Yields the count of chunks still held, which is turned into bytes for the budget below.
      freed = st->snd_.reset();
      st->rcv_.discard();
      credited = st->credited_;
      st->credited_ = 0;
    }
    // Credit was counted in extra; only the chunks are the stream's own.
    (void)credited;
    budget_->Release(static_cast<int64_t>(freed * chunkSize));
  }
  budget_->Release(static_cast<int64_t>(amount));
  {
    // Cut, joined, bulk and held datagrams give their budget back; later
    // ones are dropped.
    std::lock_guard lock(mu_);
    fragClose();
  }
  done_.Close();
  if (cfg_.Handlers.Closed) {
    auto h = cfg_.Handlers.Closed;
    contain("session closed handler", [&] { h(err); });
  }
}

}  // namespace vrx::session
