/*
 * Gathers notifications from other threads and emits events from one task. The notification
 * methods note a change in pending_ under mu_ and signal wake_; Run opens a window at the first
 * signal and calls flush when it ends. flush takes everything pending, refreshes the route view,
 * evaluates the network and emits removals, connectivity, route change and resume in that order.
 * At each tick Run also compares boot time with awake time to notice a sleep that no notice told
 * of. derive reduces a routing table to the state that successive evaluations are compared by.
 */
#include "engine/internal/netmon/monitor.h"

#include <algorithm>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/safe/safe.h"

namespace vrx::netmon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool sendable(const Addr& a0) {
  Addr a = routes::Unmap(a0);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000) != 0xa9fe0000;  // 169.254/16
  return !a.to_v6().is_link_local();
}

// None first, then IPv4 before IPv6, then bytes, then scope.
bool hopBefore(const std::optional<Addr>& a, const std::optional<Addr>& b) {
  // Two missing hops compare as equal, which the strict ordering of std::sort requires.
  if (!a || !b) return !a && b;
  if (a->is_v4() != b->is_v4()) return a->is_v4();
  if (a->is_v4()) return a->to_v4().to_bytes() < b->to_v4().to_bytes();
  auto x = a->to_v6(), y = b->to_v6();
  if (x.to_bytes() != y.to_bytes()) return x.to_bytes() < y.to_bytes();
  return x.scope_id() < y.scope_id();
}

}  // namespace

std::string_view String(EventKind k) noexcept {
  switch (k) {
    case EventKind::AddressRemoved: return "address removed";
    case EventKind::RouteChanged: return "route changed";
    case EventKind::Resumed: return "resumed";
    case EventKind::Connectivity: return "connectivity";
  }
  return "unknown";
}

bool usable(const unicastRow& r) { return (r.dad == dadPreferred || r.dad == dadDeprecated) && sendable(r.addr); }

netState derive(const routes::Table& t, uint64_t excluded) {
  std::map<uint64_t, const routes::Interface*> byLUID;
  for (auto& i : t.Interfaces) {
    // With excluded 0 nothing is left out, not even an interface whose LUID is 0. Of entries that
    // share a LUID the first is kept.
    if (i.LUID != excluded || excluded == 0) byLUID.emplace(i.LUID, &i);
  }
  // Without v4 an address of either family will do. Excluded and unknown interfaces are not in
  // byLUID and hold nothing.
  auto holds = [&](uint64_t luid, std::optional<bool> v4) {
    auto it = byLUID.find(luid);
    if (it == byLUID.end()) return false;
    for (auto& a : it->second->Addrs) {
      if (sendable(a) && (!v4 || routes::Unmap(a).is_v4() == *v4)) return true;
    }
    return false;
  };
  // Only the first interfaces named are asked whether they are up.
  std::vector<uint64_t> collected;
  auto collect = [&](uint64_t luid) {
    if (collected.size() < interfacesMax && std::find(collected.begin(), collected.end(), luid) == collected.end()) {
      collected.push_back(luid);
    }
  };
  // Interfaces named by routes take places first, then those that merely hold an address. With 65
  // routes over 65 interfaces, the last one finds no place and counts as down.
  for (auto& r : t.Routes) {
    if (excluded == 0 || r.LUID != excluded) collect(r.LUID);
  }
  for (auto& [luid, i] : byLUID) {
    if (holds(luid, std::nullopt)) collect(luid);
  }
  auto up = [&](uint64_t luid) {
    if (std::find(collected.begin(), collected.end(), luid) == collected.end()) return false;
    auto it = byLUID.find(luid);
    return it != byLUID.end() && it->second->Up;
  };
  netState s;
  s.valid = true;
  for (auto& [luid, i] : byLUID) s.online = s.online || (up(luid) && holds(luid, std::nullopt));
  for (auto& r : t.Routes) {
    if (r.Prefix.Bits != 0 || (excluded != 0 && r.LUID == excluded) || !up(r.LUID)) continue;
    if (!holds(r.LUID, routes::Unmap(r.Prefix.Address).is_v4())) continue;
    // An unspecified next hop means on-link and is kept as none, which sorts first.
    defaultRoute d{r.LUID, r.NextHop.is_unspecified() ? std::nullopt : std::optional<Addr>(r.NextHop)};
    if (std::find(s.routes.begin(), s.routes.end(), d) != s.routes.end()) continue;
    if (s.routes.size() >= defaultRoutesMax) continue;
    s.routes.push_back(d);
  }
  // flush compares the lists of two evaluations, so a table that merely lists its routes in
  // another order must give the same list.
  std::sort(s.routes.begin(), s.routes.end(), [](const defaultRoute& a, const defaultRoute& b) {
    if (a.luid != b.luid) return a.luid < b.luid;
    return hopBefore(a.nextHop, b.nextHop);
  });
  return s;
}

asio::awaitable<Error> eventSystem::watchSleep(Context, Monitor&) { co_return Error{}; }

// Members are initialised in the order of their declaration; clock_ comes before boot_, so the
// lambda captures the clock already chosen.
Monitor::Monitor(MonitorOptions o)
    : log_(o.Log ? o.Log : &logx::Discard()),
      sys_(o.System ? std::move(o.System) : newSystemEvents()),
      view_(o.View),
      clock_(o.Clock ? o.Clock : &rt::RealClock()),
      // The gap between the two is read as sleep, so both come from one
      // clock: the real boot time beside a test's awake time is a gap of
      // however long the test has run.
      boot_(o.Boot ? std::move(o.Boot) : std::function<rt::Duration()>([c = clock_] { return c->Boot(); })) {}

uint64_t Monitor::excluded() const { return view_ ? view_->Excluded() : 0; }

// LUID 0 is let through because excluded gives 0 for none. A row that failed to decode still asks
// for an evaluation, since what changed is unknown.
void Monitor::addressChanged(const std::optional<unicastRow>& r, uint32_t type) {
  if (r && r->luid != 0 && r->luid == excluded()) return;
  {
    std::lock_guard lock(mu_);
    pending_.evaluate = true;
    if (!r) {
      pending_.malformed++;
    } else if (type == mibDeleteInstance) {
      Addr a = routes::Unmap(r->addr);
      // Only the filled part is searched, as the rest holds default addresses. Of 100 different
      // removals 64 are kept and 36 counted as dropped; repeating a kept one, mapped or not, adds
      // nothing.
      auto end = pending_.removed.begin() + pending_.nremoved;
      if (std::find(pending_.removed.begin(), end, a) == end) {
        if (pending_.nremoved < removedMax) pending_.removed[pending_.nremoved++] = a;
        else pending_.dropped++;
      }
    }
  }
  wake_.Notify();
}

// Only a default route of the main table asks for an evaluation. Adding or deleting one sets
// route, so the event is sent even if the usable routes stay the same; for other types flush
// decides by comparing.
void Monitor::routeChanged(const std::optional<routeRow>& r, uint32_t type) {
  if (r && r->luid != 0 && r->luid == excluded()) return;
  {
    std::lock_guard lock(mu_);
    if (!r) {
      pending_.malformed++;
      pending_.evaluate = true;
    } else if (r->main && r->prefix && r->prefixLen == 0) {
      pending_.evaluate = true;
      if (type == mibAddInstance || type == mibDeleteInstance) pending_.route = true;
    }
  }
  // Every route change leads to a refresh of the route view.
  wake_.Notify();
}

void Monitor::interfaceChanged(std::optional<uint64_t> luid) {
  if (luid && *luid != 0 && *luid == excluded()) return;
  {
    std::lock_guard lock(mu_);
    pending_.evaluate = true;
  }
  wake_.Notify();
}

// A suspend forgets the last resume, so the wake that follows is told even within resumeSame of
// the one before. Types 7 and 18 for one wake are merged by resumedLocked.
void Monitor::powerChanged(uint32_t type) {
  std::lock_guard lock(mu_);
  if (type == 4) {
    lastResume_.reset();
  } else if (type == 7 || type == 18) {
    resumedLocked(clock_->Now(), "the power notification");
  }
}

// Ends quietly when the system has no such notices or the context is done. A failure is logged and
// nothing more, as Run watches the clock gap anyway.
asio::awaitable<void> Monitor::sleepNotices(Context ctx) {
  auto err = co_await sys_->watchSleep(ctx, *this);
  if (!err || ctx.IsDone()) co_return;
  if (errs::Is(err, errSleepRegistration)) {
    log_->Warn("registering for resume notifications failed; the clock gap detects resume", "err", err);
  } else {
    log_->Warn("resume notifications are unavailable; the clock gap detects resume", "err", err);
  }
}

void Monitor::sleepWatched() { log_->Debug("resume notifications subscribed"); }

// The caller holds mu_. A swallowed notice does not move lastResume_: after a resume at 0 s, one
// at 9 s is dropped and one at 10 s is told.
void Monitor::resumedLocked(rt::TimePoint now, std::string_view source) {
  if (lastResume_ && now - *lastResume_ < resumeSame) return;
  lastResume_ = now;
  pending_.evaluate = true;
  pending_.resumed = true;
  log_->Info("resumed from sleep", "noticed by", source);
  wake_.Notify();
}

void Monitor::refreshRoutes() {
  if (!view_) return;
  if (auto r = view_->Refresh(); !r) log_->Warn("reading the routing table failed; keeping the last one", "err", r.error());
}

netState Monitor::evaluate(const std::function<void(const Event&)>& emit, const netState& last) {
  auto s = sys_->evaluate(excluded());
  if (!s) {
    log_->Warn("reading the network state failed; keeping the last one", "err", s.error());
    return last;
  }
  // The exchange yields the previous value, so the event is sent on a flip only. online_ starts as
  // true, so a start offline is told and a start online is not.
  bool was = online_.exchange(s->online, std::memory_order_acq_rel);
  if (was != s->online) {
    if (s->online) log_->Info("the network is online");
    else log_->Warn("the network is offline: no interface that is up holds a usable address");
    emit(Event{EventKind::Connectivity, std::nullopt, s->online});
  }
  return *s;
}

netState Monitor::flush(const std::function<void(const Event&)>& emit, netState state, bool watching) {
  pending p;
  {
    // Takes and resets the record in one step under the lock; reading tables and calling emit then
    // hold up no notification.
    std::lock_guard lock(mu_);
    p = pending_;
    pending_ = pending{};
  }
  refreshRoutes();
  if (p.malformed > 0) log_->Warn("malformed network notification rows", "count", p.malformed);
  if (p.dropped > 0) log_->Warn("removed addresses beyond the bound of a burst were not reported", "dropped", p.dropped);
  for (size_t i = 0; i < p.nremoved; i++) emit(Event{EventKind::AddressRemoved, p.removed[i], false});
  bool changed = p.route;
  if (watching && p.evaluate) {
    netState next = evaluate(emit, state);
    // Before the first valid state there is nothing to compare with. After a failed evaluation
    // next equals state and gives no change.
    if (!p.route) changed = state.valid && next.routes != state.routes;
    state = std::move(next);
  }
  if (changed) emit(Event{EventKind::RouteChanged});
  if (p.resumed) emit(Event{EventKind::Resumed});
  return state;
}

asio::awaitable<void> Monitor::Run(Context parent, std::function<void(const Event&)> emit) {
  // Without an event system Run emits nothing and waits for its end.
  if (!sys_) {
    co_await parent.Done();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = rt::WithCancel(parent);
  safe::Group group("network events", *clock_);
  // Subscribes before the first evaluation, so a change made while the state is read still arrives
  // as a notification.
  bool watching = sys_->open(*this);
  if (watching) {
    auto watchFn = [this](Context c) { return sys_->watch(c, *this); };
    group.Go("network events", ex, [watchFn, c = ctx]() { return watchFn(c); });
  }
  // Resume is noticed by the system's notice where it has one, and by the
  // clock gap in any case.
  auto sleepFn = [this](Context c) { return sleepNotices(c); };
  group.Go("resume notifications", ex, [sleepFn, c = ctx]() { return sleepFn(c); });
  refreshRoutes();
  netState state;
  if (watching) {
    state = evaluate(emit, state);
  } else {
    log_->Error("network notifications are unavailable; the network is taken as online and only resume is watched");
  }
  auto nextTick = clock_->Now() + gapTick;
  std::optional<rt::TimePoint> window;
  auto lastMono = boot_();
  auto lastAwake = clock_->Now().time_since_epoch();
  while (!ctx.IsDone()) {
    auto until = window ? std::min(*window, nextTick) : nextTick;
    // Index 0 is a signal, 1 the timer, 2 the end of the context.
    auto woke = co_await (wake_.Ready() || clock_->SleepUntil(until) || ctx.Done());
    if (woke.index() == 2) break;
    auto now = clock_->Now();
    // The signal is taken even while a window is open. Later signals do not extend the window, so
    // a steady stream cannot put off the flush.
    if (woke.index() == 0 && wake_.TryTake() && !window) window = now + coalesceFor;
    if (window && now >= *window) {
      window.reset();
      // The flush takes every change noted so far, so a notification that
      // came with them and lost its race to the timer opens no empty window.
      wake_.TryTake();
      state = flush(emit, std::move(state), watching);
    }
    if (now >= nextTick) {
      nextTick = now + gapTick;
      auto mono = boot_();
      auto awake = now.time_since_epoch();
      // If boot time moved 4 s while awake time moved 1 s, the gap is 3 s and counts as a resume.
      // Both marks move at each tick, so small differences do not add up.
      auto gap = (mono - lastMono) - (awake - lastAwake);
      lastMono = mono;
      lastAwake = awake;
      if (gap >= gapResume) {
        std::lock_guard lock(mu_);
        // Signals wake_, so the next pass opens a window and the event goes out through flush.
        resumedLocked(now, "a clock gap");
      }
    }
  }
  // The tasks use sys_, so they are stopped and awaited before it is closed.
  cancel();
  co_await group.Wait();
  if (watching) sys_->close();
}

}  // namespace vrx::netmon
