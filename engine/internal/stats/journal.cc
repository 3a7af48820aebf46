// The flow journal: the facts a flow learns, the ring of ended flows and the
// query.
#include "engine/internal/stats/journal.h"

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
  auto c = c_.lock();
  if (!c) return;
  std::lock_guard lock(c->mu_);
  if (done_ || hasDest_) return;
  dest_ = d;
  hasDest_ = true;
}

void Flow::Connected(const wire::IP& addr) {
  if (!addr.IsValid()) return;
  auto c = c_.lock();
  if (!c) return;
  std::lock_guard lock(c->mu_);
  if (done_ || dest_.IP.IsValid()) return;
  dest_.IP = addr;
}

void Flow::Decide(const Decision& d) {
  auto c = c_.lock();
  if (!c) return;
  std::lock_guard lock(c->mu_);
  if (done_ || verdict_.Action != ActionNone) return;
  verdict_ = d;
}

// Ends an open flow: its last bytes reach its row, it leaves the open list
// and enters the ring of ended flows.
FlowPtr Collector::end(Flow& f, Time now) {
  sweep(f, now);
  f.done_ = true;
  f.closed_.store(true, std::memory_order_relaxed);
  f.closedAt_ = now;
  f.closedTick_ = ticks_;
  if (f.routed_) {
    f.routed_->open--;
    f.app_->open--;
  }
  f.app_->refs--;
  if (f.prev_ != nullptr) f.prev_->next_ = f.next_;
  if (f.next_ != nullptr) f.next_->prev_ = f.prev_;
  if (head_ == &f) head_ = f.next_;
  f.prev_ = f.next_ = nullptr;
  openFlows_--;
  FlowPtr dropped;
  if (endedLen_ == maxEnded) {
    dropped = std::move(ended_[endedStart_]);
    endedStart_ = (endedStart_ + 1) % maxEnded;
    endedLen_--;
  }
  ended_[(endedStart_ + endedLen_) % maxEnded] = std::move(f.self_);
  endedLen_++;
  FlowPtr expired = expire(now);
  return dropped ? dropped : expired;
}

FlowPtr Collector::expire(Time now) {
  // The last one dropped goes to the caller; any before it (rare: a ring
  // that aged while idle) go here.
  FlowPtr last;
  while (endedLen_ > 0 && now - ended_[endedStart_]->closedAt_ > endedFor) {
    last = std::move(ended_[endedStart_]);
    endedStart_ = (endedStart_ + 1) % maxEnded;
    endedLen_--;
  }
  return last;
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
  FlowPtr dropped;
  std::lock_guard lock(mu_);
  dropped = expire(now);
  j.Open = openFlows_;
  j.Ended = static_cast<int64_t>(endedLen_);
  auto take = [&](const Flow& f) {
    if (static_cast<int64_t>(j.Entries.size()) >= limit) return false;
    if (!keep || keep(f.proc_.Path, f.proc_.Name)) j.Entries.push_back(entry(f));
    return true;
  };
  for (const Flow* f = head_; f != nullptr; f = f->next_) {
    if (!take(*f)) return j;
  }
  for (size_t i = endedLen_; i > 0; --i) {
    if (!take(*ended_[(endedStart_ + i - 1) % maxEnded])) return j;
  }
  return j;
}

}  // namespace vrx::stats
