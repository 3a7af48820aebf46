#include "engine/internal/dns/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/dns/names.h"

namespace vrx::dns {

// Calls respond with nothing when the answering task leaves, by any way,
// before it responded; and gives back the in-flight slot.
struct replyGuard {
  Respond& respond;
  bool responded = false;
  std::function<void()> release;

  void send(std::span<const uint8_t> b) {
    responded = true;
    respond(b);
  }
  ~replyGuard() {
    if (!responded) {
      responded = true;
      safe::Call("dns query", [this] { respond({}); });
    }
    release();
  }
};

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
  resolver_->setTable(table_);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  group_.Go("dns server stats", ex_, [this] { return logStats(); });
}

Server::~Server() {
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (!closed) CloseBlocking();
}

bool Server::Query(std::span<const uint8_t> query, bool tcp, Respond respond) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || inFlight_ >= MaxInFlight) {
      n_.Dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++inFlight_;
    n_.Queries.fetch_add(1, std::memory_order_relaxed);
    // Started under the lock, so that Close, which marks the server closed
    // under it too, waits for this task.
    group_.Go("dns query", ex_,
              [this, q = Bytes(query.begin(), query.end()), tcp, respond = std::move(respond)]() mutable {
                return answer(std::move(q), tcp, std::move(respond));
              });
  }
  return true;
}

asio::awaitable<void> Server::answer(Bytes msg, bool tcp, Respond respond) {
  replyGuard reply{respond, false, [this] {
                     std::lock_guard lock(mu_);
                     --inFlight_;
                   }};
  rt::TimePoint start = clock_->Now();
  dns::Query q;
  Bytes out;
  if (Error err = ParseQuery(msg, q)) {
    if (msg.size() < static_cast<size_t>(headerSize) || (q.Flags & flagQR)) co_return;
    buildError(out, q, msg, RcodeFormErr);
  } else if (q.Flags & maskOpcode) {
    buildError(out, q, msg, RcodeNotImp);
  } else if (q.EDNS && q.Version != 0) {
    buildError(out, q, msg, RcodeBadVers);
  } else if (q.Class != ClassINET) {
    n_.Refused.fetch_add(1, std::memory_order_relaxed);
    buildError(out, q, msg, RcodeRefused);
  } else {
    out.reserve(msg.size() + 60);
    Entry e = co_await resolve(q, msg, out);
    e.Took = clock_->Now() - start;
    count(e);
    resolver_->record(std::move(e));
  }
  if (out.size() > static_cast<size_t>(q.responseLimit(tcp))) {
    out.clear();
    buildTruncated(out, q, msg);
  }
  reply.send(out);
}

asio::awaitable<Entry> Server::resolve(const dns::Query& q, std::span<const uint8_t> msg, Bytes& out) {
  Resolver::queryPlan p = co_await resolver_->plan(ctx_, q.Name, q.Type);
  Entry e;
  e.Source = SourceApp;
  e.Name = q.Name;
  e.Type = q.Type;
  e.Rule = p.rule;
  e.Server = p.server;
  e.Route = p.route;
  e.RouteRule = p.routeRule;
  e.Classified = p.classified;
  answerWriter w{out, q, msg, e};
  switch (p.k) {
    case Resolver::kindFake: {
      auto fake = table_->Fake(q.Name);
      if (!fake) {
        w.error(OutcomeFailed, RcodeServFail);
        e.Err = ErrTableFull.Message();
      } else if (q.Type == TypeAAAA && !fake->V6) {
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
      fetched f = co_await resolver_->fetch(ctx_, p.s, p.server, q.Name, q.Type);
      if (f.asked) n_.Forwarded.fetch_add(1, std::memory_order_relaxed);
      fillAnswer(e, f);
      if (f.err) {
        if (!errs::Is(f.err, rt::ErrCanceled)) {
          log_->Debug("dns forward failed", "name", q.Name, "type", TypeName(q.Type), "err", f.err);
        }
        w.error(OutcomeFailed, RcodeServFail);
        break;
      }
      out.reserve(f.u().msg.size() + msg.size() + 28);
      if (auto r = assemble(out, q, msg, f.u(), f.age, f.stale); !r) {
        w.error(OutcomeFailed, RcodeServFail);
        e.Addrs.clear();
        e.Err = r.error().Message();
        break;
      }
      if (q.Type == TypeA || q.Type == TypeAAAA) noteReal(p, f);
      break;
    }
  }
  co_return e;
}

void Server::noteReal(const Resolver::queryPlan& p, const fetched& f) {
  auto a = ParseAnswer(f.u().msg);
  if (!a) return;
  std::chrono::seconds life{staleTTL};
  if (!f.stale) {
    life = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(a->TTL) - f.age);
    if (life.count() < 0) life = std::chrono::seconds(0);
  }
  for (const auto& ip : a->Addrs) {
    if (!ip.is_unspecified()) table_->NoteReal(p.name, ip, life, p.route == RouteDirect);
  }
}

void Server::count(const Entry& e) {
  std::atomic<uint64_t>* by[] = {nullptr,     &n_.Fake,    &n_.Real,    &n_.Empty,
                                 &n_.NXDomain, &n_.Blocked, &n_.Refused, &n_.Failures};
  if (e.Answer < std::size(by) && by[e.Answer]) by[e.Answer]->fetch_add(1, std::memory_order_relaxed);
  if (e.Stale) {
    n_.Stale.fetch_add(1, std::memory_order_relaxed);
  } else if (e.Cached) {
    n_.Cached.fetch_add(1, std::memory_order_relaxed);
  }
}

ServerStats Server::Stats() const {
  auto l = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {l(n_.Queries), l(n_.Dropped),  l(n_.Fake),    l(n_.Real),     l(n_.Empty),     l(n_.NXDomain), l(n_.Blocked),
          l(n_.Refused), l(n_.Failures), l(n_.Forwarded), l(n_.Cached), l(n_.Stale), table_->Names()};
}

asio::awaitable<void> Server::logStats() {
  using namespace boost::asio::experimental::awaitable_operators;
  ServerStats last;
  for (;;) {
    co_await (clock_->Sleep(statsEvery) || ctx_.Done());
    if (ctx_.IsDone()) co_return;
    ServerStats s = Stats();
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
    closed_ = true;
  }
  cancel_();
}

asio::awaitable<void> Server::Close() {
  closeParts();
  co_await group_.Wait();
  if (ownResolver_) co_await resolver_->Close();
}

void Server::CloseBlocking() {
  closeParts();
  group_.WaitBlocking();
  if (ownResolver_) resolver_->CloseBlocking();
}

}  // namespace vrx::dns
