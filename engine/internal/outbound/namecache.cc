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

NameCache::NameCache(Context ctx, asio::any_io_executor ex, NameCacheOptions opts, rt::Clock& clock)
    : opts_(std::move(opts)), clock_(clock), ex_(std::move(ex)) {
  if (opts_.Names < 1) opts_.Names = 1;
  if (opts_.InFlight < 1) opts_.InFlight = 1;
  if (!opts_.Resolve) {
    opts_.Resolve = [](Context c, std::string name) { return LookupNetIP(std::move(c), "ip", std::move(name)); };
  }
  std::tie(ctx_, cancel_) = rt::WithCancel(ctx);
}

NameCache::~NameCache() { cancel_(); }

std::optional<ip::address> NameCache::usableLocked(entry& e) {
  if (e.addr && allowed(*e.addr)) return e.addr;
  if (auto p = pickAddr(e.answer, e.addr, opts_.Allow)) {
    e.addr = p;
    return p;
  }
  return std::nullopt;
}

bool NameCache::roomLocked() {
  if (closed_ || inFlight_ >= opts_.InFlight) return false;
  if (byName_.size() < static_cast<size_t>(opts_.Names)) return true;
  for (auto it = list_.end(); it != list_.begin();) {
    --it;
    if (it->looking) continue;
    byName_.erase(it->name);
    list_.erase(it);
    return true;
  }
  return false;
}

bool NameCache::startLocked(entries::iterator e) {
  if (closed_ || inFlight_ >= opts_.InFlight) return false;
  ++inFlight_;
  e->looking = true;
  auto prev = e->addr;
  group_.Go("outbound name lookup", ex_, [this, e, prev]() { return resolve(e, prev); });
  return true;
}

std::pair<ip::address, NameState> NameCache::Lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto found = byName_.find(name); found != byName_.end()) {
    auto e = found->second;
    list_.splice(list_.begin(), list_, e);
    const bool expired = !e->looking && clock_.Now() >= e->expires;
    auto usable = usableLocked(*e);
    if (!usable) {
      if (e->looking) return {{}, NamePending};
      if (expired) return {{}, startLocked(e) ? NamePending : NameBusy};
      return {{}, NameFailed};
    }
    // An expired address is still served while its refresh runs.
    if (expired) startLocked(e);
    return {*usable, NameResolved};
  }
  if (!roomLocked()) return {{}, NameBusy};
  list_.push_front(entry{std::string(name)});
  byName_.emplace(list_.front().name, list_.begin());
  startLocked(list_.begin());
  return {{}, NamePending};
}

asio::awaitable<void> NameCache::resolve(entries::iterator e, std::optional<ip::address> prev) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = e->name;
  }
  auto [lctx, cancel] = rt::WithTimeout(ctx_, nameLookupTimeout, clock_);
  Result<std::vector<ip::address>> got = Error{};
  std::exception_ptr crash;
  try {
    got = co_await opts_.Resolve(lctx, name);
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
    chosen = pickAddr(*got, prev, opts_.Allow);
    if (opts_.Allow) {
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
    std::lock_guard lock(mu_);
    --inFlight_;
    e->looking = false;
    if (chosen) {
      e->addr = chosen;
      e->expires = clock_.Now() + nameAnswerTTL;
    } else {
      e->expires = clock_.Now() + nameFailureTTL;
    }
    if (answer) e->answer = std::move(*answer);
    usable = usableLocked(*e);
    closed = closed_;
  }
  if (!closed && opts_.Done) {
    safe::Call("outbound name done", [&] { opts_.Done(name, usable.value_or(ip::address()), usable.has_value()); });
  }
}

asio::awaitable<void> NameCache::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  co_await group_.Wait();
}

}  // namespace vrx::outbound
