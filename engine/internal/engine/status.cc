/*
 * Works out the engine's status afresh on each request. snapshot() copies the engine's own fields
 * under the mutex, asks the running components for theirs after releasing it, turns node
 * connections and held nodes into views, and passes those to deriveState. State() and signature()
 * are cut from that result, while Nodes() gathers the live data itself because it needs neither
 * configuration nor derived state.
 */
#include "engine/internal/engine/status.h"

#include "engine/internal/engine/engine.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/inbound/server.h"

namespace vrx::engine {

// Tests run from worst to best and the first match wins, so a node short of carriers reports that
// even when it is overloaded too.
std::pair<std::string, std::string> nodeState(const nodeView& v) {
  const auto& st = v.status;
  if (st.State != "connected") {
    std::string reason = "node " + v.id + ": " + st.State;
    if (!st.Reason.empty()) reason += ": " + st.Reason;
    return {"connecting", reason};
  }
  int healthy = 0;
  for (const auto& c : st.CarrierList)
    if (!c.Suspect && !c.Draining) healthy++;
  if (healthy == 0)
    return {"reconnecting", "node " + v.id + ": no healthy carrier; the session waits in its grace window"};
  // With two healthy carriers and a target of four the node is degraded. A surplus over the target
  // is fine.
  if (healthy < v.target)
    return {"degraded", gofmt::Sprintf("node %s: %d of %d carriers healthy", v.id, int64_t(healthy), int64_t(v.target))};
  // The limit itself counts as overloaded: 899 is connected, 900 is degraded.
  if (st.Load < overloadLoad) return {"connected", "node " + v.id};
  return {"degraded", gofmt::Sprintf("node %s reports a load of %d‰", v.id, int64_t(st.Load))};
}

// The order of the checks sets which cause the user sees: with the tunnel switched off, a missing
// key or network is not mentioned.
std::pair<std::string, std::string> deriveState(const stateInput& in) {
  if (!in.connected) return {"off", "the tunnel is switched off"};
  if (!in.keyReady) return {"off", "the device key is unavailable"};
  if (!in.online) return {"offline", "no network"};
  if (!in.current.empty()) {
    for (const auto& v : in.nodes)
      if (v.id == in.current) return nodeState(v);
    return {"connecting", "node " + in.current + " is disabled"};
  }
  if (in.nodes.empty()) return {"connecting", "no node is enabled"};
  std::string reasons;
  for (const auto& v : in.nodes) {
    const auto& s = v.status.State;
    // A single node outside these three states is enough to keep waiting, and the reasons
    // collected so far are discarded.
    if (s != "refused" && s != "revoked" && s != "replaced") return {"connecting", "no node has a session yet"};
    if (!reasons.empty()) reasons += "; ";
    reasons += v.id + ": " + v.status.Reason;
  }
  return {"connecting", "no node can serve the selection: " + reasons};
}

client::Status heldStatus(const heldNode& h) {
  client::Status s;
  // A lasting hold must read "refused", since deriveState counts that among the states that cannot
  // serve; any other hold looks like a node still connecting.
  s.State = h.lasting ? "refused" : "connecting";
  s.Since = h.wallSince;
  s.Reason = h.reason;
  s.Private = "unknown";
  return s;
}

namespace {

// The healthy carriers a node should have: in UDP mode its UDP carriers and
// one stream carrier beside them when its link has a stream transport.
int carrierTarget(const config::Engine& cfg, const connections::snapshot::running& r, const client::Status& st) {
  // Starts from the general settings, which also apply to a running node the configuration no
  // longer lists.
  config::Settings s = cfg.Settings;
  for (const auto& n : cfg.Nodes)
    if (n.ID == r.id) {
      s = n.Carriers.Apply(cfg.Settings);
      break;
    }
  if (st.Mode == "udp") return int(s.CarriersUDP) + (r.tcp ? 1 : 0);
  return int(s.CarriersTarget);
}

std::string joinProblems(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

}  // namespace

std::pair<Status, std::vector<nodeView>> Engine::snapshot() const {
  Status s;
  config::Engine cfg;
  bool live;
  std::string authProblem;
  {
    // Held only while copying. The configuration is cloned so that it can be read below without
    // the lock, and the components are queried outside it.
    std::lock_guard lock(mu_);
    s.SafeLevel = level_;
    s.SafeReason = safeReason_;
    s.ConfigSource = source_;
    s.ConfigProblem = joinProblems(problem_, dirProblem_.empty() ? "" : "data directory: " + dirProblem_);
    s.DeviceKeyOK = keyOK_;
    s.DeviceKeyProblem = keyProblem_;
    cfg = cloneConfig(cfg_);
    live = live_;
    authProblem = authProblem_;
  }
  s.InboundListen = cfg.Settings.InboundListen;
  s.Selection = cfg.Desired.Selection;
  if (s.Selection != "auto") s.Current = s.Selection;

  liveStatus running;
  // When the engine is not live, Live is not called and running keeps its defaults, so the loops
  // below add no views.
  bool shows = live && parts_->Live(running);
  std::vector<nodeView> views;
  for (const auto& r : running.nodes.conns) {
    auto st = r.node->Status();
    // Must come before the next line, which moves st away.
    int target = carrierTarget(cfg, r, st);
    views.push_back({r.id, std::move(st), target});
  }
  // Target 0 has no effect here: a held node is never "connected", so nodeState returns before
  // counting carriers.
  for (const auto& h : running.nodes.held) views.push_back({h->id, heldStatus(*h), 0});

  if (shows) {
    // What the running listener was asked to use takes precedence over the configured address set
    // above.
    if (!running.inboundWant.empty()) s.InboundListen = running.inboundWant;
    if (running.inboundBound) s.InboundBound = inbound::endpointText(*running.inboundBound);
    s.InboundProblem = joinProblems(running.bindErr ? running.bindErr.Message() : "", authProblem);
    s.Online = running.online;
    // A fixed selection already set Current; only the automatic one depends on the selector's
    // pick.
    if (s.Selection == "auto") s.Current = running.current;
  }
  s.Capture.Enabled = cfg.Settings.CaptureEnabled;

  if (serving_.IsClosed()) {
    // Takes a copy of views, which are still needed for the return value.
    stateInput in{cfg.Desired.Connected, s.DeviceKeyOK, s.Online, s.Current, views};
    std::tie(s.State, s.Reason) = deriveState(in);
  } else {
    s.State = "connecting";
    s.Reason = "starting";
  }
  return {std::move(s), std::move(views)};
}

Status Engine::State() const { return snapshot().first; }

statusSignature Engine::signature() const {
  auto [s, views] = snapshot();
  statusSignature sig{s.State, s.Reason, {}};
  // Load and carriers are left out, so for nodes other than the current one their changes alone go
  // unnoticed; for the current node they show through the overall state and reason.
  for (const auto& v : views) sig.nodes.push_back({v.id, v.status.State, v.status.Reason});
  return sig;
}

std::vector<NodeStatus> Engine::Nodes() const {
  liveStatus running;
  bool live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  std::vector<NodeStatus> out;
  if (!live || !parts_->Live(running)) return out;
  for (const auto& r : running.nodes.conns) out.push_back({r.id, r.node->Status()});
  for (const auto& h : running.nodes.held) out.push_back({h->id, heldStatus(*h)});
  return out;
}

}  // namespace vrx::engine
