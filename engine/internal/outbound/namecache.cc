/*
 * Answers name queries at once from a bounded list and map under one mutex, and fills them from
 * background coroutines. Lookup moves a hit to the front of the list, serves its address even when
 * expired and starts a refresh if none runs; a miss takes a place through roomLocked and starts a
 * first lookup. resolve calls the resolver without the mutex, stores the result under it and
 * reports through Done after releasing it. Each running lookup shares the state and holds a list
 * iterator, so an entry must not be erased while its looking flag is set.
 */
#include "engine/internal/outbound/namecache.h"

#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/routes/routes.h"

namespace vrx::outbound {

namespace ip = asio::ip;

std::optional<ip::address> pickAddr(const std::vector<ip::address>& addrs, const std::optional<ip::address>& prev,
                                    const std::function<bool(const ip::address&)>& allow) {
  std::optional<ip::address> first4, first;
  for (const auto& raw : addrs) {
    auto a = routes::Unmap(raw);
    if (a.is_unspecified() || (allow && !allow(a))) continue;
    if (prev && a == *prev) return a;
    if (a.is_v4() && !first4) first4 = a;
    if (!first) first = a;
  }
  return first4 ? first4 : first;
}

NameCache::state::state(Context parent, asio::any_io_executor e, NameCacheOptions o, rt::Clock& c)
    : opts(std::move(o)), clock(c), ex(std::move(e)) {
  if (opts.Names < 1) opts.Names = 1;
  if (opts.InFlight < 1) opts.InFlight = 1;
  if (!opts.Resolve) {
    opts.Resolve = [](Context c, std::string name) { return LookupNetIP(std::move(c), "ip", std::move(name)); };
  }
  std::tie(ctx, cancel) = rt::WithCancel(parent);
}

NameCache::NameCache(Context ctx, asio::any_io_executor ex, NameCacheOptions opts, rt::Clock& clock)
    : s_(std::make_shared<state>(std::move(ctx), std::move(ex), std::move(opts), clock)) {}

NameCache::~NameCache() {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  s_->cancel();
}

std::optional<ip::address> NameCache::state::usableLocked(entry& e) {
  // Allow is asked on every call, so an address it has since turned down is replaced from the kept
  // answer without a new lookup.
  if (e.addr && allowed(*e.addr)) return e.addr;
  if (auto p = pickAddr(e.answer, e.addr, opts.Allow)) {
    e.addr = p;
    return p;
  }
  return std::nullopt;
}

bool NameCache::state::roomLocked() {
  // Tested before evicting: otherwise a cached name would be lost to a newcomer whose lookup could
  // not start.
  if (closed || inFlight >= opts.InFlight) return false;
  if (byName.size() < static_cast<size_t>(opts.Names)) return true;
  for (auto it = list.end(); it != list.begin();) {
    --it;
    if (it->looking) continue;
    // The map entry goes first, because the name used as its key lives in the list node.
    byName.erase(it->name);
    list.erase(it);
    return true;
  }
  return false;
}

bool NameCache::startLocked(const statePtr& s, entries::iterator e) {
  if (s->closed || s->inFlight >= s->opts.InFlight) return false;
  ++s->inFlight;
  e->looking = true;
  auto prev = e->addr;
  s->group.Go("outbound name lookup", s->ex, [s, e, prev]() { return resolve(s, e, prev); });
  return true;
}

std::pair<ip::address, NameState> NameCache::Lookup(std::string_view name) {
  state& s = *s_;
  std::lock_guard lock(s.mu);
  if (auto found = s.byName.find(name); found != s.byName.end()) {
    auto e = found->second;
    s.list.splice(s.list.begin(), s.list, e);
    const bool expired = !e->looking && s.clock.Now() >= e->expires;
    auto usable = s.usableLocked(*e);
    if (!usable) {
      if (e->looking) return {{}, NamePending};
      // On NameBusy the entry stays expired, so the next Lookup tries again.
      if (expired) return {{}, startLocked(s_, e) ? NamePending : NameBusy};
      return {{}, NameFailed};
    }
    // An expired address is still served while its refresh runs.
    if (expired) startLocked(s_, e);
    return {*usable, NameResolved};
  }
  if (!s.roomLocked()) return {{}, NameBusy};
  s.list.push_front(entry{std::string(name)});
  s.byName.emplace(s.list.front().name, s.list.begin());
  // The result can be ignored: roomLocked checked the same conditions under this same lock.
  startLocked(s_, s.list.begin());
  return {{}, NamePending};
}

asio::awaitable<void> NameCache::resolve(statePtr s, entries::iterator e, std::optional<ip::address> prev) {
  std::string name;
  {
    std::lock_guard lock(s->mu);
    name = e->name;
  }
  auto [lctx, cancel] = rt::WithTimeout(s->ctx, nameLookupTimeout, s->clock);
  Result<std::vector<ip::address>> got = Error{};
  std::exception_ptr crash;
  try {
    got = co_await s->opts.Resolve(lctx, name);
  } catch (...) {
    crash = std::current_exception();
  }
  cancel();
  // A resolver that crashed is reported like any crash and counts as a
  // failed lookup.
  if (crash) safe::Call("outbound name lookup", [&] { std::rethrow_exception(crash); });
  std::optional<ip::address> chosen;
  std::optional<std::vector<ip::address>> answer;
  if (!crash && got && !got->empty()) {
    chosen = pickAddr(*got, prev, s->opts.Allow);
    // Kept only with a filter, since without one a stored address never becomes unusable. The list
    // is stored unfiltered, so an address refused now can serve later.
    if (s->opts.Allow) {
      std::vector<ip::address> v4, v6;
      for (const auto& raw : *got) {
        auto a = routes::Unmap(raw);
        auto& fam = a.is_v4() ? v4 : v6;
        if (fam.size() < nameAddrsPerFamily) fam.push_back(a);
      }
      v4.insert(v4.end(), v6.begin(), v6.end());
      answer = std::move(v4);
    }
  }
  std::optional<ip::address> usable;
  bool closed;
  {
    std::lock_guard lock(s->mu);
    --s->inFlight;
    e->looking = false;
    if (chosen) {
      e->addr = chosen;
      e->expires = s->clock.Now() + nameAnswerTTL;
    } else {
      // addr is left alone, so after a failed refresh the old address is served on and the next
      // try waits 5 s.
      e->expires = s->clock.Now() + nameFailureTTL;
    }
    if (answer) e->answer = std::move(*answer);
    usable = s->usableLocked(*e);
    closed = s->closed;
  }
  // Called without the mutex, which is not recursive, so Done may itself call Lookup.
  if (!closed && s->opts.Done) {
    safe::Call("outbound name done", [&] { s->opts.Done(name, usable.value_or(ip::address()), usable.has_value()); });
  }
}

asio::awaitable<void> NameCache::Close() {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  s_->cancel();
  // The mutex must be free here, as each ending lookup takes it in resolve.
  co_await s_->group.Wait();
}

}  // namespace vrx::outbound
