/*
 * Keeps the books behind the traffic statistics: it opens flows on a shard, moves their bytes to
 * application rows, computes rates and adds up totals. A flow starts on the anonymous application
 * row and in its shard's open list. A sweep carries what it counted since the last sweep to its
 * application row, while node and direct rows have atomic byte counters of their own. Each row is
 * split into one part per shard, so a total is a sum over the parts. Where both are needed, the
 * collector's mutex is taken before a shard's; the reverse order could deadlock.
 */
#include "engine/internal/stats/collector.h"

#include <sched.h>

#include <algorithm>
#include <tuple>

namespace vrx::stats {

using detail::appEntry;
using detail::appKey;
using detail::appPart;
using detail::pathPart;
using detail::pathEntry;

// Adds up the counts but keeps the later lastActive. The tick counts go along, so after a fold the
// bytes of an unfinished tick still reach the next rate.
void appPart::add(const appPart& p) {
  refs += p.refs;
  up += p.up;
  down += p.down;
  tickUp += p.tickUp;
  tickDown += p.tickDown;
  connections += p.connections;
  associations += p.associations;
  open += p.open;
  blocked += p.blocked;
  refused += p.refused;
  lastActive = std::max(lastActive, p.lastActive);
}

appPart appEntry::sum() const {
  appPart t;
  for (const appPart& p : parts) t.add(p);
  return t;
}

// With 8 shards, CPU 10 gives shard 2. A thread that moves to another CPU right afterwards does no
// harm, because the flow keeps the index it was given.
unsigned Collector::beginShard() noexcept {
  // By the CPU: threads running at once on different CPUs meet on no shard.
  // A thread that cannot tell keeps one of its own.
  if (int cpu = sched_getcpu(); cpu >= 0) return static_cast<unsigned>(cpu) % shards;
  static std::atomic<unsigned> threads{0};
  // Initialised once per thread, so the counter moves once per thread; the ninth thread shares
  // shard 0 with the first.
  thread_local const unsigned mine = threads.fetch_add(1, std::memory_order_relaxed) % shards;
  return mine;
}

// The shards' links back are set here because no shared_ptr owns the collector while its
// constructor runs. They are weak, so a flow that keeps its shard does not keep the collector.
std::shared_ptr<Collector> Collector::New(rt::Clock& clock) {
  auto c = std::make_shared<Collector>(token{}, clock);
  for (auto& s : c->shards_) s->collector = c;
  return c;
}

Collector::Collector(token, rt::Clock& clock)
    : clock_(clock),
      since_(clock.Wall()),
      other_(std::make_shared<appEntry>()),
      direct_(std::make_shared<pathEntry>(std::string())),
      lastTick_(clock.Now()) {
  for (auto& s : shards_) {
    s = std::make_shared<shard>();
    s->owner = this;
    s->direct = ownHandle(direct_);
    s->ended.resize(maxEnded);
  }
}

Collector::~Collector() {
  // Open flows keep themselves alive in the lists, and the ring holds the
  // ended ones: both are let go of after the locks. A flow a relay still
  // holds goes on without the collector.
  std::vector<FlowPtr> flows;
  for (auto& sp : shards_) {
    shard& s = *sp;
    std::lock_guard lock(s.mu);
    // Cleared under the shard's lock, where withPath reads it: a flow that comes later finds null
    // and leaves the collector alone.
    s.owner = nullptr;
    for (Flow* f = s.head; f != nullptr;) {
      Flow* next = f->next_;
      f->prev_ = f->next_ = nullptr;
      flows.push_back(std::move(f->self_));
      f = next;
    }
    s.head = nullptr;
    for (FlowPtr& f : s.ended) {
      if (f) flows.push_back(std::move(f));
    }
  }
}

// The usual case takes one shard's lock and uses that shard's handle on the anonymous row.
// Otherwise every lock is taken and appFor finds or makes the row; if another thread made it in
// between, the lookup finds that one.
FlowPtr Collector::Begin(bool association, flow::Inbound inbound) {
  unsigned i = beginShard();
  auto f = std::make_shared<Flow>(Flow::token{}, shards_[i], i, association);
  f->id_ = ids_.fetch_add(1, std::memory_order_relaxed) + 1;
  f->inbound_ = inbound;
  Time now = clock_.Wall();
  f->started_ = now;
  shard& s = *shards_[i];
  // Must run under the shard's lock. The reference it takes on the row keeps the row from being
  // folded while the flow is on it.
  auto open = [&](appRef row) {
    f->app_ = std::move(row);
    appPart& part = f->app_->parts[i];
    part.refs++;
    part.lastActive = now;
    f->self_ = f;
    f->next_ = s.head;
    if (s.head != nullptr) s.head->prev_ = f.get();
    s.head = f.get();
    s.open++;
  };
  {
    std::lock_guard lock(s.mu);
    if (s.anon && !s.anon->folded) {
      open(s.anon);
      return f;
    }
  }
  // The anonymous row left the table (or was never made).
  lockAll lock(*this);
  appRef row = appFor(appKey{}, nullptr, now);
  // appFor gives other_ when every row of a full table is in use. Caching it as anon would be
  // wrong: it never folds, so later anonymous flows would stay on it even once the table had room.
  if (row != other_) {
    for (auto& sh : shards_) sh->anon = ownHandle(row);
  }
  open(std::move(row));
  return f;
}

// Finds the row or makes one. A full table first folds its least recently active row without open
// flows; if every row has one, the caller gets other_ and must count there.
Collector::appRef Collector::appFor(const appKey& key, const flow::Process* p, Time now) {
  if (auto it = apps_.find(key); it != apps_.end()) return it->second;
  if (apps_.size() >= maxApps) {
    appRef victim;
    Time victimActive;
    for (const auto& [k, row] : apps_) {
      appPart sum = row->sum();
      if (sum.refs == 0 && (!victim || sum.lastActive < victimActive)) {
        victim = row;
        victimActive = sum.lastActive;
      }
    }
    if (!victim) return other_;
    fold(victim);
  }
  auto row = std::make_shared<appEntry>();
  row->key = key;
  // sum takes the latest time of all parts, so setting one is enough to keep a new row from
  // looking like the oldest.
  row->parts[0].lastActive = now;
  if (p != nullptr) {
    row->path = p->Path;
    row->name = p->Name;
  }
  apps_.emplace(key, row);
  return row;
}

void Collector::fold(const appRef& victim) {
  // A row folds only with no open flow: its refs and open are 0 in every
  // shard.
  for (unsigned i = 0; i < shards; ++i) other_->parts[i].add(victim->parts[i]);
  // The victim's last rates stay visible in other_ until the next tick computes them afresh.
  other_->rateUp += victim->rateUp;
  other_->rateDown += victim->rateDown;
  victim->folded = true;
  for (auto& s : shards_) {
    // Equality compares the rows pointed at, so a shard's own handle matches although it has its
    // own reference count.
    if (s->anon == victim) s->anon.reset();
  }
  // The caller holds its own pointer to the row, so the key passed here outlives the table's
  // entry.
  apps_.erase(victim->key);
}

// A forgotten node gets a row marked gone that is not in the table: the flow can count on it as
// usual, but no snapshot shows it.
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

// The pointer leads into the shard's own map, so it is good only while the shard's lock is held.
const Collector::pathRef* Collector::metPath(const shard& s, const std::string& node) const {
  if (node.empty()) return &s.direct;
  auto it = s.paths.find(node);
  if (it == s.paths.end() || it->second->gone.load(std::memory_order_relaxed)) return nullptr;
  return &it->second;
}

void Collector::routeOn(Flow& f, const pathRef& row, Time now) {
  f.routed_ = row;
  // Stored after routed_, which owns the row: this raw pointer must not be visible before
  // something keeps the row alive.
  f.path_.store(row.get(), std::memory_order_release);
  pathPart& path = row->parts[f.shard_];
  appPart& app = f.app_->parts[f.shard_];
  if (f.association_) {
    path.associations++;
    app.associations++;
  } else {
    path.connections++;
    app.connections++;
  }
  path.open++;
  app.open++;
  path.lastActive = now;
  app.lastActive = now;
  // An automatic choice shows the node that served.
  if (f.verdict_.Action == ActionNone || f.verdict_.Action == ActionNode) {
    f.verdict_.Action = row->id.empty() ? ActionDirect : ActionNode;
    f.verdict_.Node = row->id;
  }
}

// Moves only the difference since the last sweep, so sweeping twice counts nothing twice: at 307
// bytes with 300 swept, 7 move. Without new bytes lastActive stays as it was.
void Collector::sweep(Flow& f, Time now) {
  std::uint64_t up = f.up_.load(std::memory_order_relaxed);
  std::uint64_t down = f.down_.load(std::memory_order_relaxed);
  std::uint64_t du = up - f.sweptUp_, dd = down - f.sweptDown_;
  if (du == 0 && dd == 0) return;
  f.tickUp_ += du;
  f.tickDown_ += dd;
  appPart& app = f.app_->parts[f.shard_];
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
  // Declared before the lock, so the dropped flows are freed after it is released.
  std::vector<FlowPtr> dropped;
  lockAll lock(*this);
  double elapsed = std::chrono::duration<double>(at - lastTick_).count();
  // Also ends a tick that read its time before another tick finished with a later one. The tick
  // counts stay for the next tick.
  if (!(elapsed > 0)) return;
  lastTick_ = at;
  ticks_++;
  // A tick a nanosecond after the last one could make a rate no integer
  // holds; it saturates.
  auto rate = [elapsed](std::uint64_t bytes) {
    double r = static_cast<double>(bytes) / elapsed;
    // The comparison comes first because converting a double of 2^64 or more to a 64-bit integer
    // is undefined.
    return r >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  };
  for (auto& s : shards_) {
    for (Flow* f = s->head; f != nullptr; f = f->next_) {
      sweep(*f, now);
      f->rateUp_ = rate(f->tickUp_);
      f->rateDown_ = rate(f->tickDown_);
      f->tickUp_ = f->tickDown_ = 0;
    }
  }
  auto rowRates = [&](appEntry& row) {
    std::uint64_t up = 0, down = 0;
    for (appPart& p : row.parts) {
      up += p.tickUp;
      down += p.tickDown;
      p.tickUp = p.tickDown = 0;
    }
    row.rateUp = rate(up);
    row.rateDown = rate(down);
  };
  for (auto& [k, row] : apps_) rowRates(*row);
  rowRates(*other_);
  // Relays add to these totals without a lock, so the tick subtracts the previous totals instead
  // of setting the counters to zero, which could lose bytes.
  auto pathRates = [&](pathEntry& row) {
    std::uint64_t up = 0, down = 0;
    for (const pathPart& p : row.parts) {
      up += p.up.load(std::memory_order_relaxed);
      down += p.down.load(std::memory_order_relaxed);
    }
    row.rateUp = rate(up - row.prevUp);
    row.rateDown = rate(down - row.prevDown);
    if (up != row.prevUp || down != row.prevDown) row.lastActive = now;
    row.prevUp = up;
    row.prevDown = down;
  };
  for (auto& [id, row] : nodes_) pathRates(*row);
  pathRates(*direct_);
  dropped = expireAll(now);
}

namespace {

// The values must follow the field order of Counters; most share one type, so a swapped pair would
// still compile.
Counters appCounters(const appEntry& row) {
  appPart t = row.sum();
  return Counters{t.up,      t.down, row.rateUp, row.rateDown, t.connections, t.associations,
                  t.open,    t.blocked, t.refused, t.lastActive};
}

Counters pathCounters(const pathEntry& row) {
  Counters c;
  c.RateUp = row.rateUp;
  c.RateDown = row.rateDown;
  c.LastActive = row.lastActive;
  for (const pathPart& p : row.parts) {
    c.Up += p.up.load(std::memory_order_relaxed);
    c.Down += p.down.load(std::memory_order_relaxed);
    c.Connections += p.connections;
    c.Associations += p.associations;
    c.Open += p.open;
    c.LastActive = std::max(c.LastActive, p.lastActive);
  }
  return c;
}

}  // namespace

// Sweeps first, so the application rows include bytes counted since the last tick. The rates do
// not change: swept bytes wait in the tick counts for Tick.
stats::Snapshot Collector::Snapshot() {
  Time now = clock_.Wall();
  stats::Snapshot s;
  lockAll lock(*this);
  for (auto& sh : shards_) {
    for (Flow* f = sh->head; f != nullptr; f = f->next_) sweep(*f, now);
  }
  s.Since = since_;
  s.Other = appCounters(*other_);
  s.Direct = pathCounters(*direct_);
  for (const auto& [k, row] : apps_) {
    Counters c = appCounters(*row);
    Counters idle;
    idle.LastActive = c.LastActive;
    // Hides a row with nothing but an activity time, such as the anonymous row once its flows have
    // moved to their processes.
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

// Marks the row before dropping it, because flows may still hold it. Remembering the id keeps a
// late flow from bringing the row back; with 64 ids held, the oldest makes room.
void Collector::ForgetNode(const std::string& id) {
  lockAll lock(*this);
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    it->second->gone.store(true, std::memory_order_relaxed);
    nodes_.erase(it);
  }
  for (auto& s : shards_) s->paths.erase(id);
  if (std::find(forgotten_.begin(), forgotten_.end(), id) != forgotten_.end()) return;
  if (forgotten_.size() >= maxForgotten) forgotten_.erase(forgotten_.begin());
  forgotten_.push_back(id);
}

}  // namespace vrx::stats
