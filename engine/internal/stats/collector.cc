#include "engine/internal/stats/collector.h"

#include <algorithm>
#include <tuple>

namespace vrx::stats {

using detail::appEntry;
using detail::appKey;
using detail::pathEntry;

std::shared_ptr<Collector> Collector::New(rt::Clock& clock) { return std::make_shared<Collector>(token{}, clock); }

Collector::Collector(token, rt::Clock& clock)
    : clock_(clock),
      since_(clock.Wall()),
      other_(std::make_shared<appEntry>()),
      direct_(std::make_shared<pathEntry>(std::string())),
      lastTick_(clock.Now()),
      ended_(maxEnded) {}

Collector::~Collector() {
  // Open flows keep themselves alive in the list; the relays that still hold
  // one keep only that one.
  for (Flow* f = head_; f != nullptr;) {
    Flow* next = f->next_;
    f->prev_ = f->next_ = nullptr;
    FlowPtr self = std::move(f->self_);
    f = next;
  }
}

FlowPtr Collector::Begin(bool association, flow::Inbound inbound) {
  auto f = std::make_shared<Flow>(Flow::token{}, weak_from_this(), association);
  Time now = clock_.Wall();
  std::lock_guard lock(mu_);
  f->id_ = ++ids_;
  f->inbound_ = inbound;
  f->started_ = now;
  f->app_ = appFor(appKey{}, nullptr, now);
  f->app_->refs++;
  f->app_->lastActive = now;
  f->self_ = f;
  f->next_ = head_;
  if (head_ != nullptr) head_->prev_ = f.get();
  head_ = f.get();
  openFlows_++;
  return f;
}

Collector::appRef Collector::appFor(const appKey& key, const flow::Process* p, Time now) {
  if (auto it = apps_.find(key); it != apps_.end()) return it->second;
  if (apps_.size() >= maxApps) {
    appRef victim;
    for (const auto& [k, row] : apps_) {
      if (row->refs == 0 && (!victim || row->lastActive < victim->lastActive)) victim = row;
    }
    if (!victim) return other_;
    fold(victim);
  }
  auto row = std::make_shared<appEntry>();
  row->key = key;
  row->lastActive = now;
  if (p != nullptr) {
    row->path = p->Path;
    row->name = p->Name;
  }
  apps_.emplace(key, row);
  return row;
}

void Collector::fold(const appRef& victim) {
  appEntry& o = *other_;
  o.up += victim->up;
  o.down += victim->down;
  o.tickUp += victim->tickUp;
  o.tickDown += victim->tickDown;
  o.rateUp += victim->rateUp;
  o.rateDown += victim->rateDown;
  o.connections += victim->connections;
  o.associations += victim->associations;
  o.blocked += victim->blocked;
  o.refused += victim->refused;
  o.lastActive = std::max(o.lastActive, victim->lastActive);
  victim->folded = true;
  apps_.erase(victim->key);
}

Collector::pathRef Collector::pathFor(const std::string& node) {
  if (node.empty()) return direct_;
  if (auto it = nodes_.find(node); it != nodes_.end()) return it->second;
  auto row = std::make_shared<pathEntry>(node);
  if (std::find(forgotten_.begin(), forgotten_.end(), node) != forgotten_.end()) {
    row->gone.store(true, std::memory_order_relaxed);
  } else {
    nodes_.emplace(node, row);
  }
  return row;
}

void Collector::routeOn(Flow& f, const pathRef& row, Time now) {
  f.routed_ = row;
  f.path_.store(row.get(), std::memory_order_release);
  appEntry& app = *f.app_;
  if (f.association_) {
    row->associations++;
    app.associations++;
  } else {
    row->connections++;
    app.connections++;
  }
  row->open++;
  app.open++;
  row->lastActive = now;
  app.lastActive = now;
  // An automatic choice shows the node that served.
  if (f.verdict_.Action == ActionNone || f.verdict_.Action == ActionNode) {
    f.verdict_.Action = row->id.empty() ? ActionDirect : ActionNode;
    f.verdict_.Node = row->id;
  }
}

void Collector::sweep(Flow& f, Time now) {
  std::uint64_t up = f.up_.load(std::memory_order_relaxed);
  std::uint64_t down = f.down_.load(std::memory_order_relaxed);
  std::uint64_t du = up - f.sweptUp_, dd = down - f.sweptDown_;
  if (du == 0 && dd == 0) return;
  f.tickUp_ += du;
  f.tickDown_ += dd;
  appEntry& app = *f.app_;
  app.up += du;
  app.down += dd;
  app.tickUp += du;
  app.tickDown += dd;
  app.lastActive = now;
  f.sweptUp_ = up;
  f.sweptDown_ = down;
}

void Collector::Tick() {
  rt::TimePoint at = clock_.Now();
  Time now = clock_.Wall();
  FlowPtr dropped;
  std::lock_guard lock(mu_);
  double elapsed = std::chrono::duration<double>(at - lastTick_).count();
  if (!(elapsed > 0)) return;
  lastTick_ = at;
  ticks_++;
  // A tick a nanosecond after the last one could make a rate no integer
  // holds; it saturates.
  auto rate = [elapsed](std::uint64_t bytes) {
    double r = static_cast<double>(bytes) / elapsed;
    return r >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  };
  for (Flow* f = head_; f != nullptr; f = f->next_) {
    sweep(*f, now);
    f->rateUp_ = rate(f->tickUp_);
    f->rateDown_ = rate(f->tickDown_);
    f->tickUp_ = f->tickDown_ = 0;
  }
  auto rowRates = [&](appEntry& row) {
    row.rateUp = rate(row.tickUp);
    row.rateDown = rate(row.tickDown);
    row.tickUp = row.tickDown = 0;
  };
  for (auto& [k, row] : apps_) rowRates(*row);
  rowRates(*other_);
  auto pathRates = [&](pathEntry& row) {
    std::uint64_t up = row.up.load(std::memory_order_relaxed);
    std::uint64_t down = row.down.load(std::memory_order_relaxed);
    row.rateUp = rate(up - row.prevUp);
    row.rateDown = rate(down - row.prevDown);
    if (up != row.prevUp || down != row.prevDown) row.lastActive = now;
    row.prevUp = up;
    row.prevDown = down;
  };
  for (auto& [id, row] : nodes_) pathRates(*row);
  pathRates(*direct_);
  dropped = expire(now);
}

namespace {

Counters appCounters(const appEntry& row) {
  return Counters{row.up,          row.down,         row.rateUp, row.rateDown, row.connections,
                  row.associations, row.open,        row.blocked, row.refused, row.lastActive};
}

Counters pathCounters(const pathEntry& row) {
  return Counters{row.up.load(std::memory_order_relaxed),
                  row.down.load(std::memory_order_relaxed),
                  row.rateUp,
                  row.rateDown,
                  row.connections,
                  row.associations,
                  row.open,
                  0,
                  0,
                  row.lastActive};
}

}  // namespace

stats::Snapshot Collector::Snapshot() {
  Time now = clock_.Wall();
  stats::Snapshot s;
  std::lock_guard lock(mu_);
  for (Flow* f = head_; f != nullptr; f = f->next_) sweep(*f, now);
  s.Since = since_;
  s.Other = appCounters(*other_);
  s.Direct = pathCounters(*direct_);
  for (const auto& [k, row] : apps_) {
    Counters c = appCounters(*row);
    Counters idle;
    idle.LastActive = c.LastActive;
    if (c == idle) continue;
    s.Apps.push_back(App{row->path, row->name, c});
  }
  std::sort(s.Apps.begin(), s.Apps.end(), [](const App& a, const App& b) {
    if (a.Counters.LastActive != b.Counters.LastActive) return a.Counters.LastActive > b.Counters.LastActive;
    return std::tie(a.Path, a.Name) < std::tie(b.Path, b.Name);
  });
  // The map keeps the ids in byte order.
  for (const auto& [id, row] : nodes_) s.Nodes.push_back(NodeTotals{id, pathCounters(*row)});
  return s;
}

void Collector::KnowNode(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase(forgotten_, id);
}

void Collector::ForgetNode(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    it->second->gone.store(true, std::memory_order_relaxed);
    nodes_.erase(it);
  }
  if (std::find(forgotten_.begin(), forgotten_.end(), id) != forgotten_.end()) return;
  if (forgotten_.size() >= maxForgotten) forgotten_.erase(forgotten_.begin());
  forgotten_.push_back(id);
}

}  // namespace vrx::stats
