// The operations on one counted flow: routing, outcomes, the process that
// owns it and the byte counting of the relays.
#include <algorithm>

#include "engine/internal/stats/collector.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::stats {

using detail::appEntry;
using detail::appKey;
using detail::appPart;
using detail::pathPart;
using detail::pathEntry;

// home_ and shard_ name the same shard: the calls that lock take home_->mu, and the counters pick
// their slot in a row's parts by shard_.
Flow::Flow(token, std::shared_ptr<detail::shard> home, unsigned index, bool association)
    : home_(std::move(home)), shard_(index), association_(association) {}

Flow::~Flow() = default;

// row may be null, as before the flow is routed; the bytes then count on the flow alone.
void Flow::count(pathEntry* row, int64_t up, int64_t down) noexcept {
  // A relay moves one direction a chunk: one add on the flow and one on its
  // shard's share of the path.
  pathPart* path = row != nullptr ? &row->parts[shard_] : nullptr;
  // Zero and negative counts are skipped, since -1 cast to unsigned would add 2^64-1.
  if (up > 0) {
    up_.fetch_add(static_cast<std::uint64_t>(up), std::memory_order_relaxed);
    if (path != nullptr) path->up.fetch_add(static_cast<std::uint64_t>(up), std::memory_order_relaxed);
  }
  if (down > 0) {
    down_.fetch_add(static_cast<std::uint64_t>(down), std::memory_order_relaxed);
    if (path != nullptr) path->down.fetch_add(static_cast<std::uint64_t>(down), std::memory_order_relaxed);
  }
}

// Takes no lock, so an Add that runs alongside Close may still count after it.
void Flow::Add(int64_t up, int64_t down) {
  if (closed_.load(std::memory_order_relaxed)) return;
  count(path_.load(std::memory_order_acquire), up, down);
}

void Flow::AddOn(const Path& p, int64_t up, int64_t down) {
  if (closed_.load(std::memory_order_relaxed)) return;
  pathEntry* row = nullptr;
  // The acquire load pairs with the release stores in onPath, so a row found here is seen whole. A
  // row marked gone is passed over and looked up anew.
  for (auto& s : seen_) {
    pathEntry* r = s.load(std::memory_order_acquire);
    if (r != nullptr && r->id == p.Node && !r->gone.load(std::memory_order_relaxed)) {
      row = r;
      break;
    }
  }
  // Owns the row until count returns, in case no other reference keeps it alive.
  pathRef held;
  if (row == nullptr) {
    held = onPath(p);
    if (!held) return;
    row = held.get();
  }
  count(row, up, down);
}

Flow::pathRef Flow::onPath(const Path& p) {
  pathRef held;
  withPath(
      p.Node, [&] { return !done_; },
      [&](Collector& c, const pathRef& row) {
        // A flow that was not routed before takes the first path it carries bytes on as its route.
        if (!routed_) c.routeOn(*this, row, c.clock_.Wall());
        if (!row->gone.load(std::memory_order_relaxed) && seen_[0].load(std::memory_order_relaxed) != row.get()) {
          // seen_ holds bare pointers that AddOn reads without a lock; the reference kept here
          // stops their rows from being freed.
          if (std::find(seenRows_.begin(), seenRows_.end(), row) == seenRows_.end()) seenRows_.push_back(row);
          // The front row moves back before the new one replaces it: (B, A) becomes (B, B), then
          // (C, B). A flow that alternates between two nodes so finds both in AddOn's loop.
          seen_[1].store(seen_[0].load(std::memory_order_relaxed), std::memory_order_release);
          seen_[0].store(row.get(), std::memory_order_release);
        }
        held = row;
      });
  return held;
}

void Flow::Route(const Path& p) {
  withPath(
      p.Node, [&] { return !done_ && !routed_; },
      [&](Collector& c, const pathRef& row) { c.routeOn(*this, row, c.clock_.Wall()); });
}

void Flow::SetProcess(const flow::Process& p) {
  auto c = home_->collector.lock();
  if (!c) return;
  Time now = c->clock_.Wall();
  // The flag keeps a bare name apart from a path with the same text.
  appKey key = p.Path.empty() ? appKey{false, p.Name} : appKey{true, p.Path};
  std::lock_guard table(c->mu_);
  // Only a full table, which may fold a row, needs every shard.
  bool folds = c->apps_.size() >= maxApps && !c->apps_.contains(key);
  Collector::shardLocks lock(*c, folds ? 0 : shard_, folds ? shards : shard_ + 1);
  // A process found after the flow ended still counts, up to and including lateProcess after the
  // end.
  if (done_ && now - closedAt_ > lateProcess) return;
  proc_ = p;
  // The new row first: making it may fold the old one into other.
  std::shared_ptr<appEntry> to = c->appFor(key, &p, now);
  std::shared_ptr<appEntry> from = app_->folded ? c->other_ : app_;
  if (from != to) {
    // Takes no more than a holds, so the unsigned count can't wrap: a = 3 and n = 5 leave a at 0,
    // while b gains 5.
    auto move = [](std::uint64_t& a, std::uint64_t& b, std::uint64_t n) {
      a -= std::min(a, n);
      b += n;
    };
    appPart &f = from->parts[shard_], &t = to->parts[shard_];
    move(f.up, t.up, sweptUp_);
    move(f.down, t.down, sweptDown_);
    if (!done_ || closedTick_ == c->ticks_) {
      move(f.tickUp, t.tickUp, tickUp_);
      move(f.tickDown, t.tickDown, tickDown_);
      move(from->rateUp, to->rateUp, rateUp_);
      move(from->rateDown, to->rateDown, rateDown_);
    }
    // An unrouted flow was not counted as a connection or as open, so there is nothing to move.
    if (routed_) {
      move(association_ ? f.associations : f.connections, association_ ? t.associations : t.connections, 1);
      if (!done_) move(f.open, t.open, 1);
    }
    if (blocked_) move(f.blocked, t.blocked, 1);
    if (refused_) move(f.refused, t.refused, 1);
    // Collector::end has already given up an ended flow's reference.
    if (!done_) {
      f.refs--;
      t.refs++;
    }
    app_ = to;
  }
  to->parts[shard_].lastActive = now;
}

void Flow::Blocked() {
  std::lock_guard lock(home_->mu);
  Collector* c = owner();
  if (c == nullptr) return;
  Time now = c->clock_.Wall();
  if (done_ || blocked_) return;
  blocked_ = true;
  app_->parts[shard_].blocked++;
  app_->parts[shard_].lastActive = now;
}

void Flow::Refused(std::string_view reason) { refuse(reason, false); }

// Shares refused_ with Refused, so whichever comes first keeps its reason and the other does
// nothing.
void Flow::Failed(std::string_view reason) { refuse(reason, true); }

void Flow::refuse(std::string_view reason, bool failed) {
  std::lock_guard lock(home_->mu);
  Collector* c = owner();
  if (c == nullptr) return;
  Time now = c->clock_.Wall();
  if (done_ || refused_) return;
  reason_ = wire::CutUTF8(reason, maxReason);
  refused_ = true;
  failed_ = failed;
  // It failed on the direct path it fell back to.
  if (failed && verdict_.Action == ActionNode) {
    // The rule stays: {node, n1, r1} becomes {direct, "", r1}.
    verdict_.Action = ActionDirect;
    verdict_.Node.clear();
  }
  app_->parts[shard_].refused++;
  app_->parts[shard_].lastActive = now;
}

void Flow::Close() {
  // Declared before the lock so that it is destroyed after it: a flow pushed out of the ring is
  // released with the mutex free.
  FlowPtr dropped;
  std::lock_guard lock(home_->mu);
  Collector* c = owner();
  if (c == nullptr) {
    closed_.store(true, std::memory_order_relaxed);
    return;
  }
  // A second end would lower the open and reference counts twice.
  if (done_) return;
  dropped = c->end(*this, c->clock_.Wall());
}

}  // namespace vrx::stats
