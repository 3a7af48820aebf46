// Forwarded questions: the answer cache and the exchange with an upstream.
#include <random>

#include "engine/internal/dns/resolver.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/looptimer.h"

namespace vrx::dns {

namespace {

uint16_t queryID() {
  // One generator per thread, so drawing an ID takes no lock; the cast below keeps the low 16
  // bits.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// The network's own servers, asked by the direct network access.
class networkUpstream final : public Upstream {
 public:
  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) override {
    return outbound::Exchange(std::move(ctx), std::move(query));
  }
};

}  // namespace

UpstreamPtr NetworkServers() { return std::make_shared<networkUpstream>(); }

// Returns a key of its own for fetch, which must hold it across a co_await; cachedNow reuses
// thread storage instead.
std::string cacheKey(std::string_view server, std::string_view name, uint16_t qtype) {
  std::string k;
  cacheKeyInto(k, server, name, qtype);
  return k;
}

void cacheKeyInto(std::string& k, std::string_view server, std::string_view name, uint16_t qtype) {
  k.clear();
  // The six extra bytes are two separators, two of type and two of class.
  k.reserve(server.size() + name.size() + 6);
  k.append(server);
  // The zero byte marks where the server ends: without it "ab" with "c" and "a" with "bc" would
  // share a key.
  k.push_back('\0');
  k.append(name);
  k.push_back('\0');
  k.push_back(static_cast<char>(qtype >> 8));
  k.push_back(static_cast<char>(qtype));
  k.push_back(static_cast<char>(ClassINET >> 8));
  k.push_back(static_cast<char>(ClassINET));
}

// Finds an entry and tells whether it is fresh or merely usable. With a TTL of 60 s, an age of 59
// s is fresh; from 60 s on it is only usable, until staleFor has passed as well. An older entry,
// or one of another generation, is removed here and counts as a miss.
answerCache::cached answerCache::get(std::string_view key, uint64_t gen, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  auto e = it->second;
  rt::Duration age = now - e->stored;
  // The caller read now before the lock was taken, so an entry may carry a later time; it then
  // counts as just stored.
  if (age < rt::Duration::zero()) age = rt::Duration::zero();
  rt::Duration life = e->m->u.ttl;
  if (e->gen != gen || age >= life + staleFor) {
    byKey_.erase(it);
    lru_.erase(e);
    return {};
  }
  // Splicing relinks the node without moving it, so the iterator held in byKey_ stays valid.
  lru_.splice(lru_.begin(), lru_, e);
  return {e->m, age, age < life, true};
}

void answerCache::put(std::string key, std::string server, uint64_t gen, msgRef m, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    auto e = it->second;
    byKey_.erase(it);
    lru_.erase(e);
  }
  while (!lru_.empty() && lru_.size() >= static_cast<size_t>(max_)) {
    // The key is read from the list node, so the map entry has to go before the node does.
    byKey_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(entry{std::move(key), std::move(server), gen, std::move(m), now});
  // key was moved into the node above, so the map takes it from there.
  byKey_.emplace(lru_.front().key, lru_.begin());
}

void answerCache::keep(const std::function<bool(const std::string&, uint64_t)>& keep) {
  std::lock_guard lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    // The predicate runs with mu_ held.
    if (keep(it->server, it->gen)) {
      ++it;
      continue;
    }
    byKey_.erase(it->key);
    it = lru_.erase(it);
  }
}

size_t answerCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// One round trip without the cache: builds the query, asks the upstream within exchangeTimeout,
// checks the answer against the query and parses it. Storing the result is left to fetch.
asio::awaitable<Result<msgRef>> Resolver::exchange(Context ctx, UpstreamPtr u, std::string name, uint16_t qtype) {
  if (!u) co_return ErrNoUpstream;
  Bytes query;
  query.reserve(queryBufferSize);
  if (auto r = NewQuery(query, queryID(), name, qtype, EDNSSize); !r) co_return r.error();
  // Made and ended here, on this loop: its timer stays on the loop.
  rt::LoopClock loopClock(*clock_, co_await asio::this_coro::executor);
  auto [ectx, cancel] = rt::WithTimeout(ctx, exchangeTimeout, loopClock);
  auto unfile = onClose(cancel);
  Result<Bytes> answer = ErrPanicked;
  // The captures are references into this frame, which is sound because the call is awaited here
  // before the frame goes on.
  std::function<asio::awaitable<void>()> ask = [&]() -> asio::awaitable<void> {
    answer = co_await u->Exchange(ectx, query);
  };
  bool crashed = co_await safe::CallAwait("dns upstream exchange", ask);
  unfile();
  cancel();
  if (crashed) co_return ErrPanicked;
  if (!answer) co_return answer.error();
  if (Error err = CheckAnswer(query, *answer)) co_return err;
  auto m = std::make_shared<storedMsg>();
  m->bytes = std::move(*answer);
  auto up = readUpstream(m->bytes);
  if (!up) co_return up.error();
  m->u = *up;
  // A parse failure is kept in answer and does not fail the exchange; lookupType reports it when
  // it needs the addresses.
  m->answer = ParseAnswer(m->bytes);
  co_return msgRef(std::move(m));
}

fetched Resolver::cachedNow(const snapshot& s, std::string_view server, std::string_view name, uint16_t qtype,
                           rt::TimePoint now) {
  // The key is built in storage this thread keeps: the cached path makes
  // no allocation of its own.
  thread_local std::string key;
  cacheKeyInto(key, server, name, qtype);
  auto c = cache_.get(key, genOf(s, server), now);
  fetched f;
  // A usable but expired entry is not taken here: f.m stays unset, and falling back on stale
  // answers is left to fetch.
  if (c.fresh) {
    f.m = std::move(c.m);
    f.age = c.age;
    f.cached = true;
  }
  return f;
}

// Tries a fresh cache entry, then the upstream, then the expired entry found at the start, and
// last an error. Success and NXDOMAIN count as answers; another rcode is treated like a failed
// exchange, so a stale answer is preferred to it.
asio::awaitable<fetched> Resolver::fetch(Context ctx, std::shared_ptr<const snapshot> s, std::string server,
                                         std::string name, uint16_t qtype) {
  auto [u, gen] = upstreamOf(*s, server);
  std::string key = cacheKey(server, name, qtype);
  auto c = cache_.get(key, gen, clock_->Now());
  fetched f;
  if (c.fresh) {
    f.m = c.m;
    f.age = c.age;
    f.cached = true;
    co_return f;
  }
  auto r = co_await exchange(ctx, u, name, qtype);
  // Stays false if there was no upstream to ask; a timeout or another failure still counts as
  // asked.
  f.asked = u && !(!r && errs::Is(r.error(), ErrNoUpstream));
  if (r && ((*r)->u.rcode == RcodeSuccess || (*r)->u.rcode == RcodeNXDomain)) {
    // gen was read before the exchange. If the server's generation changed meanwhile, the answer
    // is filed under the old one and get drops it when asked with the new.
    if ((*r)->u.cache) cache_.put(std::move(key), std::move(server), gen, *r, clock_->Now());
    f.m = std::move(*r);
    co_return f;
  }
  // c holds its own reference to the message, so it remains valid even if the entry left the cache
  // during the exchange.
  if (c.usable) {
    f.m = c.m;
    f.age = c.age;
    f.cached = true;
    f.stale = true;
    co_return f;
  }
  // A result without error can only have another rcode here, as success and NXDOMAIN returned
  // above.
  f.err = r ? errs::Errorf("%w: rcode %d", ErrServerFailed, (*r)->u.rcode) : r.error();
  co_return f;
}

}  // namespace vrx::dns
