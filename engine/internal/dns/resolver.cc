/*
 * Holds the resolver's configuration, query planning and shutdown. SetConfig and SetTunnel publish
 * immutable snapshots under a mutex, and readers load them without it; generation numbers tell
 * whether cached answers and classifications still belong to the current upstream. A query is
 * planned by planNow, or by plan when the route depends on the name's address, and both end in
 * planRoute, which picks the kind of answer and the server. Background tasks and abort callbacks
 * are tracked under a separate lock, so that closing reaches them all.
 */
#include "engine/internal/dns/resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/dns/names.h"

namespace vrx::dns {

std::string_view RouteText(Route r) {
  switch (r) {
    case RouteNode: return "node";
    case RouteDirect: return "direct";
    case RouteBlock: return "block";
    default: return "";
  }
}

std::string_view OutcomeText(Outcome o) {
  // Indexed by the outcome's value, so the order must follow the enum. A value past the end gives
  // an empty text.
  static constexpr std::string_view texts[] = {"", "fake", "real", "empty", "nxdomain", "blocked", "refused", "failed"};
  return o < std::size(texts) ? texts[o] : "";
}

std::string_view SourceText(Source s) {
  switch (s) {
    case SourceApp: return "app";
    case SourceEngine: return "engine";
    default: return "";
  }
}

// Drops one trailing dot and lowers ASCII letters only: "Example.COM." becomes "example.com".
// Other bytes pass unchanged.
std::string normalize(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool sameUpstream(const UpstreamPtr& a, const UpstreamPtr& b) { return a.get() == b.get(); }

std::string cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // Step back over continuation bytes so that the byte after the cut
  // starts a character.
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

int Resolver::snapshot::index(std::string_view name) const {
  if (!match) return -1;
  int i = match(name);
  // An index outside the rules counts as no match, so callers may use any non-negative result
  // directly.
  return i >= 0 && static_cast<size_t>(i) < rules.size() ? i : -1;
}

Resolver::Resolver(ResolverOptions o)
    : opts_(std::move(o)),
      clock_(opts_.Clock ? opts_.Clock : &rt::RealClock()),
      log_(opts_.Log ? opts_.Log : &logx::Discard()) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Empty snapshots are stored at once, so that a load before the first SetConfig or SetTunnel
  // does not give null.
  snap_.store(std::make_shared<const snapshot>());
  tunnel_.store(std::make_shared<const serverRef>());
}

Resolver::~Resolver() {
  bool closed;
  {
    std::lock_guard lock(goMu_);
    closed = closed_;
  }
  // Runs only if no close was begun, and outside goMu_, which CloseBlocking takes itself. An owner
  // that started Close must let it finish before destroying the resolver.
  if (!closed) CloseBlocking();
}

void Resolver::SetConfig(const Config& c) {
  std::lock_guard lock(mu_);
  auto old = snap_.load();
  auto s = std::make_shared<snapshot>();
  s->rules = c.Rules;
  s->match = c.Match;
  if (!c.Default.empty()) s->def = c.Default;
  if (!c.RouteDirect.empty()) s->routeDirect = c.RouteDirect;
  if (!c.RouteNode.empty()) s->routeNode = c.RouteNode;
  for (const auto& [id, u] : c.Servers) {
    // The built-in server names cannot be redefined by the configuration.
    if (!u || id == serverNetwork || id == serverNode) continue;
    auto was = old->servers.find(id);
    // An unchanged upstream object keeps its generation and with it its cached answers; a new
    // object under the same ID gets a fresh number.
    if (was != old->servers.end() && sameUpstream(was->second.u, u)) {
      s->servers.emplace(id, was->second);
    } else {
      s->servers.emplace(id, serverRef{u, ++gens_});
    }
  }
  snap_.store(s);
  cache_.keep([this, &s](const std::string& server, uint64_t gen) { return genOf(*s, server) == gen; });
  // Returning true drops the entry. Running classifications go too, and finished ones stay only if
  // the new configuration would still ask the same server at the same generation.
  dropClassifications([this, &s](const classEntry& e) {
    if (e.running) return true;
    auto [server, rule] = classSource(*s, e.name);
    return server != e.server || genOf(*s, server) != e.gen;
  });
}

void Resolver::SetTunnel(UpstreamPtr u) {
  std::lock_guard lock(mu_);
  auto cur = tunnel_.load();
  if (!u) {
    // A tunnel that goes away keeps its generation, so its cached answers survive. If A has
    // generation 7, then null and A again leave it at 7, while B gets a new number and clears what
    // came through A.
    tunnel_.store(std::make_shared<const serverRef>(serverRef{nullptr, cur->gen}));
    return;
  }
  if (cur->gen != 0 && sameUpstream(u, lastTunnel_)) {
    tunnel_.store(std::make_shared<const serverRef>(serverRef{u, cur->gen}));
    return;
  }
  lastTunnel_ = u;
  tunnel_.store(std::make_shared<const serverRef>(serverRef{u, ++gens_}));
  if (cur->gen == 0) return;
  cache_.keep([](const std::string& server, uint64_t) { return server != serverNode; });
  dropClassifications([](const classEntry& e) { return e.server == serverNode; });
}

uint64_t Resolver::genOf(const snapshot& s, std::string_view server) const {
  if (server == serverNetwork) return networkGen;
  if (server == serverNode) return tunnel_.load()->gen;
  auto it = s.servers.find(server);
  return it == s.servers.end() ? 0 : it->second.gen;
}

std::pair<UpstreamPtr, uint64_t> Resolver::upstreamOf(const snapshot& s, std::string_view server) const {
  if (server == serverNetwork) return {opts_.Network, networkGen};
  if (server == serverNode) {
    // One load supplies both values, so the upstream and its generation belong together.
    auto t = tunnel_.load();
    return {t->u, t->gen};
  }
  auto it = s.servers.find(server);
  if (it == s.servers.end()) return {nullptr, 0};
  return {it->second.u, it->second.gen};
}

void Resolver::cancelAll() {
  std::map<uint64_t, std::function<void()>> aborts;
  {
    std::lock_guard lock(goMu_);
    closed_ = true;
    aborts.swap(aborts_);
  }
  cancel_();
  // Run without goMu_, because the function returned by onClose locks it too.
  for (auto& [seq, cancel] : aborts) cancel();
}

asio::awaitable<void> Resolver::Close() {
  cancelAll();
  co_await group_.Wait();
}

void Resolver::CloseBlocking() {
  cancelAll();
  group_.WaitBlocking();
}

bool Resolver::spawn(std::string name, asio::any_io_executor ex, safe::Group::TaskFn fn) {
  // The closed check and the start share one lock, so no task can join the group after cancelAll
  // has marked it closed. On false, fn is not run.
  std::lock_guard lock(goMu_);
  if (closed_ || !ex) return false;
  group_.Go(std::move(name), std::move(ex), std::move(fn));
  return true;
}

std::function<void()> Resolver::onClose(std::function<void()> cancel) {
  std::lock_guard lock(goMu_);
  if (closed_) {
    // Closed already: cancelled on the spot, with goMu_ held, so the callback must not call back
    // into functions that lock it.
    cancel();
    return [] {};
  }
  uint64_t seq = ++abortSeq_;
  aborts_.emplace(seq, std::move(cancel));
  // To be called when the work ends, while the resolver still exists. After a close it finds
  // nothing to erase and does no harm.
  return [this, seq] {
    std::lock_guard lock(goMu_);
    aborts_.erase(seq);
  };
}

// The flag says that the decision may change once the name's address is known. A missing decider
// or an undecided route means the node route.
std::pair<Decision, bool> Resolver::decide(std::string_view name) const {
  if (!opts_.Decider.Decide) return {Decision{RouteNode, ""}, false};
  auto d = opts_.Decider.Decide(name);
  if (d.first.Route == RouteNone) d.first.Route = RouteNode;
  return d;
}

Decision Resolver::decideAddr(std::string_view name, const Addr& a) const {
  if (!opts_.Decider.DecideAddr) return decide(name).first;
  Decision d = opts_.Decider.DecideAddr(name, a);
  if (d.Route == RouteNone) d.Route = RouteNode;
  return d;
}

// Plans without waiting. False means that the address is needed first: p is filled except for its
// route and kind, and planClassified must complete it.
bool Resolver::planNow(std::string name, uint16_t qtype, queryPlan& p) const {
  p.s = snap_.load();
  p.name = std::move(name);
  p.qtype = qtype;
  const snapshot& s = *p.s;
  auto rev = reverseAddr(p.name);
  if (rev && qtype == TypePTR) {
    auto t = table_.load();
    // Tested before the private ranges, so that a fake address is answered from the table and not
    // forwarded.
    if (t && t->IsFake(*rev)) {
      p.k = kindPTR;
      p.ptr = rev;
      return true;
    }
    if (privateAddr(*rev)) {
      p.k = kindForward;
      p.server = serverNetwork;
      return true;
    }
  }
  p.ruleIndex = s.index(p.name);
  if (p.ruleIndex >= 0 && s.rules[p.ruleIndex].Block) {
    p.blocked = true;
    p.rule = s.rules[p.ruleIndex].ID;
  }
  p.local = localName(p.name);
  p.nonexistent = nonexistentName(p.name);
  auto [d, needsAddr] = decide(p.name);
  p.first = std::move(d);
  // Blocked, local, nonexistent and reverse names are settled without an address, so no
  // classification is spent on them.
  if (needsAddr && !p.blocked && !p.local && !p.nonexistent && !rev) return false;
  planRoute(p, p.first);
  return true;
}

asio::awaitable<Resolver::queryPlan> Resolver::plan(Context ctx, std::string name, uint16_t qtype) {
  queryPlan p;
  if (!planNow(std::move(name), qtype, p)) co_await planClassified(ctx, p);
  co_return p;
}

asio::awaitable<void> Resolver::planClassified(Context ctx, queryPlan& p) {
  // The wait is limited by classWait. Without an address in time, the first decision stands.
  auto [cctx, cancel] = rt::WithTimeout(ctx, classWait, *clock_);
  auto a = co_await Classify(cctx, p.name);
  cancel();
  Decision d = p.first;
  if (a) {
    p.classified = a;
    d = decideAddr(p.name, *a);
  }
  planRoute(p, d);
}

// The order of the checks is the precedence: a blocking rule, nonexistent, localhost, local, then
// the route. "onion" is both nonexistent and local and must get NXDOMAIN, and localhost names are
// local too, so they are caught before being forwarded.
void Resolver::planRoute(queryPlan& p, const Decision& d) const {
  const snapshot& s = *p.s;
  uint16_t qtype = p.qtype;
  const Rule* rule = p.ruleIndex >= 0 ? &s.rules[p.ruleIndex] : nullptr;
  p.route = d.Route;
  p.routeRule = d.Rule;
  if (p.blocked) {
    p.k = qtype == TypeA || qtype == TypeAAAA ? kindZero : kindNoData;
    return;
  }
  if (p.nonexistent) {
    p.k = kindNXDomain;
    return;
  }
  if (localhostName(p.name)) {
    p.k = kindLoopback;
    return;
  }
  if (p.local) {
    p.k = kindForward;
    p.server = serverNetwork;
    // A rule may move a local name to another server, but not to the node's.
    if (rule && !rule->Server.empty() && rule->Server != serverNode) {
      p.server = rule->Server;
      p.rule = rule->ID;
    }
    return;
  }
  std::string server;
  // A rule's server comes first, then the configured default; serverRoute as the default means one
  // server for direct names and another for the rest.
  if (rule && !rule->Server.empty()) {
    server = rule->Server;
    p.rule = rule->ID;
  } else if (s.def == serverRoute) {
    server = p.route == RouteDirect ? s.routeDirect : s.routeNode;
  } else {
    server = s.def;
  }
  switch (p.route) {
    case RouteDirect:
      // Without IPv6 an empty answer is given rather than addresses that could not be reached. An
      // unset check counts as IPv6 being available.
      if (qtype == TypeAAAA && opts_.IPv6 && !opts_.IPv6()) {
        p.k = kindNoData;
      } else {
        p.k = kindForward;
        p.server = std::move(server);
      }
      break;
    case RouteBlock:
      if (qtype == TypeA || qtype == TypeAAAA) {
        // A route-level block hands out a fake address, unlike a blocking rule, which gives
        // kindZero above.
        p.k = kindFake;
      } else if (qtype == TypeSVCB || qtype == TypeHTTPS) {
        p.k = kindNoData;
      } else {
        p.k = kindRefused;
      }
      break;
    default:
      if (qtype == TypeAAAA || qtype == TypeSVCB || qtype == TypeHTTPS) {
        p.k = kindNoData;
      } else {
        p.k = kindForward;
        p.server = std::move(server);
      }
  }
}

void fillAnswer(Entry& e, const fetched& f, uint32_t* addrTTL) {
  e.Cached = f.cached;
  e.Stale = f.stale;
  if (f.err) {
    e.Answer = OutcomeFailed;
    e.Err = f.err.Message();
    return;
  }
  const upstreamMsg& u = f.u();
  if (u.rcode == RcodeNXDomain) {
    e.Answer = OutcomeNXDomain;
  } else {
    e.Answer = u.answers > 0 ? OutcomeReal : OutcomeEmpty;
  }
  if (f.stale) {
    // A stale answer has outlived its own TTL, so a fixed one is reported.
    e.TTL = staleTTL;
  } else {
    // Rounded down to whole seconds: a TTL of 60 s at an age of 12.5 s leaves 47. An overdue one
    // gives 0, not a wrapped unsigned value.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(u.ttl - f.age);
    e.TTL = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
  }
  if (e.Type == TypeA || e.Type == TypeAAAA) {
    if (const auto& a = f.m->answer) {
      e.Addrs = a->Addrs;
      if (addrTTL) *addrTTL = a->TTL;
    }
  }
}

std::vector<Addr> usableAddrs(const fetched& f) {
  std::vector<Addr> out;
  if (!f.m) return out;
  const auto& a = f.m->answer;
  if (!a) return out;
  for (auto& ip : a->Addrs) {
    if (!ip.is_unspecified()) out.push_back(ip);
  }
  return out;
}

}  // namespace vrx::dns
