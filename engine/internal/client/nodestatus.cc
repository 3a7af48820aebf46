// The node connection's status snapshot and its once-a-minute line.
#include "engine/internal/client/node.h"

namespace vrx::client {

// Merges the session's figures for each carrier with what the node's own wrapper adds: kind, port
// and byte counts. The caller must not hold mu_, because a UDP entry locks it here to read its
// gate.
std::vector<CarrierStatus> Node::carrierList(const infoList& list) const {
  std::vector<CarrierStatus> out;
  for (const auto& c : list) {
    CarrierStatus s;
    s.Suspect = c.Suspect;
    s.Draining = c.Draining;
    s.SRTT = c.SRTT;
    s.Stall = c.Stall;
    s.Rate = c.Rate;
    s.InFlight = c.InFlight;
    s.Probe = c.Probe;
    if (auto t = std::dynamic_pointer_cast<trackedConn>(c.Carrier)) {
      s.Kind = uint8_t(t->slotOf()->t.Kind);
      s.NodePort = t->slotOf()->t.Port;
      s.Sent = t->sentBytes();
      s.Received = t->recvBytes();
    } else if (auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier)) {
      s.Kind = kindUDP;
      s.Sent = u->sentBytes();
      s.Received = u->recvBytes();
      std::lock_guard lock(mu_);
      // The gate is attached in trackUDP after the carrier is built, so it can still be null; port
      // 0 is reported then.
      s.NodePort = u->gate ? u->gate->portLocked() : 0;
    } else if (c.DatagramCarrier) {
      s.Kind = kindUDP;
    }
    out.push_back(s);
  }
  return out;
}

client::Status Node::Status() {
  client::Status st;
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
    const mix m = mixLocked();
    const bool automatic = modeAutoLocked();
    st.State = state_;
    st.Since = sinceWall_;
    st.Reason = reason_;
    st.Load = load_;
    st.Private = private_.empty() ? "unknown" : private_;
    st.NoEgress = egressDown_ && s != nullptr;
    st.Mode = m.mode;
    st.ModeReason = m.reason;
    const auto t = now();
    const auto wallOf = [&](rt::TimePoint p) {
      // Turns a monotonic point into wall time by its distance from t. A point 30 s ahead makes t
      // - p equal -30 s, so the result lies 30 s after Wall(); that is how NextProbe comes out in
      // the future.
      return clock_.Wall() - std::chrono::duration_cast<rt::WallTime::duration>(t - p);
    };
    st.ModeSince = wallOf(mode_->sinceLocked());
    st.Network = mode_->netLocked().String();
    st.Racing = automatic && mode_->racingLocked();
    st.Probing = automatic && mode_->probingLocked();
    if (automatic && m.mode == modeTCP && !mode_->probingLocked()) st.NextProbe = wallOf(mode_->nextLocked());
  }
  // The session is asked outside the lock, with s keeping it alive, since carrierList locks mu_
  // itself.
  if (s) {
    auto list = s->CarrierInfo();
    st.Carriers = int(list.size());
    st.CarrierList = carrierList(list);
  }
  return st;
}

void Node::statusLine(rt::TimePoint t) {
  SessionPtr s;
  mix m;
  std::string network;
  {
    std::lock_guard lock(mu_);
    if (!liner_.dueLocked(t)) return;
    s = sess_;
    m = mixLocked();
    network = mode_->netLocked().String();
  }
  std::string carriers = s ? describe(carrierList(s->CarrierInfo())) : "";
  bool changed;
  {
    // The lock is taken a second time because the carriers text could not be built under it. The
    // line is logged only when mode, reason, network or carriers give a new key.
    std::lock_guard lock(mu_);
    changed = liner_.changedLocked(statusLiner::key(m.mode, m.reason, network, carriers));
  }
  if (changed) log_.Info("node connection", "mode", m.mode, "reason", m.reason, "network", network, "carriers", carriers);
}

}  // namespace vrx::client
