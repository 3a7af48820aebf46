/*
 * Decides which node carries a new stream and waits out short outages before refusing it. use()
 * and setOff() change the state under mu_, and changes to the members, the off flag or the pick
 * are published as a fresh view that readers take without mu_. open() asks step() for a verdict,
 * tries the node it names, then returns a refusal or sleeps in pause() and asks again. run()
 * repeats the choice on a timer and on kicks, and lets idle nodes go. Methods ending in Locked
 * need mu_ held.
 */
#include "engine/internal/engine/selector.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/client/tunables.h"
#include "engine/internal/rt/quiet.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

// closeIdle() applies this on run()'s timer, so a node can stay open a little longer than this.
rt::Duration idleClose = 300s;

namespace {

constexpr std::string_view autoNode = "auto";

// Keeps the view a thread read last (selector::readerView_) alive.
thread_local std::shared_ptr<const void> heldView;

}  // namespace

selector::selector(logx::Logger& log, rt::Duration wait, rt::Clock& clock)
    : log_(log), clock_(clock), wait_(wait.count()), born_(clock.Now()), changed_(std::make_shared<rt::Latch>()) {
  // A first view goes out at once because currentID() and hold() dereference view_ without a null
  // check.
  byID_ = std::make_shared<const memberMap>();
  std::lock_guard lock(mu_);
  publishLocked();
}

// Lock order is mu_, then pubMu_; readers take pubMu_ alone. A published view is not edited again:
// every change builds a new one.
void selector::publishLocked() {
  auto v = std::make_shared<view>();
  v->off = off_;
  // The id map is shared between views until membership changes, so that
  // a new pick copies nothing.
  v->byID = byID_;
  v->chosen = chosen_;
  // The pick points into this view's own copy of the choice, so it lives exactly as long as the
  // view. It stays null while off, though chosen is still filled in.
  if (!v->off && v->chosen) v->pick = &*v->chosen;
  std::lock_guard lock(pubMu_);
  view_ = std::move(v);
  published_.store(view_.get(), std::memory_order_release);
  publishedPick_.store(view_->pick, std::memory_order_release);
}

// Wakes every waiter on the current latch, then installs a new one for later waiters. A verdict
// copies the latch under mu_, so a change made before its holder starts to wait still closes the
// latch it holds.
void selector::broadcastLocked() {
  changed_->Close();
  changed_ = std::make_shared<rt::Latch>();
}

int selector::index(const candidate* n) const {
  for (size_t i = 0; i < nodes_.size(); i++)
    if (nodes_[i].get() == n) return int(i);
  return -1;
}

std::string selector::idOf(const candidate* n) const {
  auto it = ids_.find(n);
  return it == ids_.end() ? std::string() : it->second;
}

// Replaces the membership: candidates, in order of preference, serve the automatic choice, while
// all can be reached by id. Departure and wake times carry over for nodes that remain, so a reload
// does not reset their holds or deadlines.
void selector::use(std::vector<member> candidates, std::vector<member> all) {
  std::lock_guard lock(mu_);
  ready_ = true;
  std::map<const candidate*, rt::TimePoint> leftOld;
  for (size_t i = 0; i < nodes_.size(); i++)
    if (left_[i] != rt::TimePoint{}) leftOld[nodes_[i].get()] = left_[i];
  nodes_.clear();
  left_.clear();
  for (auto& m : candidates) {
    auto it = leftOld.find(m.node.get());
    left_.push_back(it == leftOld.end() ? rt::TimePoint{} : it->second);
    nodes_.push_back(m.node);
  }
  all_ = std::move(all);
  ids_.clear();
  // Built as a new map because published views still share the old one. If an id occurs twice, the
  // later member wins.
  auto byID = std::make_shared<memberMap>();
  std::map<const candidate*, rt::TimePoint> woken;
  for (const auto& m : all_) {
    ids_[m.node.get()] = m.id;
    (*byID)[m.id] = m;
    if (auto it = woken_.find(m.node.get()); it != woken_.end()) woken[m.node.get()] = it->second;
  }
  byID_ = std::move(byID);
  woken_ = std::move(woken);
  // A current node that is no longer a candidate is dropped even if it is still in all; the next
  // choice starts afresh.
  if (current_ && index(current_.get()) < 0) {
    current_.reset();
    chosen_.reset();
  }
  publishLocked();
  broadcastLocked();
}

void selector::setOff(bool off) {
  std::lock_guard lock(mu_);
  off_ = off;
  publishLocked();
  broadcastLocked();
}

std::string selector::currentID() const {
  std::lock_guard lock(pubMu_);
  return view_->chosen ? view_->chosen->id : std::string();
}

// The raw pointer stays valid on this thread until its next hold(), which replaces what heldView
// keeps alive.
const selector::view* selector::hold() const {
  // The view let go is destroyed after the lock, with what it held.
  std::shared_ptr<const void> old;
  std::lock_guard lock(pubMu_);
  old = std::exchange(heldView, view_);
  readerView_ = view_.get();
  readerPick_ = view_->pick;
  readerNamed_ = nullptr;
  return readerView_;
}

// Gives null when off or when the id is unknown. The result points into the view's map, so the
// caller must keep that view alive.
const member* selector::namedMember(const view& v, const std::string& target) const {
  if (v.off) return nullptr;
  auto it = v.byID->find(target);
  if (it == v.byID->end()) return nullptr;
  readerNamed_ = &it->second;
  return readerNamed_;
}

// Turns a raw node pointer back into an owning one. The view is copied out first, so the scan runs
// without pubMu_; a node the view no longer lists gives null.
candidatePtr selector::holderOf(const candidate* n) const {
  std::shared_ptr<const view> v;
  {
    std::lock_guard lock(pubMu_);
    v = view_;
  }
  if (!v || !n) return nullptr;
  if (v->chosen && v->chosen->node.get() == n) return v->chosen->node;
  if (v->byID)
    for (const auto& [_, m] : *v->byID)
      if (m.node.get() == n) return m.node;
  return nullptr;
}

candidatePtr selector::selectLocked(const candidatePtr& n) {
  if (n != current_) {
    current_ = n;
    chosen_ = member{idOf(n.get()), n};
    // Being chosen again clears the departure time, so the node no longer counts as one left for
    // lack of egress.
    if (int i = index(n.get()); i >= 0) left_[size_t(i)] = rt::TimePoint{};
    publishLocked();
    log_.Info("node selected", "node", chosen_->id);
  }
  return n;
}

void selector::wakeCandidatesLocked() {
  for (const auto& n : nodes_) n->SetWanted(true);
}

// Takes the first usable node in candidate order. One that was left for lack of egress is held
// back until egressHold after the later of its departure and its last egress failure: left at 0 s
// and last down at 40 s, it waits until 40 s plus egressHold. If only held-back nodes qualify, the
// first of them is used.
candidatePtr selector::healthiestLocked(rt::TimePoint now, const candidate* except) {
  candidatePtr fallback;
  for (size_t i = 0; i < nodes_.size(); i++) {
    const auto& n = nodes_[i];
    if (n.get() == except || n->Rejected()) continue;
    if (!n->Health().first) continue;
    auto [down, lastDown] = n->Egress();
    if (down) continue;
    if (left_[i] != rt::TimePoint{}) {
      if (now < std::max(left_[i], lastDown) + egressHold) {
        if (!fallback) fallback = n;
        continue;
      }
    }
    return n;
  }
  return fallback;
}

// Sticks with the current node while it works, even if an earlier candidate has recovered, so
// streams do not hop between nodes.
candidatePtr selector::chooseLocked(rt::TimePoint now) {
  if (current_ && !current_->Rejected()) {
    auto [healthy, downSince] = current_->Health();
    if (healthy) {
      if (!current_->Egress().first) return current_;
      auto other = healthiestLocked(now, current_.get());
      // With nowhere better to go, a connected node without egress is kept while the others are
      // woken.
      if (!other) {
        wakeCandidatesLocked();
        return current_;
      }
      // Must come before selectLocked(), which replaces current_; the stamp starts the hold that
      // prevents switching straight back.
      if (int i = index(current_.get()); i >= 0) left_[size_t(i)] = now;
      log_.Warn("the selected node reports no egress; new streams go to another node", "node",
                idOf(current_.get()));
      return selectLocked(other);
    }
    // A brief loss does not cause a switch: until switchAfter has passed the current node is kept,
    // and the others are woken so that one may be ready by then.
    if (now - downSince < switchAfter) {
      wakeCandidatesLocked();
      return current_;
    }
  }
  if (auto n = healthiestLocked(now, nullptr)) return selectLocked(n);
  // Any healthy node still left here reports no egress; it is taken in preference to none.
  for (const auto& n : nodes_)
    if (!n->Rejected() && n->Health().first) return selectLocked(n);
  // current_ is left in place, so it can be resumed if it recovers first.
  wakeCandidatesLocked();
  return nullptr;
}

// The boundary counts as outlived: with a wait of 30 s, an outage since 100 s is over the limit
// from 130 s on.
bool selector::outlived(rt::TimePoint since) const { return since + waitTime() <= clock_.Now(); }

verdict selector::selectedLocked(rt::TimePoint now) {
  auto c = chooseLocked(now);
  verdict v;
  if (nodes_.empty()) {
    v.down = refusal{ErrNoNode, {}, {}};
    v.final = true;
    return v;
  }
  std::string id = c ? idOf(c.get()) : std::string();
  rt::TimePoint since{};
  bool healthy = false, paused = true;
  for (const auto& n : nodes_) {
    auto [h, downSince] = n->Health();
    // The wait runs from the latest loss among the candidates, so one long-dead node does not use
    // up the time of another that has just dropped.
    since = std::max(since, downSince);
    bool rejected = n->Rejected();
    if (!rejected && h) healthy = true;
    if (!rejected) paused = false;
  }
  v.node = c;
  v.id = id;
  v.changed = changed_;
  std::string named = id.empty() ? std::string(autoNode) : id;
  if (paused) {
    v.down = refusal{ErrNodePaused, named, {}};
    v.final = true;
    v.rejected = current_ ? current_ : nodes_.front();
    return v;
  }
  v.down = refusal{ErrOutage, named, since};
  // With a healthy node about, the flow retries after a pause and the verdict is not final,
  // however old the last outage is.
  v.hold = healthy;
  if (!healthy) v.final = outlived(since);
  return v;
}

verdict selector::namedLocked(rt::TimePoint now, const std::string& id, const candidatePtr& n) {
  (void)now;
  verdict v;
  v.id = id;
  if (n->Rejected()) {
    v.down = refusal{ErrNodePaused, id, {}};
    v.final = true;
    v.rejected = n;
    return v;
  }
  auto [healthy, downSince] = n->Health();
  rt::TimePoint since = downSince;
  // A node asleep for ten minutes has an old downSince; counting from the wake instead gives its
  // dial the full wait.
  if (auto it = woken_.find(n.get()); it != woken_.end()) since = std::max(since, it->second);
  v.node = n;
  v.down = refusal{ErrOutage, id, since};
  v.changed = changed_;
  // A healthy node whose open failed in a race with its session's loss is
  // tried again after a pause, as the automatic choice is; refusing it at
  // once would fail a flow the node can still carry.
  v.hold = healthy;
  if (!healthy) v.final = outlived(since);
  return v;
}

void selector::wakeLocked(rt::TimePoint now, const candidatePtr& n) {
  bool was = n->Wanted();
  n->SetWanted(true);
  // Only the change to wanted is stamped. Otherwise each retry from step() would push the deadline
  // forward and the wait would never end.
  if (!was) {
    woken_[n.get()] = now;
    log_.Info("dialing a node for a flow", "node", idOf(n.get()));
  }
}

verdict selector::step(const std::string& target) {
  std::lock_guard lock(mu_);
  auto now = clock_.Now();
  // Before the first use() an unknown id proves nothing, so flows wait, counted from construction.
  if (!ready_) {
    verdict v;
    v.down = refusal{ErrOutage, target, born_};
    v.final = outlived(born_);
    v.changed = changed_;
    return v;
  }
  if (off_) {
    verdict v;
    v.down = refusal{ErrTunnelOff, {}, {}};
    v.final = true;
    return v;
  }
  if (target.empty()) return selectedLocked(now);
  if (auto it = byID_->find(target); it != byID_->end()) {
    auto n = it->second.node;
    // Comes before namedLocked(), which reads the wake time set here.
    wakeLocked(now, n);
    return namedLocked(now, target, n);
  }
  verdict v;
  v.down = refusal{ErrNodeDisabled, target, {}};
  v.final = true;
  return v;
}

asio::awaitable<Error> selector::pause(Context ctx, rt::Duration d, std::shared_ptr<rt::Latch> changed,
                                       refusal down) {
  // Without a latch to watch, a fresh one that nobody closes leaves only the timer and the context
  // to end the wait.
  if (!changed) changed = std::make_shared<rt::Latch>();
  auto r = co_await (rt::QuietSleep(clock_, d) || changed->Wait(rt::Quiet) || ctx.Done(rt::Quiet));
  // Index 2 is the context branch. A cancelled flow gets the refusal it was waiting on; an empty
  // error means ask step() again.
  if (r.index() == 2 || ctx.IsDone()) co_return errs::Make(std::move(down));
  co_return Error();
}

asio::awaitable<Error> selector::await(Context ctx, refusal down, std::shared_ptr<rt::Latch> changed) {
  auto left = down.since + waitTime() - clock_.Now();
  if (left <= rt::Duration::zero()) co_return errs::Make(std::move(down));
  // Sleeps at most 1 s at a time, and less near the deadline: with 0.4 s left it sleeps 0.4 s.
  co_return co_await pause(std::move(ctx), std::min<rt::Duration>(left, 1s), std::move(changed), std::move(down));
}

asio::awaitable<Result<selector::opened>> selector::open(Context ctx, std::string target, wire::Addr dst,
                                                         flow::Meta meta) {
  // Each round takes a new verdict, since the node, the latch and the deadline may all have
  // changed during the sleep.
  for (;;) {
    auto v = step(target);
    if (v.node) {
      auto st = v.node->TryOpen(dst, false, &meta);
      if (st) co_return opened{std::move(*st), v.id};
      // Only the very value means no session: a revocation wraps it but
      // ends the wait.
      if (st.error() != client::ErrUnavailable) co_return st.error();
    }
    // A node that refused this device says so in its own error, which is
    // not a refusal of the selector: the fail-open fallback never sends
    // such a flow direct.
    if (v.rejected) {
      auto st = v.rejected->TryOpen(dst, false, &meta);
      if (!st && st.error() != client::ErrUnavailable) co_return st.error();
    }
    if (v.final) co_return errs::Make(std::move(v.down));
    Error err;
    if (v.hold)
      err = co_await pause(ctx, 1s, v.changed, std::move(v.down));
    else
      err = co_await await(ctx, std::move(v.down), v.changed);
    if (err) co_return err;
  }
}

void selector::reselect(bool broadcast) {
  std::lock_guard lock(mu_);
  chooseLocked(clock_.Now());
  if (broadcast) broadcastLocked();
}

void selector::closeIdle() {
  std::lock_guard lock(mu_);
  for (const auto& m : all_) {
    // The current node is spared however idle. With none chosen, all candidates are spared, as any
    // of them may be the next pick.
    if (m.node == current_) continue;
    if (!current_ && index(m.node.get()) >= 0) continue;
    if (m.node->Wanted() && m.node->Idle() >= idleClose) {
      m.node->SetWanted(false);
      log_.Info("node closed after staying idle", "node", m.id);
    }
  }
}

asio::awaitable<void> selector::run(Context ctx) {
  auto next = clock_.Now() + recheck;
  for (;;) {
    auto left = next - clock_.Now();
    auto r = co_await (ctx.Done(rt::Quiet) || kicks_.Ready(rt::Quiet) || rt::QuietSleep(clock_, left));
    if (ctx.IsDone()) co_return;
    if (r.index() == 1) {
      // A kick leaves next alone, so the periodic check keeps its schedule.
      kicks_.TryTake();
      reselect(true);
      continue;
    }
    if (clock_.Now() >= next) {
      next += recheck;
      // After a long stall the missed ticks are skipped rather than run in a burst.
      if (next <= clock_.Now()) next = clock_.Now() + recheck;
      reselect(false);
      closeIdle();
    }
  }
}

}  // namespace vrx::engine
