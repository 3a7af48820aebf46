/*
 * Turns each inbound flow into an upstream, which is a session stream through a node or a direct
 * TCP connection, or into an error. dispatch and own record the flow, gather what the rules need,
 * take a decision and hand it to route, which opens a stream, dials or blocks; own can instead
 * pass a decision fixed beforehand to pinned. Settings can change while flows run: dmu_ guards the
 * resolver and the dialer, and the fail mode is atomic. Owner lookups that end late run as tasks
 * in group_, which close and the destructor cancel and wait for.
 */
#include "engine/internal/engine/dispatch.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/this_coro.hpp>

#include "engine/internal/engine/owner.h"
#include "engine/internal/relay/relay.h"
#include "engine/internal/rt/looptimer.h"

namespace vrx::engine {

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return asio::ip::address_v6(v6.to_bytes());  // without its zone
  }
  return a;
}

wire::IP wireIP(const asio::ip::address& a) {
  auto u = unmapped(a);
  if (u.is_v4()) return wire::IP::V4(u.to_v4().to_bytes());
  return wire::IP::V6(u.to_v6().to_bytes());
}

std::string hostText(const wire::Addr& dst) {
  if (!dst.Domain.empty()) return dst.Domain;
  return dst.IP.Unmap().String();
}

stats::Action statsAction(policy::Action a) {
  switch (a) {
    case policy::Action::Direct:
      return stats::ActionDirect;
    case policy::Action::Block:
      return stats::ActionBlock;
    default:
      return stats::ActionNode;
  }
}

}  // namespace

void decideOn(const stats::FlowPtr& rec, const policy::Decision& d) {
  auto action = statsAction(d.Action);
  std::string node;
  // "auto" names no particular node, so the record's node stays empty, just as it does for direct
  // and blocked flows.
  if (action == stats::ActionNode && d.Node != "auto") node = d.Node;
  rec->Decide(stats::Decision{action, node, d.RuleID});
}

// Tells whether an address belongs to one of the machine's interfaces; false also when the list
// cannot be read. Zones are left out on both sides, so a link-local address matches whichever
// interface has it.
bool interfaceAddress(const asio::ip::address& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  auto want = unmapped(a);
  bool found = false;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    // An interface may be listed without an address, and reading its family would then go through
    // a null pointer.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && want.is_v4()) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      found = asio::ip::address_v4(b) == want.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && want.is_v6()) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      found = asio::ip::address_v6(b) == want.to_v6();
    }
  }
  freeifaddrs(list);
  return found;
}

Error loopCheck(const std::optional<asio::ip::tcp::endpoint>& bound, const asio::ip::tcp::endpoint& dst,
                const LocalFunc& isLocal) {
  if (!bound || bound->port() == 0 || bound->port() != dst.port()) return {};
  auto b = unmapped(bound->address());
  auto d = unmapped(dst.address());
  bool loops = b == d || d.is_unspecified() || (b.is_unspecified() && d.is_loopback());
  // Listening on every address, the proxy answers on each of the machine's
  // own: a dial to any of them on its port comes straight back.
  if (!loops && b.is_unspecified() && isLocal) loops = isLocal(d);
  if (!loops) return {};
  return errs::Errorf("%w: %s", ErrLoop, outbound::detail::joinHostPort(d, dst.port()));
}

dispatcher::dispatcher(dispatcherOptions o)
    : log_(o.Log ? *o.Log : logx::Discard()),
      rules_(o.Rules),
      sel_(*o.Selector),
      clock_(o.Clock ? *o.Clock : rt::RealClock()),
      bound_(std::move(o.Bound)),
      isLocal_(o.IsLocal ? std::move(o.IsLocal) : LocalFunc(interfaceAddress)),
      failOpen_(o.FailOpen),
      flowWait_((o.FailClosedWait + flowMargin).count()) {
  // Captures copies, so the dialer does not depend on the dispatcher's lifetime. bound() is asked
  // at each check, so a listener that is bound later still counts.
  auto check = [bound = bound_, isLocal = isLocal_](const asio::ip::tcp::endpoint& ep) -> Error {
    return loopCheck(bound ? bound() : std::nullopt, ep, isLocal);
  };
  direct_ = std::make_shared<const outbound::Dialer>(outbound::Checked(check));
  std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
}

// Cancelled first, or the wait could last as long as the owner lookups. The tasks run on the
// executors given to attach, so these must still be running on other threads.
dispatcher::~dispatcher() {
  cancel_();
  group_.WaitBlocking();
}

void dispatcher::useNames(std::shared_ptr<nameResolver> names) {
  std::lock_guard lock(dmu_);
  names_ = names;
  auto lookup = [names](Context ctx, std::string network, std::string host) {
    return names->Lookup(std::move(ctx), std::move(network), std::move(host));
  };
  // Replaces the dialer instead of changing it; a dial in progress keeps the one it took under
  // dmu_. The new one is derived from the old, with its lookup replaced.
  direct_ = std::make_shared<const outbound::Dialer>(direct_->WithLookup(lookup));
}

void dispatcher::setFailMode(bool failOpen, rt::Duration failClosedWait) {
  failOpen_.store(failOpen, std::memory_order_relaxed);
  // Applies to flows that open a stream from now on; those already waiting keep the limit they
  // started with.
  flowWait_.store((failClosedWait + flowMargin).count(), std::memory_order_relaxed);
}

inbound::Dispatch dispatcher::func() {
  return [this](Context ctx, flow::Meta meta, inbound::LookupPtr lookup) {
    return dispatch(std::move(ctx), std::move(meta), std::move(lookup));
  };
}

// Null when no stats are kept, so callers test the record before each use. For an IP destination
// the host is the name in meta.Domain, if there is one.
stats::FlowPtr dispatcher::record(const flow::Meta& meta) {
  if (!stats_) return nullptr;
  auto rec = stats_->Begin(false, meta.Inbound);
  stats::Dest d;
  d.Port = meta.Dest.Port;
  if (!meta.Dest.IP.IsValid()) {
    d.Host = meta.Dest.Domain;
  } else {
    d.Host = meta.Domain;
    d.IP = meta.Dest.IP.Unmap();
  }
  rec->SetDest(d);
  return rec;
}

// Fills in meta.Addr only when the rules need an address for this flow; otherwise, or without a
// resolver, the flow is decided at once without a lookup.
asio::awaitable<void> dispatcher::classify(Context ctx, const policy::Set& rules, flow::Meta& meta) {
  std::shared_ptr<nameResolver> names;
  {
    std::lock_guard lock(dmu_);
    names = names_;
  }
  if (!names || !rules.NeedsAddress(meta)) co_return;
  // Bounds the time a slow lookup can delay the decision to classifyWait.
  auto [cctx, cancel] = rt::WithTimeout(ctx, classifyWait, clock_);
  meta.Addr = co_await names->Classify(cctx, meta.Dest.Domain);
  cancel();
}

asio::awaitable<std::pair<inbound::Upstream, Error>> dispatcher::dispatch(Context ctx, flow::Meta meta,
                                                                          inbound::LookupPtr lookup) {
  auto rec = record(meta);
  policy::Holder::Lease rules;
  if (rules_) rules = rules_->Load();
  // Stands in when no rules are loaded, so that the flow still goes through an ordinary, empty
  // rule set.
  static const policy::Set absent;
  const policy::Set& set = rules ? *rules : absent;
  bool settled = false;
  if (lookup) {
    // Rules that decide by application wait for the owner a bounded time;
    // the rest take it only when it is already known, and attach it later.
    if (set.NeedsProcess()) {
      meta.Process = co_await awaitOwner(ctx, clock_, lookupWait, lookup);
      settled = true;
    } else if (auto now = ownerNow(lookup); now.landed) {
      meta.Process = now.process;
      settled = true;
    }
    if (settled && rec) rec->SetProcess(meta.Process);
  }
  co_await classify(ctx, set, meta);
  policy::Decision d = set.DecideByApp(meta).first;
  // Gives up the rules before the stream or dial is awaited, so a slow flow does not hold on to an
  // old set. From here on set must not be used.
  rules = {};
  session::StreamPtr st;
  auto out = co_await route(ctx, d, rec, meta, &st);
  // Only for an owner that was not yet known above. st is set only when a node stream was opened;
  // for a direct flow just the record gets the process. A failed flow waits lookupWait for it, the
  // others attachWait.
  if (lookup && !settled) attach(co_await asio::this_coro::executor, rec, st, lookup, out.second ? lookupWait : attachWait);
  co_return out;
}

// For a flow whose process the caller has already filled in, so no owner is looked up or attached.
// A fixed decision skips the rules altogether.
asio::awaitable<std::pair<inbound::Upstream, Error>> dispatcher::own(Context ctx,
                                                                     std::optional<policy::Decision> fixed,
                                                                     flow::Meta meta) {
  auto rec = record(meta);
  if (rec) rec->SetProcess(meta.Process);
  if (fixed) co_return co_await pinned(ctx, *fixed, rec, meta);
  policy::Holder::Lease rules;
  if (rules_) rules = rules_->Load();
  static const policy::Set absent;
  const policy::Set& set = rules ? *rules : absent;
  co_await classify(ctx, set, meta);
  policy::Decision d = set.DecideByApp(meta).first;
  rules = {};
  co_return co_await route(ctx, d, rec, meta, nullptr);
}

// Wraps both ErrUnavailable and the cause, so a caller can test for either. The record travels in
// Counter even though there is no connection.
std::pair<inbound::Upstream, Error> dispatcher::refused(stats::FlowPtr rec, const Error& err) {
  if (rec) rec->Refused(err.Message());
  inbound::Upstream up;
  up.Counter = rec;
  return {std::move(up), errs::Errorf("%w: %w", inbound::ErrUnavailable, err)};
}

asio::awaitable<std::pair<inbound::Upstream, Error>> dispatcher::route(Context ctx, const policy::Decision& d,
                                                                       stats::FlowPtr rec, const flow::Meta& meta,
                                                                       session::StreamPtr* opened) {
  if (rec) decideOn(rec, d);
  // Direct and blocked flows end here without touching the selector; what follows is for nodes
  // only.
  if (d.Action == policy::Action::Direct) co_return co_await dialDirect(ctx, meta.Dest, rec);
  if (d.Action == policy::Action::Block) {
    if (rec) rec->Blocked();
    inbound::Upstream up;
    up.Counter = rec;
    co_return std::pair{std::move(up),
                        errs::Errorf("%w: %s", inbound::ErrBlocked, d.RuleID.empty() ? "defaultAction" : d.RuleID)};
  }
  // An empty target leaves the choice of node to the selector.
  std::string target = d.Node == "auto" ? std::string() : d.Node;
  auto st = co_await open(ctx, target, rec, meta);
  if (st) {
    if (opened) *opened = *st;
    inbound::Upstream up;
    up.Stream = relay::FromSession(*st);
    up.Counter = rec;
    co_return std::pair{std::move(up), Error()};
  }
  if (failOpen_.load(std::memory_order_relaxed)) {
    // Only a refusal by the selector may fall back to a direct dial; with any other error the flow
    // is refused even when the fail mode is open.
    if (const auto* r = errs::As<refusal>(st.error())) {
      noteFallback(*r);
      // The caller's context: the selector's wait may have ended it.
      co_return co_await dialDirect(ctx, meta.Dest, rec);
    }
  }
  co_return refused(rec, st.error());
}

// Unlike route, this does not go direct when the stream cannot be opened, whatever the fail mode
// is.
asio::awaitable<std::pair<inbound::Upstream, Error>> dispatcher::pinned(Context ctx, const policy::Decision& d,
                                                                        stats::FlowPtr rec, const flow::Meta& meta) {
  if (rec) decideOn(rec, d);
  std::string target = d.Node == "auto" ? std::string() : d.Node;
  auto st = co_await open(ctx, target, rec, meta);
  if (!st) co_return refused(rec, st.error());
  inbound::Upstream up;
  up.Stream = relay::FromSession(*st);
  up.Counter = rec;
  co_return std::pair{std::move(up), Error()};
}

asio::awaitable<Result<session::StreamPtr>> dispatcher::open(Context ctx, std::string target, stats::FlowPtr rec,
                                                             const flow::Meta& meta) {
  rt::LoopClock here(rt::RealClock(), co_await asio::this_coro::executor);
  // With the real clock, the time limit runs on a clock tied to this coroutine's executor. Any
  // other clock, such as a fake one, is used as it is so that it keeps control of the time.
  rt::Clock& limit = &clock_ == &rt::RealClock() ? static_cast<rt::Clock&>(here) : clock_;
  auto [octx, cancel] = rt::WithTimeout(ctx, rt::Duration(flowWait_.load(std::memory_order_relaxed)), limit);
  auto r = co_await sel_.open(octx, target, meta.Dest, meta);
  cancel();
  if (!r) co_return r.error();
  if (rec) rec->Route(stats::Path{r->id});
  co_return std::move(r->stream);
}

asio::awaitable<std::pair<inbound::Upstream, Error>> dispatcher::dialDirect(Context ctx, wire::Addr dst,
                                                                            stats::FlowPtr rec) {
  rt::LoopClock here(rt::RealClock(), co_await asio::this_coro::executor);
  auto [dctx, cancel] = rt::WithTimeout(ctx, directDial, here);
  std::string host = hostText(dst);
  // An IPv6 address needs brackets to keep its colons apart from the port: 2001:db8::1 and 443
  // give [2001:db8::1]:443, while node.example gives node.example:443.
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(dst.Port)
                                                          : host + ":" + std::to_string(dst.Port);
  std::shared_ptr<const outbound::Dialer> dialer;
  {
    // The pointer is copied under the lock and the dial happens outside it, so useNames is not
    // held up by a slow dial.
    std::lock_guard lock(dmu_);
    dialer = direct_;
  }
  auto c = co_await dialer->DialContext(dctx, "tcp", addr);
  cancel();
  inbound::Upstream up;
  up.Counter = rec;
  if (!c) {
    if (rec) rec->Failed(c.error().Message());
    co_return std::pair{std::move(up), inbound::NewDialError(outbound::Classify(c.error()), c.error())};
  }
  if (rec) {
    rec->Connected(wireIP((*c)->RemoteAddr().address()));
    // The empty path marks the flow as direct, also when it was decided for a node and fell back.
    rec->Route(stats::Path{});
  }
  up.Conn = std::move(*c);
  co_return std::pair{std::move(up), Error()};
}

void dispatcher::attach(asio::any_io_executor ex, stats::FlowPtr rec, session::StreamPtr stream, inbound::LookupPtr lookup, rt::Duration wait) {
  // Without a record or a stream nobody would receive the owner, so no task is started.
  if (!rec && !stream) return;
  // Holds the record and the stream by shared pointer, so both are still there when the owner
  // arrives, even if the flow has ended by then.
  auto set = [rec, stream](const flow::Process& p) {
    if (rec) rec->SetProcess(p);
    if (stream) stream->SetProcess(p);
  };
  attachOwner(group_, "process attach", std::move(ex), ctx_, clock_, wait, std::move(lookup), nullptr, std::move(set));
}

void dispatcher::noteFallback(const refusal& r) {
  auto now = clock_.Now();
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    auto it = noted_.find(r.node);
    // Logs a node's first refusal, then only one with another since, and not within
    // fallbackLogEvery of the last. A new outage inside that interval is not noted, so a later
    // refusal from it can still be logged once the interval is over.
    fresh = it == noted_.end() || (it->second.since != r.since && now - it->second.at >= fallbackLogEvery);
    if (fresh) noted_[r.node] = fallback{r.since, now};
  }
  if (fresh)
    log_.Warn("no usable session; node flows go direct while tunnel.failMode is open", "node", r.node, "reason",
              r.reason);
}

// Does what the destructor does without blocking the thread, so it can be awaited on an executor
// that the tasks themselves need.
asio::awaitable<void> dispatcher::close() {
  cancel_();
  co_await group_.Wait();
}

}  // namespace vrx::engine
