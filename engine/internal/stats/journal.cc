// The flow journal: the facts a flow learns, the ring of ended flows and the
// query.
#include "engine/internal/stats/journal.h"

#include <algorithm>

#include "engine/internal/stats/collector.h"

namespace vrx::stats {

std::string_view String(Action a) noexcept {
  switch (a) {
    case ActionNone:
      return "";
    case ActionNode:
      return "node";
    case ActionDirect:
      return "direct";
    case ActionBlock:
      return "block";
  }
  return "unknown";
}

std::string_view String(State s) noexcept {
  switch (s) {
    case StateOpen:
      return "open";
    case StateClosed:
      return "closed";
    case StateBlocked:
      return "blocked";
    case StateRefused:
      return "refused";
    case StateFailed:
      return "failed";
  }
  return "unknown";
}

void Flow::SetDest(const Dest& d) {
  std::lock_guard lock(home_->mu);
  if (owner() == nullptr) return;
  if (done_ || hasDest_) return;
  dest_ = d;
  hasDest_ = true;
}

void Flow::Connected(const wire::IP& addr) {
  if (!addr.IsValid()) return;
  std::lock_guard lock(home_->mu);
  if (owner() == nullptr) return;
  if (done_ || dest_.IP.IsValid()) return;
  dest_.IP = addr;
}

void Flow::Decide(const Decision& d) {
  std::lock_guard lock(home_->mu);
  if (owner() == nullptr) return;
  if (done_ || verdict_.Action != ActionNone) return;
  verdict_ = d;
}

// Ends an open flow: its last bytes reach its row, it leaves its shard's
// open list and enters the shard's ring of ended flows.
FlowPtr Collector::end(Flow& f, Time now) {
  shard& s = *shards_[f.shard_];
  sweep(f, now);
  f.done_ = true;
  f.closed_.store(true, std::memory_order_relaxed);
  f.closedAt_ = now;
  f.closedTick_ = ticks_;
  f.closedNow_ = clock_.Now();
  f.closedSeq_ = ++s.ends;
  if (f.routed_) {
    f.routed_->parts[f.shard_].open--;
    f.app_->parts[f.shard_].open--;
  }
  f.app_->parts[f.shard_].refs--;
  if (f.prev_ != nullptr) f.prev_->next_ = f.next_;
  if (f.next_ != nullptr) f.next_->prev_ = f.prev_;
  if (s.head == &f) s.head = f.next_;
  f.prev_ = f.next_ = nullptr;
  s.open--;
  FlowPtr dropped;
  if (s.endedLen == maxEnded) {
    dropped = std::move(s.ended[s.endedStart]);
    s.endedStart = (s.endedStart + 1) % maxEnded;
    s.endedLen--;
  }
  if (FlowPtr expired = expire(s, now)) dropped = std::move(expired);
  s.ended[(s.endedStart + s.endedLen) % maxEnded] = std::move(f.self_);
  s.endedLen++;
  return dropped;
}

FlowPtr Collector::expire(shard& s, Time now) {
  // The last one dropped goes to the caller; any before it (rare: a ring
  // that aged while idle) go here.
  FlowPtr last;
  while (s.endedLen > 0) {
    if (now - s.ended[s.endedStart]->closedAt_ <= endedFor) break;
    last = std::move(s.ended[s.endedStart]);
    s.endedStart = (s.endedStart + 1) % maxEnded;
    s.endedLen--;
  }
  return last;
}

bool Collector::endedAfter(const Flow& a, const Flow& b) {
  // A shard's flows end one after another under its lock, in the order of
  // their steady times; flows of different shards that ended at the same
  // instant go by shard.
  if (a.closedNow_ != b.closedNow_) return a.closedNow_ > b.closedNow_;
  if (a.shard_ != b.shard_) return a.shard_ > b.shard_;
  return a.closedSeq_ > b.closedSeq_;
}

std::vector<const Flow*> Collector::endedFlows() const {
  std::vector<const Flow*> ended;
  for (const auto& s : shards_) {
    for (size_t i = 0; i < s->endedLen; ++i) ended.push_back(s->ended[(s->endedStart + i) % maxEnded].get());
  }
  return ended;
}

std::vector<FlowPtr> Collector::expireAll(Time now) {
  std::vector<FlowPtr> dropped;
  for (auto& s : shards_) {
    if (FlowPtr f = expire(*s, now)) dropped.push_back(std::move(f));
  }
  std::vector<const Flow*> ended = endedFlows();
  if (ended.size() <= maxEnded) return dropped;
  // Only the last maxEnded to end stay: each shard lets go of its oldest
  // that ended before the oldest of those.
  auto last = ended.begin() + (maxEnded - 1);
  std::nth_element(ended.begin(), last, ended.end(),
                   [](const Flow* a, const Flow* b) { return endedAfter(*a, *b); });
  const Flow& oldestKept = **last;
  for (auto& s : shards_) {
    while (s->endedLen > 0 && endedAfter(oldestKept, *s->ended[s->endedStart])) {
      dropped.push_back(std::move(s->ended[s->endedStart]));
      s->endedStart = (s->endedStart + 1) % maxEnded;
      s->endedLen--;
    }
  }
  return dropped;
}

Entry Collector::entry(const Flow& f) const {
  Entry e;
  e.ID = f.id_;
  e.Association = f.association_;
  e.Inbound = f.inbound_;
  e.Path = f.proc_.Path;
  e.Name = f.proc_.Name;
  e.Dest = f.dest_;
  e.Decision = f.verdict_;
  e.Error = f.reason_;
  e.Up = f.up_.load(std::memory_order_relaxed);
  e.Down = f.down_.load(std::memory_order_relaxed);
  e.Started = f.started_;
  if (!f.done_) {
    e.State = StateOpen;
    e.RateUp = f.rateUp_;
    e.RateDown = f.rateDown_;
    return e;
  }
  e.State = f.blocked_ ? StateBlocked : f.failed_ ? StateFailed : f.refused_ ? StateRefused : StateClosed;
  e.Ended = f.closedAt_;
  return e;
}

stats::Journal Collector::Journal(const KeepFunc& keep, int limit) {
  Time now = clock_.Wall();
  stats::Journal j;
  std::vector<FlowPtr> dropped;
  lockAll lock(*this);
  dropped = expireAll(now);
  // The shards' lists and rings merged: open flows newest begun first, then
  // ended ones last ended first.
  std::vector<const Flow*> open, ended = endedFlows();
  for (const auto& s : shards_) {
    j.Open += s->open;
    for (const Flow* f = s->head; f != nullptr; f = f->next_) open.push_back(f);
  }
  std::sort(open.begin(), open.end(), [](const Flow* a, const Flow* b) { return a->id_ > b->id_; });
  std::sort(ended.begin(), ended.end(), [](const Flow* a, const Flow* b) { return endedAfter(*a, *b); });
  j.Ended = static_cast<int64_t>(ended.size());
  for (const auto* list : {&open, &ended}) {
    for (const Flow* f : *list) {
      if (static_cast<int64_t>(j.Entries.size()) >= limit) return j;
      if (!keep || keep(f->proc_.Path, f->proc_.Name)) j.Entries.push_back(entry(*f));
    }
  }
  return j;
}

}  // namespace vrx::stats
