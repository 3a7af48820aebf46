/*
 * Answers which network lies behind an address from a short-lived cache, or computes it from the
 * route, the interface, the DNS suffix and the neighbour entry. When the entry gives no link-layer
 * address, the hop is queued for Run, and the caller gets the identity of the hop's last answer or
 * the zero ID. Run resolves one hop at a time and passes on no address: it drops the cached
 * identities that went through the hop, so the next Identity reads the neighbour entry again.
 * compute_ lets one computation run at a time and is taken before mu_, which guards the maps, the
 * queue and the counter.
 */
#include "engine/internal/netmon/identity.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/safe/safe.h"

namespace vrx::netmon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Lowercases byte by byte, so suffixes that differ only in ASCII case give one key. The result has
// at most 255 bytes, so its length fits the single byte the keys give it: a suffix of 300 bytes
// keeps its first 255.
std::string suffixKey(std::string_view s) {
  std::string out(s.substr(0, std::min(s.size(), suffixMax * 4)));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (out.size() > suffixMax) out.resize(suffixMax);
  return out;
}

// A linear scan, cheap at the few dozen entries these maps may hold. An empty map is left alone.
template <class Map>
void evictOldest(Map& m, auto at) {
  auto oldest = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (at(it->second) < at(oldest->second)) oldest = it;
  }
  if (oldest != m.end()) m.erase(oldest);
}

}  // namespace

bool ID::Known() const noexcept { return Bytes != std::array<uint8_t, 16>{}; }

// Bytes 0a 1f 00 ff give "0a1f00ff".
std::string ID::String() const {
  if (!Known()) return "unknown";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; i++) {
    out += hex[Bytes[i] >> 4];
    out += hex[Bytes[i] & 15];
  }
  return out;
}

ID deriveID(const std::array<uint8_t, 32>& device, std::span<const uint8_t> key) {
  static constexpr char label[] = "vrx netid v1";
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  // Hashed without the terminating zero. Label and device key have fixed lengths, so only the last
  // part varies and no separators are needed.
  EVP_DigestUpdate(c, label, sizeof label - 1);
  EVP_DigestUpdate(c, device.data(), device.size());
  EVP_DigestUpdate(c, key.data(), key.size());
  uint8_t sum[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, sum, &n);
  EVP_MD_CTX_free(c);
  ID id;
  std::copy_n(sum, 16, id.Bytes.begin());
  return id;
}

// The leading kind byte keeps these keys apart from interface keys, and the length bytes keep
// address and suffix from running into each other. A 6-byte address with suffix "lan" gives 1, 6,
// the address, 3, "lan": 12 bytes.
std::vector<uint8_t> gatewayKey(std::span<const uint8_t> mac, std::string_view suffix) {
  std::string s = suffixKey(suffix);
  std::vector<uint8_t> k{keyGateway, uint8_t(mac.size())};
  k.insert(k.end(), mac.begin(), mac.end());
  k.push_back(uint8_t(s.size()));
  k.insert(k.end(), s.begin(), s.end());
  return k;
}

std::vector<uint8_t> interfaceKey(const iface& i, std::string_view suffix) {
  std::string s = suffixKey(suffix);
  std::vector<uint8_t> k{keyInterface};
  k.insert(k.end(), i.guid.begin(), i.guid.end());
  // Most significant byte first, so the key does not depend on the machine: type 6 becomes 0, 0,
  // 0, 6.
  for (int sh = 24; sh >= 0; sh -= 8) k.push_back(uint8_t(i.typ >> sh));
  k.push_back(uint8_t(s.size()));
  k.insert(k.end(), s.begin(), s.end());
  return k;
}

Identifier::Identifier(const std::array<uint8_t, 32>& device, std::unique_ptr<source> src, IdentifierOptions o)
    : device_(device),
      src_(std::move(src)),
      clock_(o.Clock ? o.Clock : &rt::RealClock()),
      blocking_(o.Blocking) {}

ID Identifier::Identity(const Addr& a0) {
  if (!src_) return {};
  Addr a = routes::Unmap(a0);
  if (a.is_unspecified()) return {};
  auto fresh = [&]() -> std::optional<ID> {
    std::lock_guard lock(mu_);
    auto it = cache_.find(a);
    if (it == cache_.end()) return std::nullopt;
    if (clock_->Now() - it->second.at < cacheFor) return it->second.id;
    cache_.erase(it);
    return std::nullopt;
  };
  if (auto id = fresh()) return *id;
  std::lock_guard computing(compute_);
  // Looked up again because another caller may have computed the same address while this one
  // waited for compute_.
  if (auto id = fresh()) return *id;
  uint64_t forgotten;
  {
    std::lock_guard lock(mu_);
    // Taken before the computation, so that remember can tell whether Forget ran meanwhile.
    forgotten = forgotten_;
  }
  auto [id, via] = computeID(a);
  remember(a, forgotten, id, via);
  return id;
}

void Identifier::Forget() {
  std::lock_guard lock(mu_);
  // The counter makes computations under way stale; clearing the cache alone would let them put an
  // old identity back.
  forgotten_++;
  cache_.clear();
}

// Returns the hop with the identity, even a zero one, so that the cached entry can be dropped once
// that hop is settled.
std::pair<ID, std::optional<hop>> Identifier::computeID(const Addr& addr) {
  auto h = src_->route(addr);
  if (!h) return {ID{}, std::nullopt};
  auto in = src_->iface(h->luid);
  if (!in) return {ID{}, *h};
  auto suffix = src_->dnsSuffix(h->luid);
  if (!suffix) return {ID{}, *h};
  if (!in->hasMAC || !h->gateway()) return {deriveID(device_, interfaceKey(*in, *suffix)), *h};

  // A hop marked within the last 60 seconds is neither looked up nor resolved again.
  bool lacks = lacksMAC(*h);
  if (!lacks) {
    auto n = src_->neighbour(*h);
    if (n) {
      if (auto mac = n->linkAddr()) {
        answered(*h, *mac);
        return {deriveID(device_, gatewayKey(*mac, *suffix)), *h};
      }
      requestResolve(*h);
    } else if (errs::Is(n.error(), errNotFound)) {
      requestResolve(*h);
    } else {
      // A failed lookup says nothing about the neighbour, so it neither starts a resolution nor
      // falls back to an old answer.
      return {ID{}, *h};
    }
  }
  // The last answer keeps the identity steady while the neighbour entry is missing or has no
  // address.
  auto last = lastAnswer(*h);
  if (last) {
    if (*last) return {deriveID(device_, gatewayKey(**last, *suffix)), *h};
    return {deriveID(device_, interfaceKey(*in, *suffix)), *h};
  }
  // The hop is marked but its answer is gone, as after an eviction, so the empty answer is
  // recorded again.
  if (lacks) {
    answered(*h, {});
    return {deriveID(device_, interfaceKey(*in, *suffix)), *h};
  }
  return {ID{}, *h};
}

void Identifier::remember(const Addr& addr, uint64_t forgotten, const ID& id, const std::optional<hop>& via) {
  std::lock_guard lock(mu_);
  if (forgotten != forgotten_) return;
  // Replacing an entry does not grow the map, so only a new address evicts one.
  if (!cache_.count(addr) && cache_.size() >= cacheMax) evictOldest(cache_, [](const cached& c) { return c.at; });
  cache_[addr] = cached{id, clock_->Now(), via};
}

bool Identifier::lacksMAC(const hop& h) {
  std::lock_guard lock(mu_);
  auto it = noMAC_.find(h);
  if (it == noMAC_.end()) return false;
  if (clock_->Now() - it->second < noMACFor) return true;
  noMAC_.erase(it);
  return false;
}

void Identifier::answered(const hop& h, std::span<const uint8_t> mac) {
  std::lock_guard lock(mu_);
  answeredLocked(h, mac, clock_->Now());
}

void Identifier::answeredLocked(const hop& h, std::span<const uint8_t> mac, rt::TimePoint now) {
  if (!answers_.count(h) && answers_.size() >= hopsMax) evictOldest(answers_, [](const answer& a) { return a.at; });
  answers_[h] = answer{std::vector<uint8_t>(mac.begin(), mac.begin() + std::min(mac.size(), maxPhysAddrLen)), now};
}

// No outer value means the hop has no recorded answer; an outer value with nothing inside means it
// was settled without an address.
std::optional<std::optional<std::vector<uint8_t>>> Identifier::lastAnswer(const hop& h) {
  std::lock_guard lock(mu_);
  auto it = answers_.find(h);
  if (it == answers_.end()) return std::nullopt;
  // Use renews the entry, so eviction takes the hop unused for longest.
  it->second.at = clock_->Now();
  if (it->second.mac.empty()) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(it->second.mac);
}

void Identifier::requestResolve(const hop& h) {
  {
    std::lock_guard lock(mu_);
    // pending_ holds queued hops and the one in flight, so a hop is not queued twice. A request
    // beyond the limit is dropped; a later Identity can ask again.
    if (pending_.count(h) || queue_.size() >= resolveMax) return;
    pending_.insert(h);
    queue_.push_back({h, clock_->Now()});
  }
  wake_.Notify();
}

// Requests that waited a full second in the queue count as having no address. The returned wait
// runs to the next such expiry, zero when nothing is queued: a request made at 10.0 s and seen at
// 10.4 s gives 0.6 s.
std::pair<std::optional<Identifier::request>, rt::Duration> Identifier::dequeue(rt::TimePoint now, bool busy) {
  std::lock_guard lock(mu_);
  std::deque<request> keep;
  for (auto& r : queue_) {
    if (now - r.at >= resolveFor) {
      pending_.erase(r.h);
      markNoMACLocked(r.h, now);
    } else {
      keep.push_back(r);
    }
  }
  queue_.swap(keep);
  std::optional<request> started;
  if (!busy && !queue_.empty()) {
    started = queue_.front();
    queue_.pop_front();
  }
  rt::Duration wait{0};
  if (!queue_.empty()) {
    auto earliest = queue_.front().at;
    for (auto& r : queue_) earliest = std::min(earliest, r.at);
    wait = earliest + resolveFor - now;
  }
  return {started, wait};
}

void Identifier::settle(const hop& h, bool found, bool inFlight) {
  std::lock_guard lock(mu_);
  // While its task still runs, the hop stays pending and cannot be queued again.
  if (!inFlight) pending_.erase(h);
  if (found) {
    dropCachedLocked(h);
  } else {
    markNoMACLocked(h, clock_->Now());
  }
}

void Identifier::markNoMACLocked(const hop& h, rt::TimePoint now) {
  if (!noMAC_.count(h) && noMAC_.size() >= noMACMax) evictOldest(noMAC_, [](rt::TimePoint t) { return t; });
  noMAC_[h] = now;
  // An earlier answer is kept, so a gateway that once gave its address keeps its identity when a
  // later resolution fails.
  if (!answers_.count(h)) answeredLocked(h, {}, now);
  dropCachedLocked(h);
}

void Identifier::dropCachedLocked(const hop& h) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.via == h) it = cache_.erase(it);
    else ++it;
  }
}

namespace {

// The one result of a resolution, handed from its task to Run.
struct resolved {
  std::mutex mu;
  std::optional<std::pair<hop, Error>> result;
  rt::Signal ready;
};

}  // namespace

asio::awaitable<void> Identifier::Run(Context ctx) {
  if (!src_) {
    co_await ctx.Done();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto where = blocking_ ? blocking_ : ex;
  safe::Group group("network identity", *clock_);
  auto slot = std::make_shared<resolved>();
  std::optional<request> flight;
  bool busy = false, overdue = false;
  for (;;) {
    auto now = clock_->Now();
    // The second counts from the request, not the start: asked at 10.0 s and started at 10.3 s, it
    // is overdue at 11.0 s. busy stays set, so no other resolution starts until this task returns.
    if (busy && !overdue && now >= flight->at + resolveFor) {
      settle(flight->h, false, true);
      overdue = true;
    }
    auto [started, wait] = dequeue(now, busy);
    if (started) {
      flight = started;
      busy = true;
      overdue = false;
      source* src = src_.get();
      auto task = [src, slot, h = started->h]() -> asio::awaitable<void> {
        Error err;
        auto resolveFn = [&] {
          if (auto r = src->resolve(h); !r) err = r.error();
        };
        if (safe::Call("network identity resolve", resolveFn)) err = errResolvePanicked;
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::pair{h, err};
        }
        // Only after the result is stored, so the woken loop finds it.
        slot->ready.Notify();
        co_return;
      };
      group.Go("network identity resolve", where, task);
    }
    if (busy && !overdue) {
      auto left = flight->at + resolveFor - now;
      if (wait <= rt::Duration(0) || left < wait) wait = left;
    }
    // Nothing is due; a signal or the end of ctx cuts this sleep short.
    if (wait <= rt::Duration(0)) wait = std::chrono::hours(1);
    // Until a time read from now: the clock may move on before the sleep
    // begins, and a resolution due meanwhile must not wait that much longer.
    auto woke =
        co_await (slot->ready.Ready() || clock_->SleepUntil(now + wait) || wake_.Ready() || ctx.Done());
    if (woke.index() == 3) break;
    if (woke.index() == 2) wake_.TryTake();
    if (woke.index() == 0 && slot->ready.TryTake()) {
      std::optional<std::pair<hop, Error>> r;
      {
        std::lock_guard lock(slot->mu);
        r.swap(slot->result);
      }
      if (r) {
        // An overdue hop was already settled as having no address, so its late result only frees
        // it for new requests.
        if (overdue) {
          std::lock_guard lock(mu_);
          pending_.erase(r->first);
        } else {
          settle(r->first, !r->second, false);
        }
        busy = false;
      }
    }
  }
  // The task uses src_ through a plain pointer, so Run does not return before it ends.
  co_await group.Wait();
  std::lock_guard lock(mu_);
  pending_.clear();
  queue_.clear();
}

}  // namespace vrx::netmon
