/*
 * Takes each DNS query through admission, an attempt to answer in place on the caller's thread,
 * and, where that would have to wait, a coroutine on the server's executor. Both paths end in
 * answerPlanned, which turns the resolver's plan into bytes and a journal entry, and both hold one
 * in-flight slot until respond has returned. The table supplies fake addresses and learns the real
 * ones, and the resolver plans, caches and forwards. Closing marks the server closed, cancels the
 * shared context, waits for the task group and only then closes a resolver the server made itself.
 */
#include "engine/internal/dns/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/dns/names.h"

namespace vrx::dns {

// Calls respond with nothing when the answering task leaves, by any way,
// before it responded; and gives back the in-flight slot.
struct replyGuard {
  // Refers to the parameter in the coroutine's frame, so the guard must not outlive that frame.
  Respond& respond;
  bool responded = false;
  std::function<void()> release;

  void send(std::span<const uint8_t> b) {
    // Set before the call: if respond throws, the destructor must not call it a second time.
    responded = true;
    respond(b);
  }
  ~replyGuard() {
    if (!responded) {
      responded = true;
      // Runs inside a destructor, possibly during unwinding, so an exception from respond must not
      // get out.
      safe::Call("dns query", [this] { respond({}); });
    }
    // Comes last, so the slot stays taken while respond runs.
    release();
  }
};

// An answer over the client's limit goes as the truncated answer.
void fitAnswer(Bytes& out, const dns::Query& q, std::span<const uint8_t> msg, bool tcp) {
  if (out.size() > static_cast<size_t>(q.responseLimit(tcp))) {
    out.clear();
    buildTruncated(out, q, msg);
  }
}

// Writes the answer of one query and notes its outcome in the entry.
struct answerWriter {
  Bytes& out;
  const dns::Query& q;
  std::span<const uint8_t> msg;
  Entry& e;

  void address(Outcome o, uint32_t ttl, const Addr& a) {
    buildAddr(out, q, msg, ttl, a);
    e.Answer = o;
    e.TTL = ttl;
    e.Addrs = {a};
  }
  void error(Outcome o, int rcode) {
    // Drops whatever a failed builder may have left in out, so the error message stands alone.
    out.clear();
    buildError(out, q, msg, rcode);
    e.Answer = o;
  }
};

Server::Server(ServerOptions o)
    : table_(std::move(o.Table)),
      resolver_(std::move(o.Resolver)),
      log_(o.Log ? o.Log : &logx::Discard()),
      clock_(o.Clock ? o.Clock : &rt::RealClock()),
      ex_(std::move(o.Executor)) {
  if (!table_) table_ = std::make_shared<dns::Table>(TableOptions{});
  if (!resolver_) {
    ResolverOptions ro;
    ro.Clock = clock_;
    ro.Executor = ex_;
    resolver_ = std::make_shared<dns::Resolver>(std::move(ro));
    ownResolver_ = true;
  }
  // Done for a resolver passed in as well, so that planning and answering work on the same table.
  resolver_->setTable(table_);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // Started last, since the task reads ctx_, which is set just above.
  group_.Go("dns server stats", ex_, [this] { return logStats(); });
}

Server::~Server() {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  // Tasks in the group use this object, so they have to end before the members go.
  if (!closed) CloseBlocking();
}

bool Server::admit() {
  if (!closed_.load(std::memory_order_acquire)) {
    // fetch_add gives the count before the addition: with 255 in hand the query becomes the 256th
    // and is admitted; with 256 it is turned away and the addition is undone below. The count may
    // thus pass the limit for a moment, but the number admitted does not.
    if (inFlight_.fetch_add(1, std::memory_order_acq_rel) < MaxInFlight) {
      n_.Queries.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    inFlight_.fetch_sub(1, std::memory_order_acq_rel);
  }
  n_.Dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Server::release() { inFlight_.fetch_sub(1, std::memory_order_acq_rel); }

bool Server::Query(std::span<const uint8_t> query, bool tcp, Respond respond) {
  if (!admit()) return false;
  // Most queries are answered without a wait (from the cache, or with an
  // answer of our own): here, without the cost of a task. The answer is
  // built in storage this thread keeps, unless a respond on this thread
  // asks again while its answer is still in use.
  thread_local Bytes kept;
  thread_local bool keptInUse = false;
  Bytes own;
  Bytes& out = keptInUse ? own : kept;
  bool borrowed = !keptInUse;
  keptInUse = true;
  // Frees the kept buffer on every way out. A nested call that found it in use has borrowed false
  // and leaves the flag to the outer call.
  struct giveBack {
    bool borrowed;
    ~giveBack() {
      if (borrowed) keptInUse = false;
    }
  } back{borrowed};
  struct attempt {
    Server* s;
    std::span<const uint8_t> query;
    bool tcp;
    Respond& respond;
    Bytes& out;
    job j;
    // later means a task must take over; responded is set before respond runs, so a respond that
    // throws is not called again with an empty span.
    bool later = false, responded = false;
  } a{this, query, tcp, respond, out, {}};
  job& j = a.j;
  j.start = clock_->Now();
  // One reference captured: the function keeps it in its own storage.
  bool crashed = safe::Call("dns query", [&a] {
    if (!a.s->answerNow(a.query, a.tcp, a.j, a.out)) {
      a.later = true;
      return;
    }
    a.responded = true;
    a.respond(a.out);
  });
  if (crashed || !a.later) {
    if (!a.responded) safe::Call("dns query", [&respond] { respond({}); });
    release();
    return true;
  }
  // The span belongs to the caller and may be gone once Query returns, so the task gets its own
  // copy.
  j.msg.assign(query.begin(), query.end());
  {
    // Started under the lock, so that Close, which marks the server closed
    // under it too, waits for this task. On the server's own loop it runs
    // in place up to its first wait, which for a forwarded question comes
    // after the query went upstream: a turn of the loop less before that.
    // Nothing the task does takes the lock.
    std::lock_guard lock(mu_);
    // Looked at again under the lock, because Close may have come after admit. If closed, nothing
    // has been moved yet and respond can still be called below.
    if (!closed_) {
      group_.GoNow("dns query", ex_, [this, j = std::move(j), tcp, respond = std::move(respond)]() mutable {
        return answer(std::move(j), tcp, std::move(respond));
      });
      return true;
    }
  }
  safe::Call("dns query", [&] { respond({}); });
  release();
  return true;
}

bool Server::answerNow(std::span<const uint8_t> msg, bool tcp, job& j, Bytes& out) {
  dns::Query& q = j.q;
  out.clear();
  if (Error err = ParseQuery(msg, q)) {
    // Leaves out empty, so nothing is sent: there is no whole header to answer to, or the message
    // is itself a response.
    if (msg.size() < static_cast<size_t>(headerSize) || (q.Flags & flagQR)) return true;
    buildError(out, q, msg, RcodeFormErr);
  } else if (q.Flags & maskOpcode) {
    buildError(out, q, msg, RcodeNotImp);
  } else if (q.EDNS && q.Version != 0) {
    buildError(out, q, msg, RcodeBadVers);
  } else if (q.Class != ClassINET) {
    // Counted here because this answer bypasses answerPlanned, and with it count and the journal.
    n_.Refused.fetch_add(1, std::memory_order_relaxed);
    buildError(out, q, msg, RcodeRefused);
  } else {
    // On false, planned stays unset and the task completes j.p through planClassified.
    if (!resolver_->planNow(q.Name, q.Type, j.p)) return false;
    j.planned = true;
    fetched f;
    if (j.p.k == Resolver::kindForward) {
      // The time the query came is the time the cache is read at.
      f = resolver_->cachedNow(*j.p.s, j.p.server, q.Name, q.Type, j.start);
      // The plan is already made, so the task skips planning and goes straight to fetch.
      if (!f.m) return false;
    }
    answerPlanned(j, msg, f, out);
  }
  fitAnswer(out, q, msg, tcp);
  return true;
}

asio::awaitable<void> Server::answer(job j, bool tcp, Respond respond) {
  // Declared first and so destroyed last: an exception or cancellation in any wait below still
  // leads to one respond and one release.
  replyGuard reply{respond, false, [this] { release(); }};
  if (!j.planned) co_await resolver_->planClassified(ctx_, j.p);
  fetched f;
  if (j.p.k == Resolver::kindForward) {
    f = co_await resolver_->fetch(ctx_, j.p.s, j.p.server, j.q.Name, j.q.Type);
    if (f.asked) n_.Forwarded.fetch_add(1, std::memory_order_relaxed);
  }
  Bytes out;
  answerPlanned(j, j.msg, f, out);
  fitAnswer(out, j.q, j.msg, tcp);
  reply.send(out);
}

// Uses up the plan: its strings are moved into the entry at the end, so j.p must not be read
// afterwards.
void Server::answerPlanned(job& j, std::span<const uint8_t> msg, const fetched& f, Bytes& out) {
  const dns::Query& q = j.q;
  Resolver::queryPlan& p = j.p;
  out.reserve(msg.size() + 60);
  Entry e;
  e.Source = SourceApp;
  e.Type = q.Type;
  e.Classified = p.classified;
  answerWriter w{out, q, msg, e};
  switch (p.k) {
    case Resolver::kindFake: {
      auto fake = table_->Fake(q.Name);
      if (!fake) {
        // No fake address could be had for the name, so the client gets a server failure and the
        // entry keeps the reason.
        w.error(OutcomeFailed, RcodeServFail);
        e.Err = ErrTableFull.Message();
      } else if (q.Type == TypeAAAA && !fake->V6) {
        // The name exists but has no fake IPv6 address; success without records says so, where
        // NXDOMAIN would deny the name for IPv4 too.
        w.error(OutcomeEmpty, RcodeSuccess);
      } else {
        w.address(OutcomeFake, fakeTTL, q.Type == TypeAAAA ? Addr(*fake->V6) : Addr(fake->V4));
      }
      break;
    }
    case Resolver::kindZero:
      w.address(OutcomeBlocked, blockTTL,
              q.Type == TypeAAAA ? Addr(asio::ip::address_v6::any()) : Addr(asio::ip::address_v4::any()));
      break;
    case Resolver::kindNoData: w.error(p.blocked ? OutcomeBlocked : OutcomeEmpty, RcodeSuccess); break;
    case Resolver::kindRefused: w.error(OutcomeRefused, RcodeRefused); break;
    case Resolver::kindPTR: {
      auto known = table_->Lookup(*p.ptr);
      if (!known.Ok) {
        w.error(OutcomeNXDomain, RcodeNXDomain);
      } else if (auto r = buildPTR(out, q, msg, known.Name, fakeTTL); !r) {
        w.error(OutcomeFailed, RcodeServFail);
        e.Err = r.error().Message();
      } else {
        e.Answer = OutcomeFake;
        e.TTL = fakeTTL;
      }
      break;
    }
    case Resolver::kindLoopback:
      if (q.Type == TypeA || q.Type == TypeAAAA) {
        w.address(OutcomeReal, loopbackTTL, loopbackAddr(q.Type));
      } else {
        w.error(OutcomeEmpty, RcodeSuccess);
      }
      break;
    case Resolver::kindNXDomain: w.error(OutcomeNXDomain, RcodeNXDomain); break;
    case Resolver::kindForward: {
      uint32_t addrTTL = 0;
      fillAnswer(e, f, &addrTTL);
      if (f.err) {
        // Cancellation is what closing the server brings about, so it is not logged as a failed
        // forward.
        if (!errs::Is(f.err, rt::ErrCanceled)) {
          log_->Debug("dns forward failed", "name", q.Name, "type", TypeName(q.Type), "err", f.err);
        }
        w.error(OutcomeFailed, RcodeServFail);
        break;
      }
      out.reserve(f.u().msg.size() + msg.size() + 28);
      if (auto r = assemble(out, q, msg, f.u(), f.age, f.stale); !r) {
        w.error(OutcomeFailed, RcodeServFail);
        // fillAnswer ran before assembly, so addresses the client did not get are taken out of the
        // entry again.
        e.Addrs.clear();
        e.Err = r.error().Message();
        break;
      }
      // Must stay ahead of the moves below, as noteReal reads the name from the plan.
      if (q.Type == TypeA || q.Type == TypeAAAA) noteReal(p, e.Addrs, addrTTL, f);
      break;
    }
  }
  e.Name = std::move(p.name);
  e.Rule = std::move(p.rule);
  e.Server = std::move(p.server);
  e.Route = p.route;
  e.RouteRule = std::move(p.routeRule);
  e.Took = clock_->Now() - j.start;
  // Counting reads the entry, so it precedes the move into the journal.
  count(e);
  resolver_->record(std::move(e));
}

void Server::noteReal(const Resolver::queryPlan& p, const std::vector<Addr>& addrs, uint32_t ttl, const fetched& f) {
  std::chrono::seconds life{staleTTL};
  if (!f.stale) {
    // The cached answer has used up part of its TTL: 300 seconds at age 40 leaves 260, and at age
    // 310 the result of -10 becomes 0. A stale answer gets staleTTL instead.
    life = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(ttl) - f.age);
    if (life.count() < 0) life = std::chrono::seconds(0);
  }
  for (const auto& ip : addrs) {
    if (!ip.is_unspecified()) table_->NoteReal(p.name, ip, life, p.route == RouteDirect);
  }
}

void Server::count(const Entry& e) {
  // Indexed by the Outcome value, so the order here must follow that type. The null first slot and
  // values past the end count nothing.
  std::atomic<uint64_t>* by[] = {nullptr,     &n_.Fake,    &n_.Real,    &n_.Empty,
                                 &n_.NXDomain, &n_.Blocked, &n_.Refused, &n_.Failures};
  if (e.Answer < std::size(by) && by[e.Answer]) by[e.Answer]->fetch_add(1, std::memory_order_relaxed);
  // A stale answer counts as stale alone, even if the entry is also marked cached.
  if (e.Stale) {
    n_.Stale.fetch_add(1, std::memory_order_relaxed);
  } else if (e.Cached) {
    n_.Cached.fetch_add(1, std::memory_order_relaxed);
  }
}

ServerStats Server::Stats() const {
  auto l = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  // Positional, so the order must match the fields of ServerStats. Each counter is loaded on its
  // own; under load the figures need not add up.
  return {l(n_.Queries), l(n_.Dropped),  l(n_.Fake),    l(n_.Real),     l(n_.Empty),     l(n_.NXDomain), l(n_.Blocked),
          l(n_.Refused), l(n_.Failures), l(n_.Forwarded), l(n_.Cached), l(n_.Stale), table_->Names()};
}

asio::awaitable<void> Server::logStats() {
  using namespace boost::asio::experimental::awaitable_operators;
  ServerStats last;
  for (;;) {
    // Whichever finishes first ends the wait, so closing does not have to sit out the 60 seconds.
    co_await (clock_->Sleep(statsEvery) || ctx_.Done());
    if (ctx_.IsDone()) co_return;
    ServerStats s = Stats();
    // last begins at all zeros, so an idle server logs nothing until some figure changes.
    if (s == last) continue;
    last = s;
    log_->Info("dns server", "queries", s.Queries, "fake", s.Fake, "real", s.Real, "empty", s.Empty, "nxdomain",
               s.NXDomain, "blocked", s.Blocked, "refused", s.Refused, "failures", s.Failures, "forwarded",
               s.Forwarded, "cached", s.Cached, "stale", s.Stale, "dropped", s.Dropped, "names", s.Names);
  }
}

void Server::closeParts() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock that Query holds while starting a task: a task is either in the group
    // before the wait begins or not started at all.
    closed_ = true;
  }
  cancel_();
}

asio::awaitable<void> Server::Close() {
  closeParts();
  co_await group_.Wait();
  // Only after the group is done, since its tasks may still be using the resolver. One that was
  // passed in stays open for its owner.
  if (ownResolver_) co_await resolver_->Close();
}

void Server::CloseBlocking() {
  closeParts();
  group_.WaitBlocking();
  if (ownResolver_) resolver_->CloseBlocking();
}

}  // namespace vrx::dns
