/*
 * Serves the engine's control methods. Handle looks up the method by name and awaits its handler,
 * which parses the raw parameters, calls the engine and encodes a public record as JSON. Reads
 * answer from the engine's current state; configuration edits are closures passed to Change, which
 * leave their result in shared storage for the coroutine to encode afterwards. An error returned
 * by a handler passes through apiError on its way out, so handlers can hand engine errors back as
 * they are.
 */
#include "engine/internal/methods/handler.h"

#include <unistd.h>

#include "engine/api/clip.h"
#include "engine/internal/engine/errors.h"
#include "engine/internal/methods/flowlist.h"
#include "engine/internal/methods/flows.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

// Maps an engine error to the code and text a client sees. The tests run in order and the first
// match wins; an error that matches none is returned unchanged.
vrx::Error apiError(const vrx::Error& err, logx::Logger& log, std::string_view method) {
  // An error that already carries a client-facing value keeps it, whatever else it wraps.
  if (const auto* e = errs::As<api::CallError>(err)) return e->Value.Err();
  // Tested before ErrInvalid, so an error that matches both reads LIMIT.
  if (errs::Is(err, config::ErrLimit)) return apiErr("LIMIT", err.Message());
  if (errs::Is(err, config::ErrInvalid)) return apiErr("INVALID_CONFIG", err.Message());
  if (errs::Is(err, engine::ErrReadOnly))
    return apiErr("READ_ONLY",
                  "the engine runs a configuration it must not write; engine.retry asks the supervisor to try the "
                  "normal one");
  // The client gets a fixed text without the cause, so the cause is logged here.
  if (errs::Is(err, engine::ErrSave)) {
    log.Warn("methods: engine.json not written", "method", method, "err", err);
    return apiErr("SAVE_FAILED", "engine.json could not be written; nothing changed");
  }
  if (errs::Is(err, engine::ErrBusy)) return apiErr("BUSY", "the engine is busy; try again");
  if (errs::Is(err, engine::ErrNoDeviceKey))
    return apiErr("NO_DEVICE_KEY", "the device key cannot be used; status.deviceKey says why");
  // Any cancellation or expired deadline reads as a stopping engine. A handler that sets its own
  // timeout must therefore translate the expiry itself, as geoCategories does.
  if (errs::Is(err, engine::ErrShuttingDown) || errs::Is(err, rt::ErrCanceled) ||
      errs::Is(err, rt::ErrDeadlineExceeded))
    return apiErr("SHUTTING_DOWN", "the engine is stopping");
  return err;
}

// Names a carrier or probe kind for the answers; a kind not listed here reads "unknown" and does
// not fail the request.
std::string transportText(uint8_t kind) {
  switch (kind) {
    case client::kindTCP: return "tcp";
    case client::kindTLS: return "tls";
    case client::kindUDP: return "udp";
    default: return "unknown";
  }
}

// The host comes from the probe and the key from the link that was probed. Round trips are given
// in milliseconds: 1499 µs reads 1, 1500 µs reads 2, and 200 µs, which would round to 0, reads 1.
// Without a measured time the field keeps its initial value.
NodeProbeResult probeAnswer(const client::ProbeResult& r, const link::Link& l) {
  NodeProbeResult out;
  out.Host = r.Host;
  out.NodeKey = config::NodeKeyString(l.NodeKey);
  for (const auto& p : r.Ports) {
    ProbePort q;
    q.Transport = transportText(p.Kind);
    q.Port = p.Port;
    if (!p.Addr.is_unspecified()) q.Addr = p.Addr.to_string();
    q.OK = p.OK();
    q.Code = std::string(p.Code);
    q.Message = api::clip(p.Message);
    // Rounded to the nearest millisecond; a measured time never reads 0.
    if (p.RTT > rt::Duration::zero())
      q.RTT = std::max<int64_t>(1, (std::chrono::duration_cast<std::chrono::microseconds>(p.RTT).count() + 500) / 1000);
    out.Ports.push_back(std::move(q));
  }
  return out;
}

// Flattens a node's state and its carriers into the status record, with times as Unix milliseconds
// and durations as whole milliseconds rounded down.
NodeStatus publicNodeStatus(const NodeState& n) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto& st = n.Status;
  NodeStatus p;
  p.ID = n.ID;
  p.State = st.State;
  p.Reason = st.Reason;
  p.Since = stats::UnixMilli(st.Since);
  p.NoEgress = st.NoEgress;
  p.Private = st.Private;
  p.Load = int64_t(st.Load);
  p.Mode = st.Mode;
  p.ModeReason = st.ModeReason;
  p.ModeSince = stats::UnixMilli(st.ModeSince);
  p.NextProbe = stats::UnixMilli(st.NextProbe);
  p.Network = st.Network;
  p.Racing = st.Racing;
  p.Probing = st.Probing;
  for (const auto& c : st.CarrierList) {
    CarrierStatus cs;
    cs.Transport = transportText(c.Kind);
    cs.NodePort = c.NodePort;
    // Draining wins over suspect, so a carrier with both flags reads "draining".
    cs.State = c.Draining ? "draining" : c.Suspect ? "suspect" : "healthy";
    cs.Probe = c.Probe;
    cs.Stall = duration_cast<milliseconds>(c.Stall).count();
    cs.SRTT = duration_cast<milliseconds>(c.SRTT).count();
    cs.Rate = c.Rate;
    cs.Loss10s = c.Loss10s;
    // Clamped before the cast: a count of -5 would otherwise turn into 18446744073709551611.
    cs.InFlight = uint64_t(std::max<int64_t>(c.InFlight, 0));
    cs.Sent = c.Sent;
    cs.Received = c.Received;
    cs.PLPMTU = c.PLPMTU;
    cs.Hops = c.Hops;
    cs.HopsFailed = c.HopsFailed;
    cs.PathValidated = c.PathValidated;
    p.Carriers.push_back(std::move(cs));
  }
  return p;
}

namespace {

// A record's JSON as a method's answer.
template <class T>
Result<std::string> answer(const T& v) {
  return api::Encode(v);
}

}  // namespace

// The logger and clock are read from o_, because o has been moved from by then. Members are
// initialized in the order of their declaration, so o_ must stay declared before log_ and clock_.
// Without a logger the handler logs nowhere, and without a clock it uses the real one.
Handler::Handler(std::shared_ptr<Engine> eng, Options o)
    : eng_(std::move(eng)),
      o_(std::move(o)),
      log_(o_.Log ? *o_.Log : logx::Discard()),
      clock_(o_.Clock ? *o_.Clock : rt::RealClock()) {}

std::shared_ptr<Handler> New(std::shared_ptr<Engine> eng, Options o) {
  return std::make_shared<Handler>(std::move(eng), std::move(o));
}

// Every method a client can call needs a row here; a handler without one answers UNKNOWN_METHOD.
// The table is built on the first call and shared by all handlers, so it must hold nothing that
// belongs to one of them.
const std::vector<Handler::entry>& Handler::table() {
  static const std::vector<entry> t{
      {"engine.info", &Handler::engineInfo},
      {"engine.retry", &Handler::engineRetry},
      {"status.get", &Handler::statusGet},
      {"selection.get", &Handler::selectionGet},
      {"selection.set", &Handler::selectionSet},
      {"tunnel.connect", &Handler::tunnelConnect},
      {"tunnel.disconnect", &Handler::tunnelDisconnect},
      {"settings.get", &Handler::settingsGet},
      {"settings.update", &Handler::settingsUpdate},
      {"stats.get", &Handler::statsGet},
      {"flows.list", &Handler::flowsList},
      {"rules.list", &Handler::rulesList},
      {"rules.get", &Handler::rulesGet},
      {"rules.create", &Handler::rulesCreate},
      {"rules.update", &Handler::rulesUpdate},
      {"rules.delete", &Handler::rulesDelete},
      {"nodes.list", &Handler::nodesList},
      {"nodes.get", &Handler::nodesGet},
      {"nodes.create", &Handler::nodesCreate},
      {"nodes.update", &Handler::nodesUpdate},
      {"nodes.delete", &Handler::nodesDelete},
      {"nodes.probe", &Handler::nodesProbe},
      {"dns.servers.list", &Handler::dnsServersList},
      {"dns.servers.get", &Handler::dnsServersGet},
      {"dns.servers.create", &Handler::dnsServersCreate},
      {"dns.servers.update", &Handler::dnsServersUpdate},
      {"dns.servers.delete", &Handler::dnsServersDelete},
      {"dns.rules.list", &Handler::dnsRulesList},
      {"dns.rules.get", &Handler::dnsRulesGet},
      {"dns.rules.create", &Handler::dnsRulesCreate},
      {"dns.rules.update", &Handler::dnsRulesUpdate},
      {"dns.rules.delete", &Handler::dnsRulesDelete},
      {"dns.check", &Handler::dnsCheck},
      {"dns.journal", &Handler::dnsJournal},
      {"geo.update", &Handler::geoUpdate},
      {"geo.categories", &Handler::geoCategories},
      {"diag.dump", &Handler::diagDump},
  };
  return t;
}

// The arguments are taken by value because this is a coroutine: its frame must own them while a
// handler is suspended. Handlers receive only a view of params and a reference to caller, both of
// which stay valid until the co_await below completes.
asio::awaitable<Result<std::string>> Handler::Handle(Context ctx, control::Caller caller, std::string method,
                                                     std::string params) {
  for (const auto& e : table()) {
    // Names are compared exactly, letter case included. The loop ends at the first match, so a
    // second row of the same name would not be reached.
    if (e.name != method) continue;
    auto r = co_await (this->*e.fn)(ctx, caller, params);
    // The handler's error is mapped here, with the method name for the log; a success passes
    // through untouched.
    if (!r) co_return apiError(r.error(), log_, method);
    co_return r;
  }
  co_return apiErr("UNKNOWN_METHOD", "no such method");
}

asio::awaitable<Result<std::string>> Handler::engineInfo(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  auto in = eng_->Info();
  methods::Info out;
  out.Version = o_.Version;
  out.Protocol = o_.Protocol;
  out.PID = ::getpid();
  out.StartedAt = stats::UnixMilli(in.Started);
  // With no start time the uptime keeps its initial value, since subtracting would give a
  // meaningless span.
  if (out.StartedAt != 0)
    out.Uptime = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Wall() - in.Started).count();
  out.DataDir = in.DataDir;
  out.Supervised = in.Supervised;
  out.SafeLevel = in.SafeLevel;
  // The callback is optional and is asked on each request, so the answer holds its current value.
  if (o_.Pipe) out.Pipe = o_.Pipe();
  co_return answer(out);
}

asio::awaitable<Result<std::string>> Handler::engineRetry(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  // The callback is the link to the supervisor; without one there is nobody to ask, even at safe
  // level 0.
  if (!o_.Retry)
    co_return apiErr("NOT_SUPERVISED",
                     "the engine runs standalone; no supervisor can retry the normal configuration");
  // At level 0 the normal configuration is already running, so the request succeeds without
  // calling the supervisor.
  if (eng_->Info().SafeLevel == 0) co_return std::string();
  // Retry returns an error only when asking failed; an empty result falls through to the success
  // answer.
  if (auto err = o_.Retry()) co_return err;
  co_return std::string();
}

// Gathers the whole status from the engine's state, its nodes and the optional control callback.
// It does not suspend, so it can also be called outside a request.
methods::Status Handler::Status() const {
  auto st = eng_->State();
  methods::Status s;
  s.State = st.State;
  s.Reason = st.Reason;
  s.SafeLevel = st.SafeLevel;
  s.SafeReason = st.SafeReason;
  // This and the braced groups below are filled by position, so reordering the members of those
  // records would silently swap values of the same type.
  s.Config = {st.ConfigSource, st.ConfigProblem};
  s.DeviceKey = {st.DeviceKeyOK, st.DeviceKeyProblem};
  s.Inbound = {st.InboundListen, st.InboundBound, st.InboundProblem};
  const auto& c = st.Capture;
  s.Capture = {c.Enabled, c.Active, c.Problem, c.MTU, c.Connections, c.Associations};
  s.Geo = st.Geo;
  // The problem text is set only when the callback exists and reports an error.
  if (o_.Control)
    if (auto err = o_.Control()) s.Control.Problem = err.Message();
  s.Online = st.Online;
  s.Selection = {st.Selection, st.Current};
  for (const auto& n : eng_->Nodes()) s.Nodes.push_back(publicNodeStatus(n));
  // Clipping comes last, after every text and node is in place.
  return clipped(std::move(s));
}

asio::awaitable<Result<std::string>> Handler::statusGet(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  co_return answer(Status());
}

asio::awaitable<Result<std::string>> Handler::selectionGet(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  // The selection is what the configuration asks for, the second value what the engine currently
  // uses; the two can differ.
  co_return answer(Selection{eng_->Config().Desired.Selection, eng_->State().Current});
}

// Stores "auto" or the id of an existing node as the wanted selection, then answers with it and
// the engine's current node.
asio::awaitable<Result<std::string>> Handler::selectionSet(rt::Context ctx, const control::Caller&,
                                                           std::string_view raw) {
  auto sel = selectionParam(raw);
  if (!sel) co_return sel.error();
  auto change = [sel = *sel](config::Engine& doc) -> Result<void> {
    // The node is looked up inside the change, in the document being edited, so a node deleted
    // just before the change is noticed. "auto" names no node and skips the search.
    if (sel != "auto") {
      bool found = false;
      for (const auto& n : doc.Nodes) found = found || n.ID == sel;
      if (!found) return apiErr("NOT_FOUND", "no node " + sel);
    }
    doc.Desired.Selection = sel;
    return {};
  };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  // Current is read after the change has returned, so it is not the value from before the request.
  co_return answer(Selection{*sel, eng_->State().Current});
}

asio::awaitable<Result<std::string>> Handler::tunnelConnect(rt::Context ctx, const control::Caller&,
                                                            std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  // Awaited to its end, so the empty success answer is sent only once Connect has returned without
  // an error.
  if (auto r = co_await eng_->Connect(ctx); !r) co_return r.error();
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::tunnelDisconnect(rt::Context ctx, const control::Caller&,
                                                               std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  if (auto r = co_await eng_->Disconnect(ctx); !r) co_return r.error();
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::settingsGet(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  co_return answer(publicSettings(eng_->Config().Settings));
}

// Parses the update, applies it inside Change and answers with the settings as stored. The
// caller's privilege travels into the change, where applySettings weighs it against what the
// update touches.
asio::awaitable<Result<std::string>> Handler::settingsUpdate(rt::Context ctx, const control::Caller& caller,
                                                             std::string_view raw) {
  auto parsed = parseSettings(raw, sealPassword);
  if (!parsed) co_return parsed.error();
  // Logged before the next line moves the parsed update away.
  log_.Debug("methods: settings.update", "update", parsed->u);
  auto ch = std::make_shared<settingsChange>(std::move(*parsed));
  // Written by the closure in the engine's actor, read here only after
  // Change returned.
  auto out = std::make_shared<Settings>();
  // The privilege is captured as a plain bool, so the closure keeps no reference to caller.
  auto change = [ch, out, privileged = caller.Privileged()](config::Engine& doc) {
    return applySettings(doc, *ch, privileged, *out);
  };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return answer(*out);
}

asio::awaitable<Result<std::string>> Handler::statsGet(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  co_return answer(stats::Public(eng_->Stats()));
}

asio::awaitable<Result<std::string>> Handler::flowsList(rt::Context, const control::Caller&, std::string_view raw) {
  auto q = parseFlowsQuery(raw);
  if (!q) co_return q.error();
  // Left empty when the query names no application. The test must stay, since keepApp with an
  // empty app would keep only flows without path and name.
  stats::KeepFunc keep;
  if (!q->app.empty())
    keep = [app = q->app](std::string_view path, std::string_view name) { return keepApp(app, path, name); };
  // The filter and the limit are applied by the journal, so publicFlows sees only the flows picked
  // and has just the byte budget left to enforce.
  auto j = eng_->Flows(keep, int(q->limit));
  co_return answer(publicFlows(j, stats::UnixMilli(clock_.Wall())));
}

asio::awaitable<Result<std::string>> Handler::rulesList(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  co_return answer(listRules(eng_->Config()));
}

asio::awaitable<Result<std::string>> Handler::rulesGet(rt::Context, const control::Caller&, std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  auto cfg = eng_->Config();
  const auto* r = findRule(cfg, *id);
  if (!r) co_return noRule(*id);
  co_return answer(publicRule(*r));
}

// Creating a rule has two stages. The geo indexes are awaited first, because the change closure is
// plain code and cannot await; the closure then adds the rule and tests its geo references with
// those indexes.
asio::awaitable<Result<std::string>> Handler::rulesCreate(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto rule = parseRule(raw, false);
  if (!rule) co_return rule.error();
  auto refs = ruleGeoRefs(configRule(*rule));
  auto ix = co_await fetchGeoIndexes(ctx, refs);
  auto out = std::make_shared<Rule>();
  // The closure holds copies of the index pointers, so the indexes it tests against stay alive
  // even if the engine replaces its own.
  auto change = [in = *rule, out, refs, ix](config::Engine& doc) -> Result<void> {
    // The rule goes in first: geoCheck counts the references of the whole document, and out's id
    // is needed for the error text. A failed geoCheck leaves the rule in doc, so this relies on
    // Change dropping the copy of a failed closure.
    if (auto r = createRule(doc, in, *out); !r) return r;
    return geoCheck("rule " + out->ID, refs, doc, ix);
  };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return answer(*out);
}

asio::awaitable<Result<std::string>> Handler::rulesUpdate(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto rule = parseRule(raw, true);
  if (!rule) co_return rule.error();
  auto refs = ruleGeoRefs(configRule(*rule));
  auto ix = co_await fetchGeoIndexes(ctx, refs);
  // Same order as in rulesCreate. updateRule has no output record, and the id is known from the
  // request, so the answer below is the rule as parsed.
  auto change = [in = *rule, refs, ix](config::Engine& doc) -> Result<void> {
    if (auto r = updateRule(doc, in); !r) return r;
    return geoCheck("rule " + in.ID, refs, doc, ix);
  };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return answer(*rule);
}

asio::awaitable<Result<std::string>> Handler::rulesDelete(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  auto change = [id = *id](config::Engine& doc) { return deleteRule(doc, id); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::nodesList(rt::Context, const control::Caller&, std::string_view raw) {
  if (auto r = withoutParams(raw); !r) co_return r.error();
  std::vector<Node> out;
  for (const auto& n : eng_->Config().Nodes) out.push_back(publicNode(n));
  co_return answer(out);
}

asio::awaitable<Result<std::string>> Handler::nodesGet(rt::Context, const control::Caller&, std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  // Kept by name, since n points into it.
  auto cfg = eng_->Config();
  const auto* n = findNode(cfg, *id);
  if (!n) co_return noNode(*id);
  co_return answer(publicNode(*n));
}

asio::awaitable<Result<std::string>> Handler::nodesCreate(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto c = parseNodeCreate(raw, true);
  if (!c) co_return c.error();
  // Shared, so copying the closure copies a pointer and not the parsed node.
  auto in = std::make_shared<nodeCreate>(std::move(*c));
  auto out = std::make_shared<Node>();
  auto change = [in, out](config::Engine& doc) { return createNode(doc, *in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return answer(*out);
}

asio::awaitable<Result<std::string>> Handler::nodesUpdate(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto c = parseNodeUpdate(raw, true);
  if (!c) co_return c.error();
  log_.Debug("methods: nodes.update", "update", c->u);
  // The parsed update is moved from here on, which is why the debug line stands above.
  auto in = std::make_shared<nodeUpdate>(std::move(*c));
  auto out = std::make_shared<Node>();
  auto change = [in, out](config::Engine& doc) { return updateNode(doc, *in, *out); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return answer(*out);
}

// Probes the node described in the request. It does not go through Change, so the configuration
// stays as it is; the link is kept because the answer also shows its node key.
asio::awaitable<Result<std::string>> Handler::nodesProbe(rt::Context ctx, const control::Caller&,
                                                         std::string_view raw) {
  auto l = parseNodeProbe(raw);
  if (!l) co_return l.error();
  auto r = co_await eng_->ProbeNode(ctx, *l);
  // This is a probe that could not run; trouble on a single port is reported in that port's code
  // and message.
  if (!r) co_return r.error();
  co_return answer(probeAnswer(*r, *l));
}

asio::awaitable<Result<std::string>> Handler::nodesDelete(rt::Context ctx, const control::Caller&,
                                                          std::string_view raw) {
  auto id = idParam(raw);
  if (!id) co_return id.error();
  auto change = [id = *id](config::Engine& doc) { return deleteNode(doc, id); };
  if (auto r = co_await eng_->Change(ctx, change); !r) co_return r.error();
  co_return std::string();
}

// Collects the index of each kind that refs name. A failed fetch leaves its slot null, which
// geoCheck treats as not tested, so a missing or slow index does not block a rule change.
asio::awaitable<geoIndexes> Handler::fetchGeoIndexes(rt::Context ctx, std::vector<policy::GeoRef> refs) {
  geoIndexes out;
  auto kinds = geoKindsOf(refs);
  // A rule without geo references returns here and waits for nothing.
  if (kinds.empty()) co_return out;
  // One timeout covers the whole loop: if the first index takes 4 s, the second has 1 s left.
  auto [wctx, cancel] = rt::WithTimeout(ctx, geoIndexWait, clock_);
  for (auto k : kinds) {
    auto ix = co_await eng_->GeoIndex(wctx, k);
    if (ix) out[size_t(k)] = *ix;
  }
  cancel();
  co_return out;
}

asio::awaitable<Result<std::string>> Handler::geoUpdate(rt::Context, const control::Caller&, std::string_view raw) {
  auto kinds = parseGeoUpdate(raw);
  if (!kinds) co_return kinds.error();
  // Not awaited: the method answers as soon as GeoUpdate returns.
  if (auto r = eng_->GeoUpdate(*kinds); !r) co_return r.error();
  co_return std::string();
}

asio::awaitable<Result<std::string>> Handler::geoCategories(rt::Context ctx, const control::Caller&,
                                                            std::string_view raw) {
  auto q = parseGeoCategoriesQuery(raw);
  if (!q) co_return q.error();
  // The wait gets its own deadline under the request's context, so it ends when either one does.
  auto [wctx, cancel] = rt::WithTimeout(ctx, geoIndexWait, clock_);
  auto ix = co_await eng_->GeoIndex(wctx, q->kind);
  cancel();
  if (!ix) {
    // Tested first, because the end of the request's context also ends the wait. If the request's
    // own deadline had passed, the next test would answer BUSY for a request that is already over.
    if (ctx.IsDone()) co_return ctx.Err();
    if (errs::Is(ix.error(), rt::ErrDeadlineExceeded))
      co_return apiErr("BUSY", "the index of " + std::string(geo::FileName(q->kind)) +
                                   " was not built within 5 s; try again");
    // Any other failure means there is no index to list, which is an answer and not an error: an
    // empty record whose Present was not set to true.
    co_return answer(GeoCategories{});
  }
  co_return answer(publicGeoCategories(**ix, *q));
}

}  // namespace vrx::methods
