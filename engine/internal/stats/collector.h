// The traffic statistics: every flow the engine handles is counted per
// application, per node and on the direct path, with rates over the last
// second, and kept for the flow journal while it is open and for a while
// after it ended.
//
// The relays count bytes on a Flow through atomic counters only. A flow
// belongs to one of a few shards (by the CPU that began it): its own
// operations take only its shard's mutex and count on the shard's share of
// each row, so flows of different threads meet on no lock and no cache line.
// The tables themselves take the collector's mutex; a reader, the tick and a
// change of the tables take it and then every shard's, in order. Nothing is
// called out under any of them. The counted bytes reach the application
// rows when a flow is swept (at every tick, at a snapshot and when the flow
// ends).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/counter.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/stats/journal.h"
#include "engine/internal/wire/ip.h"

namespace vrx::stats {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr size_t maxApps = 1024;           // rows of the application table
inline constexpr size_t maxForgotten = 64;        // removed node ids remembered
inline constexpr size_t maxEnded = 1000;          // ended flows kept for the journal
inline constexpr rt::Duration endedFor = 10min;   // how long an ended flow is kept
inline constexpr rt::Duration lateProcess = 1s;   // how long after its end a flow takes its process
inline constexpr rt::Duration tickRate = 1s;      // period of the rate computation
inline constexpr size_t maxReason = 256;          // bytes kept of a refusal reason
inline constexpr unsigned shards = 8;             // locks the flows are spread over

// Where a flow or datagram goes: a node, or the direct path when empty.
struct Path {
  std::string Node;
};

struct Counters {
  std::uint64_t Up = 0, Down = 0, RateUp = 0, RateDown = 0;
  std::uint64_t Connections = 0, Associations = 0, Open = 0, Blocked = 0, Refused = 0;
  Time LastActive;  // the epoch when never

  friend bool operator==(const Counters&, const Counters&) = default;
};

struct App {
  std::string Path, Name;
  stats::Counters Counters;
};

struct NodeTotals {
  std::string ID;
  stats::Counters Counters;
};

struct Snapshot {
  Time Since;
  std::vector<App> Apps;  // most recently active first
  Counters Other, Direct;
  std::vector<NodeTotals> Nodes;  // by id
};

class Flow;
class Collector;

namespace detail {

struct appKey {
  bool byPath = false;  // keyed by the process's path, else by its name
  std::string s;

  friend auto operator<=>(const appKey&, const appKey&) = default;
};

// One shard's share of an application row, under that shard's lock.
struct alignas(64) appPart {
  int64_t refs = 0;  // open flows on the row
  std::uint64_t up = 0, down = 0, tickUp = 0, tickDown = 0;
  std::uint64_t connections = 0, associations = 0, open = 0, blocked = 0, refused = 0;
  Time lastActive;

  void add(const appPart& p);
};

// One application row, or the row of the applications folded together.
// The key, names and rates are the collector's; the counts are the shards'.
struct appEntry {
  appKey key;
  std::string path, name;
  std::uint64_t rateUp = 0, rateDown = 0;
  bool folded = false;  // changed under every lock
  std::array<appPart, shards> parts;

  // The row as a whole; under every lock.
  appPart sum() const;
};

// One shard's share of a node's row or the direct row: the byte counters
// are the relays', the rest is under the shard's lock.
struct alignas(64) pathPart {
  std::atomic<std::uint64_t> up{0}, down{0};
  std::uint64_t connections = 0, associations = 0, open = 0;
  Time lastActive;
};

// One node's row or the direct row.
struct pathEntry {
  explicit pathEntry(std::string i) : id(std::move(i)) {}
  const std::string id;  // empty for the direct row
  std::atomic<bool> gone{false};  // changed under every lock
  // The rates, under the collector's lock.
  std::uint64_t prevUp = 0, prevDown = 0, rateUp = 0, rateDown = 0;
  Time lastActive;
  std::array<pathPart, shards> parts;
};

// One shard of the flows. A flow holds its shard, not its collector, so that
// it may outlive the collector and so that its own operations touch no
// count that another shard's flows share.
struct alignas(64) shard {
  std::mutex mu;
  Collector* owner = nullptr;  // null once the collector is gone
  std::weak_ptr<Collector> collector;  // for what needs the tables
  Flow* head = nullptr;  // the open flows, newest first
  int64_t open = 0;
  std::uint64_t ends = 0;  // flows ended on the shard
  // The shard's own handles on the direct row, the anonymous application
  // row (while in the table) and the node rows it has met.
  std::shared_ptr<pathEntry> direct;
  std::shared_ptr<appEntry> anon;
  std::map<std::string, std::shared_ptr<pathEntry>, std::less<>> paths;
  // The ended flows, a ring of maxEnded, oldest at endedStart. Together the
  // shards hold the last maxEnded flows that ended, and until the next tick
  // or reader some older ones.
  std::vector<std::shared_ptr<Flow>> ended;
  size_t endedStart = 0, endedLen = 0;
};

}  // namespace detail

// One counted flow: a TCP connection or a UDP association. The relays hold
// it as their counter. A flow holds its rows (not its collector) alive, so
// it may outlive the collector; its operations then do nothing.
class Flow final : public inbound::Counter {
  struct token {};

 public:
  Flow(token, std::shared_ptr<detail::shard> home, unsigned index, bool association);
  ~Flow() override;
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  std::uint64_t ID() const noexcept { return id_; }

  // The journal's facts, first one wins.
  void SetDest(const Dest& d);
  // At any time, even up to lateProcess after the end: the flow moves to
  // the process's application row with everything it counted.
  void SetProcess(const flow::Process& p);
  void Decide(const Decision& d);
  // The address actually connected to, when the destination had none.
  void Connected(const wire::IP& addr);

  // Outcomes.
  void Blocked();
  void Refused(std::string_view reason);
  void Failed(std::string_view reason);
  void Route(const Path& p);

  // Bytes toward the destination and from it; negative values count as 0.
  // Takes no lock.
  void Add(int64_t up, int64_t down) override;
  // For associations, whose datagrams may go different ways. Takes the lock
  // only for a path it has not met lately.
  void AddOn(const Path& p, int64_t up, int64_t down);
  // Ends the flow; later bytes count nothing. Once.
  void Close() override;

 private:
  friend class Collector;
  using pathRef = std::shared_ptr<detail::pathEntry>;

  void count(detail::pathEntry* row, int64_t up, int64_t down) noexcept;
  pathRef onPath(const Path& p);
  // Runs op with the shard locked, the collector and the node's row, or not
  // at all when want (run first under the same lock) says no. The
  // collector's lock is taken also only when the shard has not met the node.
  template <class Want, class Op>
  void withPath(const std::string& node, Want want, Op op);
  // The collector while it lives, under the shard's lock.
  Collector* owner() const { return home_->owner; }
  void refuse(std::string_view reason, bool failed);

  // The relays' side.
  std::atomic<std::uint64_t> up_{0}, down_{0};
  std::atomic<bool> closed_{false};
  std::atomic<detail::pathEntry*> path_{nullptr};
  std::atomic<detail::pathEntry*> seen_[2] = {nullptr, nullptr};

  const std::shared_ptr<detail::shard> home_;
  const unsigned shard_;  // home_'s index
  const bool association_;
  // Everything below is under the shard's lock.
  std::shared_ptr<detail::appEntry> app_;
  pathRef routed_;
  // Every row seen_ ever pointed at: a relay may still be counting on one
  // that has just been replaced there.
  std::vector<pathRef> seenRows_;
  std::uint64_t sweptUp_ = 0, sweptDown_ = 0, tickUp_ = 0, tickDown_ = 0, rateUp_ = 0, rateDown_ = 0;
  bool blocked_ = false, refused_ = false, failed_ = false, done_ = false;
  Time closedAt_;
  std::uint64_t closedTick_ = 0;
  // When it ended: the collector's steady time, then the how-manyth flow of
  // its shard to end.
  rt::TimePoint closedNow_;
  std::uint64_t closedSeq_ = 0;
  // The shard's open list, newest first; self_ keeps an open flow alive in it.
  Flow* prev_ = nullptr;
  Flow* next_ = nullptr;
  std::shared_ptr<Flow> self_;

  // The journal's fields.
  std::uint64_t id_ = 0;
  flow::Inbound inbound_{};
  Time started_;
  flow::Process proc_;
  stats::Dest dest_;
  bool hasDest_ = false;
  Decision verdict_;
  std::string reason_;
};
using FlowPtr = std::shared_ptr<Flow>;

class Collector : public std::enable_shared_from_this<Collector> {
  struct token {};

 public:
  // Counting starts now (Since); times come from the clock.
  static std::shared_ptr<Collector> New(rt::Clock& clock = rt::RealClock());
  Collector(token, rt::Clock& clock);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Opens a flow on the anonymous application row.
  FlowPtr Begin(bool association, flow::Inbound inbound);

  // Computes the rates every tickRate until the context ends.
  asio::awaitable<void> Run(rt::Context ctx);
  // One rate computation; a tick that measures no time since the last one
  // changes nothing.
  void Tick();

  stats::Snapshot Snapshot();
  // Open flows newest first, then ended ones newest first, that keep accepts
  // (every flow when keep is empty), at most limit of them. keep runs under
  // the collector's locks and must not call into the statistics.
  stats::Journal Journal(const KeepFunc& keep, int limit);

  // A configuration change added or removed a node. A removed node's row
  // leaves the tables at once; bytes its flows still carry reach no row.
  void KnowNode(const std::string& id);
  void ForgetNode(const std::string& id);

 private:
  friend class Flow;
  using appRef = std::shared_ptr<detail::appEntry>;
  using pathRef = std::shared_ptr<detail::pathEntry>;

  using shard = detail::shard;
  // Holds the collector's lock and every shard's, taken in order.
  class lockAll;
  // Holds shards [from, to).
  class shardLocks;

  static unsigned beginShard() noexcept;
  // A handle of a shard's own on a row: copying it changes no count that
  // flows of other shards share.
  template <class T>
  static std::shared_ptr<T> ownHandle(const std::shared_ptr<T>& row) {
    auto h = std::make_shared<std::shared_ptr<T>>(row);
    return std::shared_ptr<T>(h, row.get());
  }

  // Under mu_ and the shards the comments name.
  appRef appFor(const detail::appKey& key, const flow::Process* p, Time now);  // every shard to fold
  void fold(const appRef& victim);                                             // every shard
  pathRef pathFor(const std::string& node);
  // The node's row as the flow's shard has met it (the direct row for ""),
  // or null; under the shard's lock.
  const pathRef* metPath(const shard& s, const std::string& node) const;
  // Under the flow's shard's lock.
  void routeOn(Flow& f, const pathRef& row, Time now);
  void sweep(Flow& f, Time now);
  // Both give the flows they dropped from a ring, for the caller to let go
  // of after the lock: freeing them is no work for the lock's holder.
  FlowPtr end(Flow& f, Time now);
  FlowPtr expire(shard& s, Time now);
  // Whether a ended after b.
  static bool endedAfter(const Flow& a, const Flow& b);
  // Under every lock: drops what aged or fell out of the last maxEnded.
  std::vector<FlowPtr> expireAll(Time now);
  // Every shard's ended flows; under every lock.
  std::vector<const Flow*> endedFlows() const;
  Entry entry(const Flow& f) const;

  rt::Clock& clock_;
  const Time since_;
  std::array<std::shared_ptr<shard>, shards> shards_;
  alignas(64) std::atomic<std::uint64_t> ids_{0};
  alignas(64) std::mutex mu_;
  std::map<detail::appKey, appRef> apps_;
  appRef other_;
  std::map<std::string, pathRef, std::less<>> nodes_;
  std::vector<std::string> forgotten_;
  pathRef direct_;
  rt::TimePoint lastTick_;
  std::uint64_t ticks_ = 0;  // changed under every lock
};

class Collector::shardLocks {
 public:
  shardLocks(Collector& c, unsigned from, unsigned to) : c_(c), from_(from), to_(to) {
    for (unsigned i = from_; i < to_; ++i) c_.shards_[i]->mu.lock();
  }
  ~shardLocks() {
    for (unsigned i = to_; i > from_; --i) c_.shards_[i - 1]->mu.unlock();
  }
  shardLocks(const shardLocks&) = delete;
  shardLocks& operator=(const shardLocks&) = delete;

 private:
  Collector& c_;
  const unsigned from_, to_;
};

class Collector::lockAll {
 public:
  explicit lockAll(Collector& c) : table_(c.mu_), shards_(c, 0, shards) {}

 private:
  std::lock_guard<std::mutex> table_;
  shardLocks shards_;
};

template <class Want, class Op>
inline void Flow::withPath(const std::string& node, Want want, Op op) {
  detail::shard& s = *home_;
  {
    std::lock_guard lock(s.mu);
    Collector* c = s.owner;
    if (c == nullptr || !want()) return;
    if (const pathRef* row = c->metPath(s, node)) {
      op(*c, *row);
      return;
    }
  }
  auto c = s.collector.lock();
  if (!c) return;
  std::lock_guard table(c->mu_);
  std::lock_guard lock(s.mu);
  if (!want()) return;
  pathRef row = c->pathFor(node);
  if (!row->gone.load(std::memory_order_relaxed)) {
    std::erase_if(s.paths, [](const auto& kv) { return kv.second->gone.load(std::memory_order_relaxed); });
    s.paths.insert_or_assign(node, Collector::ownHandle(row));
  }
  op(*c, row);
}

}  // namespace vrx::stats
