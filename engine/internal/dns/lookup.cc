// The engine's own use of the resolver: name lookups, classification of
// names by their first address, the check of one question, and the journal
// of recent queries.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/dns/names.h"
#include "engine/internal/dns/resolver.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/dnsclient.h"

namespace vrx::dns {

namespace {

using outbound::DNSError;

inline constexpr std::string_view msgNoSuchHost = "no such host";

Error lookupFailure(std::string text, std::string host, bool notFound, Error wrapped = {}) {
  return errs::Make(DNSError{std::move(text), std::move(host), false, false, notFound, std::move(wrapped)});
}

// Wraps a failed exchange. The not-found flag stays false, so the journal shows such a lookup as
// failed and not as NXDOMAIN.
Error lookupError(std::string host, Error err) {
  bool timeout = errs::Is(err, rt::ErrDeadlineExceeded) || errs::Is(err, netconn::ErrDeadline);
  return errs::Make(DNSError{err.Message(), std::move(host), timeout, true, false, err});
}

bool notFoundError(const Error& err) {
  auto* e = errs::As<DNSError>(err);
  return e && e->IsNotFound;
}

// The whole seconds an answer has left: 30 for a stale one.
uint32_t remainingTTL(const fetched& f) {
  if (f.stale) return staleTTL;
  // The cast drops fractions: a TTL of 60 s at an age of 58.5 s leaves 1, and at 59.5 s leaves 0.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(f.u().ttl - f.age).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

Addr unmappedAddr(const Addr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

// Classification.

std::pair<std::string, std::string> Resolver::classSource(const snapshot& s, std::string_view name) const {
  int i = s.index(name);
  bool local = localName(name);
  // A blocking rule is passed over, and so is one sending a local name to serverNode; both fall
  // through to the defaults below.
  if (i >= 0 && !s.rules[i].Block && !(s.rules[i].Server == serverNode && local)) {
    return {s.rules[i].Server, s.rules[i].ID};
  }
  if (local) return {std::string(serverNetwork), ""};
  // The "route" default becomes serverNode here, while Lookup reads it as the direct route's
  // server.
  if (s.def == serverRoute) return {std::string(serverNode), ""};
  return {s.def, ""};
}

// Removes the entries that drop selects, running ones included. A running task and its waiters
// hold their own references, so they still finish with the entry they have.
void Resolver::dropClassifications(const std::function<bool(const classEntry&)>& drop) {
  std::lock_guard lock(classMu_);
  for (auto it = classLRU_.begin(); it != classLRU_.end();) {
    if (!drop(**it)) {
      ++it;
      continue;
    }
    (*it)->filed = false;
    classByName_.erase((*it)->name);
    it = classLRU_.erase(it);
  }
}

// Returns the kept address, or the running entry to wait on if join is set, or starts a new task.
// An empty result means that nothing is known yet or that no task could be started. Finding and
// filing happen under one lock, so two callers cannot both start a task for the same name.
Resolver::classResult Resolver::classification(const std::string& name, bool join, asio::any_io_executor ex) {
  std::lock_guard lock(classMu_);
  if (auto it = classByName_.find(name); it != classByName_.end()) {
    classRef e = *it->second;
    if (e->running) {
      classLRU_.splice(classLRU_.begin(), classLRU_, it->second);
      return {join ? e : nullptr, std::nullopt};
    }
    if (e->expires > clock_->Now()) {
      classLRU_.splice(classLRU_.begin(), classLRU_, it->second);
      return {nullptr, e->addr};
    }
    // An expired entry is replaced and not reset, so whoever still holds the old one keeps reading
    // its own result.
    e->filed = false;
    classLRU_.erase(it->second);
    classByName_.erase(it);
  }
  if (classRunning_ >= classRunning) return {};
  auto e = std::make_shared<classEntry>();
  e->name = name;
  auto task = [this, e] { return classify(e); };
  if (!spawn("dns classification", ex, task)) return {};
  // classMu_ is still held, so a task that starts at once on another thread cannot lower the count
  // before it is raised here.
  ++classRunning_;
  classLRU_.push_front(e);
  classByName_.emplace(e->name, classLRU_.begin());
  while (classLRU_.size() > static_cast<size_t>(opts_.ClassMax)) {
    // Looks from the least recently used end for an entry that has finished. Running entries are
    // not evicted, so the list may exceed ClassMax while they run.
    auto victim = std::find_if(classLRU_.rbegin(), classLRU_.rend(), [](const classRef& c) { return !c->running; });
    if (victim == classLRU_.rend()) break;
    (*victim)->filed = false;
    classByName_.erase((*victim)->name);
    // base() of a reverse iterator points one element past its target in forward order; stepping
    // once first lands on the victim itself.
    classLRU_.erase(std::next(victim).base());
  }
  return {join ? e : nullptr, std::nullopt};
}

// Resolves one name, journals the outcome and publishes the address in e. The fetches use the
// resolver's ctx_, not a caller's, so a caller that gives up does not stop the work for others.
asio::awaitable<void> Resolver::classify(classRef e) {
  auto s = snap_.load();
  auto [server, rule] = classSource(*s, e->name);
  uint64_t gen = genOf(*s, server);
  Entry j;
  j.Source = SourceEngine;
  j.Type = TypeA;
  j.Name = e->name;
  j.Rule = rule;
  j.Server = server;
  rt::TimePoint start = clock_->Now();
  std::optional<Addr> found;
  // Failures and names without an address are kept for classFailed, which holds off a new task for
  // each call.
  rt::Duration keep = classFailed;
  std::function<asio::awaitable<void>()> work = [&]() -> asio::awaitable<void> {
    fetched f = co_await fetch(ctx_, s, server, e->name, TypeA);
    auto addrs = usableAddrs(f);
    // AAAA is asked only if A succeeded with no usable address; after an error or NXDOMAIN there
    // is no second question.
    if (addrs.empty() && !f.err && f.u().rcode == RcodeSuccess) {
      f = co_await fetch(ctx_, s, server, e->name, TypeAAAA);
      j.Type = TypeAAAA;
      addrs = usableAddrs(f);
    }
    fillAnswer(j, f);
    j.Took = clock_->Now() - start;
    if (!addrs.empty()) {
      found = addrs.front();
      Decision d = decideAddr(e->name, *found);
      j.Route = d.Route;
      j.RouteRule = d.Rule;
      j.Classified = found;
      // A TTL of 0 is still kept for classMin, and a very long one for no more than classMaxKept.
      keep = std::clamp<rt::Duration>(std::chrono::seconds(remainingTTL(f)), classMin, classMaxKept);
    } else {
      // Without an address the journaled route comes from the name alone.
      auto [d, needs] = decide(e->name);
      j.Route = d.Route;
      j.RouteRule = d.Rule;
    }
  };
  // A crash may come after found was set, so the partial result is discarded.
  if (co_await safe::CallAwait("dns classification", work)) {
    found.reset();
    keep = classFailed;
  }
  if (!j.Name.empty()) record(j);
  {
    std::lock_guard lock(classMu_);
    e->addr = found;
    e->server = server;
    e->gen = gen;
    e->running = false;
    // Counted from the end of the work, so a slow exchange does not shorten the time kept.
    e->expires = clock_->Now() + keep;
    --classRunning_;
  }
  // Closed after the fields are set and the lock is released: Classify reads addr as soon as it
  // wakes.
  e->done.Close();
}

// Waits for the address, joining a running classification if there is one. Returns nothing for an
// empty or nonexistent name, a classification without an address, or a ctx that ends first.
asio::awaitable<std::optional<Addr>> Resolver::Classify(Context ctx, std::string name) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string n = normalize(name);
  if (n.empty() || nonexistentName(n)) co_return std::nullopt;
  auto r = classification(n, true, co_await asio::this_coro::executor);
  if (!r.join) co_return r.addr;
  // The wait ends with whichever comes first; the check below tells which it was.
  co_await (r.join->done.Wait() || ctx.Done());
  if (!r.join->done.IsClosed()) co_return std::nullopt;
  std::lock_guard lock(classMu_);
  co_return r.join->addr;
}

// Does not wait: an unknown name starts a classification and returns nothing, and a later call may
// find the address.
std::optional<Addr> Resolver::Classified(std::string_view name) {
  std::string n = normalize(name);
  if (n.empty() || nonexistentName(n)) return std::nullopt;
  return classification(n, false, opts_.Executor).addr;
}

// Lookups.

asio::awaitable<Resolver::lookedUp> Resolver::lookupType(Context ctx, std::shared_ptr<const snapshot> s,
                                                         std::string server, std::string host, std::string name,
                                                         uint16_t qtype) {
  lookedUp r;
  r.f = co_await fetch(std::move(ctx), std::move(s), std::move(server), std::move(name), qtype);
  if (r.f.err) {
    r.err = lookupError(host, r.f.err);
    co_return r;
  }
  if (r.f.u().rcode == RcodeNXDomain) {
    r.err = lookupFailure(std::string(msgNoSuchHost), host, true);
    co_return r;
  }
  const auto& a = r.f.m->answer;
  if (!a) {
    r.err = errs::Make(DNSError{a.error().Message(), host, false, true, false, a.error()});
    co_return r;
  }
  // No addresses and no error means the name exists without this type; lookupTypes turns that into
  // an empty outcome.
  r.addrs = usableAddrs(r.f);
  co_return r;
}

// Asks one or two types and merges them in the order of types, so IPv4 comes first for "ip".
// Results go through e and out, which must outlive the call; Lookup awaits it with both in its
// frame.
asio::awaitable<void> Resolver::lookupTypes(Context ctx, std::shared_ptr<const snapshot> s, std::string server,
                                            std::string host, Entry* e, std::vector<uint16_t> types,
                                            Result<std::vector<Addr>>* out) {
  // Shared with the task, so the result slot lives until both sides are done with it.
  std::shared_ptr<lookupSecond> other;
  if (types.size() == 2) {
    other = std::make_shared<lookupSecond>();
    // The values are copied into the task, which therefore does not depend on this frame or on e.
    safe::Group::TaskFn task = [this, other, ctx, s, server, host, name = e->Name,
                                t = types[1]]() -> asio::awaitable<void> {
      // The wait below relies on done being closed however the task ends.
      lookupSecond::closer c{other->done};
      other->r = co_await lookupType(ctx, s, server, host, name, t);
    };
    // If the task was not started, nothing else would close done and the wait below would hang.
    if (!spawn("dns lookup", co_await asio::this_coro::executor, task)) {
      other->r.err = lookupError(host, ErrNoUpstream);
      other->done.Close();
    }
  }
  std::vector<lookedUp> results;
  // Awaited after the second question was spawned, so the two can overlap.
  results.push_back(co_await lookupType(ctx, s, server, host, e->Name, types[0]));
  if (other) {
    co_await other->done.Wait();
    results.push_back(std::move(other->r));
  }
  std::vector<Addr> addrs;
  Error kept;
  bool allCached = true, anyStale = false, anyTTL = false;
  uint32_t ttl = 0;
  for (auto& r : results) {
    addrs.insert(addrs.end(), r.addrs.begin(), r.addrs.end());
    // The first error in type order is kept, but it counts only if neither type gave an address: a
    // failed A with a good AAAA is still a success.
    if (r.err && !kept) kept = r.err;
    allCached = allCached && r.f.cached;
    anyStale = anyStale || r.f.stale;
    if (!r.addrs.empty() && !r.err) {
      uint32_t t = remainingTTL(r.f);
      // The lowest TTL among the answers with addresses wins: 300 and 60 give 60.
      ttl = anyTTL ? std::min(ttl, t) : t;
      anyTTL = true;
    }
  }
  e->Cached = allCached;
  e->Stale = anyStale;
  e->TTL = ttl;
  if (!addrs.empty()) {
    e->Answer = OutcomeReal;
    *out = std::move(addrs);
  } else if (kept) {
    e->Answer = notFoundError(kept) ? OutcomeNXDomain : OutcomeFailed;
    *out = kept;
  } else {
    // The journal says empty, while the caller gets the same not-found error as for NXDOMAIN.
    e->Answer = OutcomeEmpty;
    *out = lookupFailure(std::string(msgNoSuchHost), host, true);
  }
}

// Resolves a host for the engine itself. Literals, unknown networks and invalid names return early
// and leave no journal entry; the other outcomes are recorded at the end, including blocked ones.
asio::awaitable<Result<std::vector<Addr>>> Resolver::Lookup(Context ctx, std::string network, std::string host) {
  boost::system::error_code ec;
  Addr literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // Unmapped before the family check, so a mapped IPv4 literal is accepted for "ip4" and refused
    // for "ip6".
    literal = unmappedAddr(literal);
    if ((network == "ip4" && literal.is_v6()) || (network == "ip6" && literal.is_v4())) {
      co_return lookupFailure("no suitable address", host, true);
    }
    co_return std::vector<Addr>{literal};
  }
  std::vector<uint16_t> types;
  if (network == "ip") {
    types = {TypeA, TypeAAAA};
  } else if (network == "ip4") {
    types = {TypeA};
  } else if (network == "ip6") {
    types = {TypeAAAA};
  } else {
    co_return lookupFailure("unknown network " + network, host, false);
  }
  std::string name = normalize(host);
  if (name.empty() || !ValidName(name)) co_return lookupFailure(ErrName.Message(), host, true, ErrName);
  rt::TimePoint start = clock_->Now();
  Entry e;
  e.Source = SourceEngine;
  e.Name = name;
  e.Type = types[0];
  auto s = snap_.load();
  // The server: a blocking rule ends the lookup; local names go to the
  // network's servers unless a rule names another (not the tunnel's);
  // otherwise the rule's server, or the default with "route" read as the
  // direct route's server.
  int i = s->index(name);
  // Points into the snapshot; s is held until the lookup ends, so the pointer survives the awaits
  // below.
  const Rule* rule = i >= 0 ? &s->rules[i] : nullptr;
  std::string server;
  bool blocked = rule && rule->Block;
  if (blocked) {
    e.Rule = rule->ID;
  } else if (localName(name)) {
    server = serverNetwork;
    if (rule && !rule->Server.empty() && rule->Server != serverNode) {
      server = rule->Server;
      e.Rule = rule->ID;
    }
  } else if (rule && !rule->Server.empty()) {
    server = rule->Server;
    e.Rule = rule->ID;
  } else {
    server = s->def == serverRoute ? s->routeDirect : s->def;
  }

  Result<std::vector<Addr>> out = std::vector<Addr>{};
  // The order matters: a block wins over the built-in names, and those are answered before any
  // server is asked.
  if (blocked) {
    e.Answer = OutcomeBlocked;
    out = lookupFailure("blocked by a DNS rule", host, true);
  } else if (nonexistentName(name)) {
    e.Answer = OutcomeNXDomain;
    out = lookupFailure(std::string(msgNoSuchHost), host, true);
  } else if (localhostName(name)) {
    std::vector<Addr> addrs;
    for (uint16_t t : types) addrs.push_back(loopbackAddr(t));
    e.Answer = OutcomeReal;
    e.TTL = loopbackTTL;
    // A rule may have been noted for this local name above, but no server is asked, so it is not
    // credited in the journal.
    e.Rule.clear();
    out = std::move(addrs);
  } else if (server == serverNetwork && opts_.NetworkLookup) {
    e.Server = server;
    auto [lctx, cancel] = rt::WithCancel(ctx);
    auto unfile = onClose(cancel);
    auto r = co_await opts_.NetworkLookup(lctx, network, name);
    unfile();
    cancel();
    if (r) {
      std::vector<Addr> v4, v6;
      for (const auto& a : *r) {
        if (a.is_unspecified()) continue;
        (a.is_v4() ? v4 : v6).push_back(a);
      }
      // IPv4 goes first, with the order inside each family kept. If the network returned only
      // unspecified addresses, the list is empty and the name counts as not found.
      v4.insert(v4.end(), v6.begin(), v6.end());
      if (v4.empty()) {
        e.Answer = OutcomeEmpty;
        out = lookupFailure(std::string(msgNoSuchHost), host, true);
      } else {
        e.Answer = OutcomeReal;
        out = std::move(v4);
      }
    } else {
      e.Answer = notFoundError(r.error()) ? OutcomeNXDomain : OutcomeFailed;
      out = r.error();
    }
  } else {
    e.Server = server;
    co_await lookupTypes(ctx, s, server, host, &e, types, &out);
  }
  if (out) {
    e.Addrs = *out;
  } else {
    e.Err = out.error().Message();
  }
  e.Took = clock_->Now() - start;
  record(std::move(e));
  co_return out;
}

// The check of one question.

asio::awaitable<Entry> Resolver::Check(Context ctx, std::string name, uint16_t qtype) {
  // Plans one question and reports what it would get. The entry is returned and not passed to
  // record, so a check adds nothing to the journal itself, though a forwarded question may fill
  // the answer cache.
  rt::TimePoint start = clock_->Now();
  Entry e;
  e.At = clock_->Wall();
  e.Name = normalize(name);
  e.Type = qtype;
  if (!ValidName(e.Name)) {
    e.Answer = OutcomeFailed;
    e.Err = cutUTF8(ErrName.Message(), journalErr);
    co_return e;
  }
  queryPlan p = co_await plan(ctx, e.Name, qtype);
  e.Rule = p.rule;
  e.Server = p.server;
  e.Route = p.route;
  e.RouteRule = p.routeRule;
  e.Classified = p.classified;
  switch (p.k) {
    case kindZero:
      e.Answer = OutcomeBlocked;
      e.TTL = blockTTL;
      e.Addrs = {qtype == TypeAAAA ? Addr(asio::ip::address_v6::any()) : Addr(asio::ip::address_v4::any())};
      break;
    // The same empty reply serves two cases, and p.blocked tells them apart.
    case kindNoData: e.Answer = p.blocked ? OutcomeBlocked : OutcomeEmpty; break;
    case kindRefused: e.Answer = OutcomeRefused; break;
    case kindPTR: {
      auto t = table_.load();
      // With no table loaded, or no name for the address, the answer is NXDOMAIN.
      if (t && t->Lookup(*p.ptr).Ok) {
        e.Answer = OutcomeFake;
        e.TTL = fakeTTL;
      } else {
        e.Answer = OutcomeNXDomain;
      }
      break;
    }
    case kindFake:
      e.Answer = OutcomeFake;
      e.TTL = fakeTTL;
      break;
    case kindLoopback:
      if (qtype == TypeA || qtype == TypeAAAA) {
        e.Answer = OutcomeReal;
        e.TTL = loopbackTTL;
        e.Addrs = {loopbackAddr(qtype)};
      } else {
        e.Answer = OutcomeEmpty;
      }
      break;
    case kindNXDomain: e.Answer = OutcomeNXDomain; break;
    case kindForward: fillAnswer(e, co_await fetch(ctx, p.s, p.server, p.name, qtype)); break;
  }
  e.Took = clock_->Now() - start;
  // The same limits as in record, applied here because this entry does not pass through it.
  if (e.Addrs.size() > journalAddrs) e.Addrs.resize(journalAddrs);
  e.Err = cutUTF8(e.Err, journalErr);
  co_return e;
}

// The journal.

void Resolver::pruneLocked(rt::WallTime now) {
  while (n_ > 0 && now - ring_[head_].At > journalAge) {
    // Overwritten so the slot releases its strings and addresses now, not when it is next reused.
    ring_[head_] = Entry{};
    head_ = (head_ + 1) % journalMax;
    --n_;
  }
}

// Stamps, trims and numbers an entry, then puts it in the ring. Trimming is done before the lock
// to keep the locked part short.
void Resolver::record(Entry e) {
  rt::WallTime now = clock_->Wall();
  e.At = now;
  if (e.Addrs.size() > journalAddrs) e.Addrs.resize(journalAddrs);
  if (e.Err.size() > journalErr) e.Err = cutUTF8(e.Err, journalErr);
  std::lock_guard lock(journalMu_);
  pruneLocked(now);
  e.ID = ++last_;
  // The ring gets its full size at the first entry; the index arithmetic assumes journalMax slots.
  if (ring_.empty()) ring_.resize(journalMax);
  // When full, the oldest slot is given up and written next: with head_ at 0, head_ becomes 1, n_
  // becomes journalMax - 1, and the write index wraps to 0.
  if (n_ == static_cast<size_t>(journalMax)) {
    head_ = (head_ + 1) % journalMax;
    --n_;
  }
  ring_[(head_ + n_) % journalMax] = std::move(e);
  ++n_;
}

// Returns copies of the matching entries, newest first. Total counts the entries held before
// filtering, and a limit of 0 or less means no limit.
JournalView Resolver::Journal(std::string_view filter, int limit) {
  std::string f(filter);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rt::WallTime now = clock_->Wall();
  JournalView v;
  std::lock_guard lock(journalMu_);
  pruneLocked(now);
  v.Total = static_cast<int64_t>(n_);
  // Tests before decrementing, so the unsigned index is right down to 0: with n_ at 3, k runs 2,
  // 1, 0, and with n_ at 0 the body is skipped.
  for (size_t k = n_; k-- > 0;) {
    const Entry& e = ring_[(head_ + k) % journalMax];
    if (!f.empty() && e.Name.find(f) == std::string::npos) continue;
    v.Entries.push_back(e);
    if (limit > 0 && v.Entries.size() >= static_cast<size_t>(limit)) break;
  }
  return v;
}

}  // namespace vrx::dns
