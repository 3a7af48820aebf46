// The operations on one counted flow: routing, outcomes, the process that
// owns it and the byte counting of the relays.
#include <algorithm>

#include "engine/internal/stats/collector.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::stats {

using detail::appEntry;
using detail::appKey;
using detail::pathEntry;

Flow::Flow(token, std::weak_ptr<Collector> c, bool association) : c_(std::move(c)), association_(association) {}

Flow::~Flow() = default;

void Flow::count(std::atomic<std::uint64_t>& flowUp, std::atomic<std::uint64_t>& flowDown, pathEntry* row,
                 int64_t up, int64_t down) noexcept {
  // A relay moves one direction a chunk: one add on the flow and one on its
  // path.
  if (up > 0) {
    flowUp.fetch_add(static_cast<std::uint64_t>(up), std::memory_order_relaxed);
    if (row != nullptr) row->up.fetch_add(static_cast<std::uint64_t>(up), std::memory_order_relaxed);
  }
  if (down > 0) {
    flowDown.fetch_add(static_cast<std::uint64_t>(down), std::memory_order_relaxed);
    if (row != nullptr) row->down.fetch_add(static_cast<std::uint64_t>(down), std::memory_order_relaxed);
  }
}

void Flow::Add(int64_t up, int64_t down) {
  if (closed_.load(std::memory_order_relaxed)) return;
  count(up_, down_, path_.load(std::memory_order_acquire), up, down);
}

void Flow::AddOn(const Path& p, int64_t up, int64_t down) {
  if (closed_.load(std::memory_order_relaxed)) return;
  pathEntry* row = nullptr;
  for (auto& s : seen_) {
    pathEntry* r = s.load(std::memory_order_acquire);
    if (r != nullptr && r->id == p.Node && !r->gone.load(std::memory_order_relaxed)) {
      row = r;
      break;
    }
  }
  pathRef held;
  if (row == nullptr) {
    held = onPath(p);
    if (!held) return;
    row = held.get();
  }
  count(up_, down_, row, up, down);
}

Flow::pathRef Flow::onPath(const Path& p) {
  auto c = c_.lock();
  if (!c) return nullptr;
  Time now = c->clock_.Wall();
  std::lock_guard lock(c->mu_);
  if (done_) return nullptr;
  pathRef row = c->pathFor(p.Node);
  if (!routed_) c->routeOn(*this, row, now);
  if (!row->gone.load(std::memory_order_relaxed) && seen_[0].load(std::memory_order_relaxed) != row.get()) {
    if (std::find(seenRows_.begin(), seenRows_.end(), row) == seenRows_.end()) seenRows_.push_back(row);
    seen_[1].store(seen_[0].load(std::memory_order_relaxed), std::memory_order_release);
    seen_[0].store(row.get(), std::memory_order_release);
  }
  return row;
}

void Flow::Route(const Path& p) {
  auto c = c_.lock();
  if (!c) return;
  Time now = c->clock_.Wall();
  std::lock_guard lock(c->mu_);
  if (done_ || routed_) return;
  c->routeOn(*this, c->pathFor(p.Node), now);
}

void Flow::SetProcess(const flow::Process& p) {
  auto c = c_.lock();
  if (!c) return;
  Time now = c->clock_.Wall();
  std::lock_guard lock(c->mu_);
  if (done_ && now - closedAt_ > lateProcess) return;
  proc_ = p;
  appKey key = p.Path.empty() ? appKey{false, p.Name} : appKey{true, p.Path};
  // The new row first: making it may fold the old one into other.
  std::shared_ptr<appEntry> to = c->appFor(key, &p, now);
  std::shared_ptr<appEntry> from = app_->folded ? c->other_ : app_;
  if (from != to) {
    auto move = [](std::uint64_t& a, std::uint64_t& b, std::uint64_t n) {
      a -= std::min(a, n);
      b += n;
    };
    move(from->up, to->up, sweptUp_);
    move(from->down, to->down, sweptDown_);
    if (!done_ || closedTick_ == c->ticks_) {
      move(from->tickUp, to->tickUp, tickUp_);
      move(from->tickDown, to->tickDown, tickDown_);
      move(from->rateUp, to->rateUp, rateUp_);
      move(from->rateDown, to->rateDown, rateDown_);
    }
    if (routed_) {
      move(association_ ? from->associations : from->connections, association_ ? to->associations : to->connections,
           1);
      if (!done_) move(from->open, to->open, 1);
    }
    if (blocked_) move(from->blocked, to->blocked, 1);
    if (refused_) move(from->refused, to->refused, 1);
    if (!done_) {
      from->refs--;
      to->refs++;
    }
    app_ = to;
  }
  to->lastActive = now;
}

void Flow::Blocked() {
  auto c = c_.lock();
  if (!c) return;
  Time now = c->clock_.Wall();
  std::lock_guard lock(c->mu_);
  if (done_ || blocked_) return;
  blocked_ = true;
  app_->blocked++;
  app_->lastActive = now;
}

void Flow::Refused(std::string_view reason) { refuse(reason, false); }

void Flow::Failed(std::string_view reason) { refuse(reason, true); }

void Flow::refuse(std::string_view reason, bool failed) {
  auto c = c_.lock();
  if (!c) return;
  Time now = c->clock_.Wall();
  std::lock_guard lock(c->mu_);
  if (done_ || refused_) return;
  reason_ = wire::CutUTF8(reason, maxReason);
  refused_ = true;
  failed_ = failed;
  // It failed on the direct path it fell back to.
  if (failed && verdict_.Action == ActionNode) {
    verdict_.Action = ActionDirect;
    verdict_.Node.clear();
  }
  app_->refused++;
  app_->lastActive = now;
}

void Flow::Close() {
  auto c = c_.lock();
  if (!c) {
    closed_.store(true, std::memory_order_relaxed);
    return;
  }
  Time now = c->clock_.Wall();
  FlowPtr dropped;
  std::lock_guard lock(c->mu_);
  if (done_) return;
  dropped = c->end(*this, now);
}

}  // namespace vrx::stats
