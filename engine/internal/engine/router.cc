/*
 * Carries UDP associations: each takes datagrams from an inbound, decides them by the rules or by
 * a fixed decision, and sends them through a node, directly or not at all. On the way out, Send
 * may queue the first datagrams until the owning process is known; send then decides and viaNode
 * picks the node. On the way back, receive finds the association by its flow id and deliver hands
 * the data to the replier. An association is in the router's map from add until Close. Its sendMu_
 * guards the routes, firstMu_ the queue and replyMu_ the replier, so replies do not wait for
 * sends.
 */
#include "engine/internal/engine/router.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/client/node.h"
#include "engine/internal/engine/owner.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/session/errors.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Used when the dispatcher has no rules, so that send decides by the same code either way. It is
// static because send keeps a reference to it.
const policy::Set& routerAbsentRules() {
  static const policy::Set absent;
  return absent;
}

}  // namespace

// --- the router ---

router::router(routerOptions o)
    : o_(std::move(o)),
      log_(o_.Log ? *o_.Log : logx::Discard()),
      clock_(o_.Clock ? *o_.Clock : rt::RealClock()),
      d_(*o_.Dispatcher) {
  // Derived from the background context, not from a caller's, so the router's own cancel_ is what
  // ends the tasks that attach processes.
  std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
  if (!o_.InterfaceFor) o_.InterfaceFor = outbound::InterfaceFor;
  if (!o_.Listen) o_.Listen = outbound::ListenUDPOn;
}

router::~router() {
  std::vector<associationPtr> live;
  {
    std::unique_lock l(mu_);
    closed_ = true;
    // Copied out and closed only after mu_ is released: Close calls remove, which takes mu_ itself
    // and would deadlock. With closed_ set under the same lock, add admits nothing that this list
    // could miss.
    for (auto& [_, a] : assocs_) live.push_back(a);
  }
  for (auto& a : live) a->Close();
  cancel_();
  group_.WaitBlocking();
}

inbound::AssociateFunc router::func() {
  return [this](Context ctx, flow::Meta meta, inbound::LookupPtr tcp, inbound::ReplierPtr reply) {
    return associate(std::move(ctx), std::move(meta), std::move(tcp), std::move(reply));
  };
}

asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> router::associate(Context ctx, flow::Meta meta,
                                                                           inbound::LookupPtr tcp,
                                                                           inbound::ReplierPtr reply) {
  // The association works on its caller's executor; associateOwn uses the configured one instead.
  auto ex = co_await asio::this_coro::executor;
  inbound::LookupPtr udp = o_.StartUDP ? o_.StartUDP(meta) : nullptr;
  auto a = std::make_shared<association>(*this, std::move(ctx), ex, std::move(meta), std::move(reply), std::move(udp),
                                         std::move(tcp), std::nullopt);
  auto added = add(a);
  if (!added) co_return std::pair<inbound::DatagramsPtr, Error>{nullptr, added.error()};
  co_return std::pair<inbound::DatagramsPtr, Error>{std::move(*added), Error()};
}

Result<senderPtr> router::associateOwn(Context ctx, flow::Meta meta, inbound::ReplierPtr reply,
                                       std::optional<policy::Decision> fixed) {
  auto a = std::make_shared<association>(*this, std::move(ctx), o_.Executor, std::move(meta), std::move(reply),
                                         nullptr, nullptr, std::move(fixed));
  // The process is the engine's own: nothing to wait for.
  a->asked_ = a->known_ = true;
  auto added = add(a);
  if (!added) return added.error();
  // settle normally reports the process, but it returns at once when known_ is set, so the record
  // is told here.
  if (a->flow_) a->flow_->SetProcess(a->base_.Process);
  return senderPtr(std::move(*added));
}

Result<associationPtr> router::add(associationPtr a) {
  std::unique_lock l(mu_);
  if (closed_) return ErrAssociations;
  // Captured and DNS associations have counters of their own, and the rest is what remains of the
  // map: of 10 entries with 4 captured and 2 DNS, 4 count as other. One kind at its limit thus
  // leaves the room of the others alone. remove must mirror these counts.
  switch (a->base_.Inbound) {
    case flow::TUN:
      if (captured_ >= maxCaptured) return ErrAssociations;
      captured_++;
      break;
    case flow::DNS:
      if (own_ >= maxDNSAssociations) return ErrAssociations;
      own_++;
      break;
    default:
      if (assocs_.size() - captured_ - own_ >= maxOtherAssociations) return ErrAssociations;
  }
  // fetch_add returns the old value, so the id is the counter's new one: at 10, the flow gets 12
  // and the counter holds 12. Steps of two keep the parity of the ids.
  a->id_ = ids_.fetch_add(2, std::memory_order_relaxed) + 2;
  if (auto* c = d_.stats_.get()) a->flow_ = c->Begin(true, a->base_.Inbound);
  assocs_.emplace(a->id_, a);
  return a;
}

void router::remove(const association& a) {
  std::unique_lock l(mu_);
  auto it = assocs_.find(a.id_);
  // The address is compared as well as the id, so an association that add refused, or one already
  // removed, leaves the map and the counters untouched.
  if (it == assocs_.end() || it->second.get() != &a) return;
  if (a.base_.Inbound == flow::TUN) captured_--;
  if (a.base_.Inbound == flow::DNS) own_--;
  assocs_.erase(it);
}

size_t router::open() const {
  std::shared_lock l(mu_);
  return assocs_.size();
}

associationPtr router::find(uint64_t id) const {
  std::shared_lock l(mu_);
  auto it = assocs_.find(id);
  return it == assocs_.end() ? nullptr : it->second;
}

void router::useNames(std::shared_ptr<nameResolver> names) {
  std::lock_guard l(nmu_);
  names_ = std::move(names);
}

std::shared_ptr<nameResolver> router::names() const {
  std::lock_guard l(nmu_);
  return names_;
}

void router::receive(candidate& closer, const std::string& nodeID, uint64_t flow, const wire::RawAddr& src,
                     std::span<const uint8_t> data) {
  // The lock covers just the lookup. The shared pointer keeps the association alive while deliver
  // runs without it, even if Close removes it meanwhile.
  associationPtr a;
  {
    std::shared_lock l(mu_);
    auto it = assocs_.find(flow);
    if (it != assocs_.end()) a = it->second;
  }
  if (!a) {
    orphan(closer, flow);
    return;
  }
  a->deliver(src, data, nodeID);
}

void router::orphan(candidate& closer, uint64_t flow) {
  // A node that keeps sending for a flow the engine forgot hears of it at
  // most once a second per slot.
  if (answered_.due(flow, clock_.Now())) closer.CloseFlow(flow);
}

void router::flowClosed(uint64_t flow) {
  // A close from the node is only counted: the association stays registered and may send again.
  if (auto a = find(flow)) a->n_.flowCloses.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> router::close() {
  std::vector<associationPtr> live;
  {
    std::unique_lock l(mu_);
    // Set under mu_ together with the copy, so no association can slip in between and stay open.
    closed_ = true;
    for (auto& [_, a] : assocs_) live.push_back(a);
  }
  for (auto& a : live) a->Close();
  live.clear();
  cancel_();
  co_await group_.Wait();
}

// --- one association ---

association::association(router& r, Context ctx, asio::any_io_executor ex, flow::Meta meta,
                         inbound::ReplierPtr reply, inbound::LookupPtr udp, inbound::LookupPtr tcp,
                         std::optional<policy::Decision> fixed)
    : r_(r),
      ex_(std::move(ex)),
      base_(std::move(meta)),
      reply_(std::move(reply)),
      udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      fixed_(std::move(fixed)) {
  std::tie(ctx_, cancel_) = rt::WithCancel(ctx);
}

association::~association() {
  for (auto& s : all_) s->conn->Close();
  // Datagrams still queued hold budget, which must be returned even if neither drainFirst nor
  // Close got to them.
  for (auto& w : first_) releaseFirst(w);
}

void association::releaseFirst(waiting& w) {
  // The capacity is released, not the payload's length, because holdFirst reserved the capacity; a
  // mismatch would make the budget drift. It has to be read before the buffer is moved away.
  r_.o_.Budget->Release(static_cast<int64_t>(w.buf.capacity()));
  bufpool::Put(std::move(w.buf));
}

associationStats association::stats() const {
  // The counters are read one by one, so under traffic they may stem from slightly different
  // moments.
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {get(n_.up),        get(n_.upBytes),   get(n_.down),      get(n_.downBytes),
          get(n_.direct),    get(n_.blocked),   get(n_.transient), get(n_.refused),
          get(n_.oversize),  get(n_.failed),    get(n_.loop),      get(n_.unresolved),
          get(n_.noBudget),  get(n_.truncated), get(n_.replyFailed), get(n_.flowCloses)};
}

void association::Send(const wire::Addr& dst, std::span<const uint8_t> payload) {
  if (closed_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard l(firstMu_);
    // While the first datagram waits, later ones queue behind it and keep their order instead of
    // overtaking it.
    if (firstWaiting_) {
      holdFirst(dst, payload);
      return;
    }
  }
  if (!asked_ && !known_) {
    bool needs = false;
    if (r_.d_.rules_) needs = r_.d_.rules_->Load()->NeedsProcess();
    // Only the first datagram may wait, and only for rules that decide by
    // application: it waits in a queue while a task waits for the process.
    auto u = ownerNow(udp_);
    // Only a process already named by udp_ skips the wait. A udp_ that landed without a name still
    // goes through the task, which asks tcp_ next if there is one.
    if (needs && (udp_ || tcp_) && !(u.landed && u.process.Known())) {
      asked_ = true;
      {
        std::lock_guard l(firstMu_);
        firstWaiting_ = true;
        holdFirst(dst, payload);
      }
      // Keeps the association alive until its queue is drained, even if its owner lets go of it.
      auto self = shared_from_this();
      auto task = [self]() -> asio::awaitable<void> {
        co_await self->identifyWaiting();
        self->drainFirst();
      };
      r_.group_.Go("udp association process", ex_, task);
      return;
    }
  }
  send(dst, payload);
}

void association::holdFirst(const wire::Addr& dst, std::span<const uint8_t> payload) {
  // A full queue drops the newest datagram, not the oldest.
  if (first_.size() >= heldFirst) {
    n_.unresolved.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto& budget = *r_.o_.Budget;
  auto buf = bufpool::Get(payload.size());
  // The second argument is a quarter of the whole budget, 16 MiB of 64 MiB. A refusal drops the
  // datagram and hands the buffer back.
  if (!budget.TryReserveKeeping(static_cast<int64_t>(buf.capacity()), budget.Limit() / 4)) {
    bufpool::Put(std::move(buf));
    n_.noBudget.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // An empty datagram is valid and is queued with length 0; its data pointer may be null, which
  // memcpy must not be given.
  if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
  first_.push_back(waiting{dst, std::move(buf), payload.size()});
}

asio::awaitable<void> association::identifyWaiting() {
  // The returned process is ignored: settle reads the lookups again under sendMu_. Passing true
  // makes it attach the process in the background when the time ran out.
  co_await awaitOwner(ctx_, r_.clock_, lookupWait, udp_, tcp_);
  std::lock_guard l(sendMu_);
  settle(true);
}

void association::drainFirst() {
  for (;;) {
    waiting w;
    {
      std::lock_guard l(firstMu_);
      if (first_.empty()) {
        // Cleared under the lock that found the queue empty: a concurrent Send either queued
        // before and is drained, or sees the flag down and sends directly.
        firstWaiting_ = false;
        return;
      }
      w = std::move(first_.front());
      first_.pop_front();
    }
    // Sent without firstMu_, so that Send can go on queueing meanwhile.
    send(w.dst, std::span<const uint8_t>(w.buf.data(), w.n));
    releaseFirst(w);
  }
}

void association::identify() {
  if (known_) return;
  // True only for an association that did not go through the queue and has not been here before.
  // Just that call may start the background attach; later ones merely look whether the lookups
  // have landed.
  bool first = !asked_;
  asked_ = true;
  settle(first);
}

// The caller holds sendMu_, which guards base_.Process and known_ here.
void association::settle(bool first) {
  if (known_) return;
  auto got = ownerNow(udp_);
  // A null tcp_ counts as landed without a process, so a nameless udp_ alone settles as known with
  // an empty process. With tcp_ still out, landed turns false and the question stays open.
  if (got.landed && !got.process.Known()) got = ownerNow(tcp_);
  if (got.landed) {
    base_.Process = got.process;
    known_ = true;
    if (flow_) flow_->SetProcess(got.process);
  } else if (first) {
    r_.attach(flow_, udp_, tcp_, ex_);
  }
}

bool association::send(const wire::Addr& dst, std::span<const uint8_t> payload) {
  std::lock_guard l(sendMu_);
  if (closed_.load(std::memory_order_acquire)) return false;
  policy::Holder::Lease rules;
  if (r_.d_.rules_) rules = r_.d_.rules_->Load();
  const policy::Set& set = rules ? *rules : routerAbsentRules();
  identify();
  bool isName = !dst.IP.IsValid();
  if (!told_) {
    told_ = true;
    if (flow_) {
      stats::Dest d;
      d.Host = dst.Domain;
      if (!isName) d.IP = dst.IP.Unmap();
      d.Port = dst.Port;
      flow_->SetDest(d);
    }
  }
  flow::Meta meta = base_;
  wire::Addr pass;
  pass.Port = dst.Port;
  // A name is passed on in lower case and without an address. For an address, dst.Domain serves
  // the rules alone: pass leaves it out, so the node or the direct path gets the address.
  if (isName) {
    pass.Domain.assign(names_.lowered(dst.Domain));
    meta.Dest = pass;
    meta.Domain = pass.Domain;
  } else {
    pass.IP = dst.IP;
    meta.Dest = pass;
    meta.Domain = dst.Domain;
  }
  policy::Decision d;
  // A fixed decision bypasses the rules and the name lookup altogether.
  if (fixed_) {
    d = *fixed_;
  } else {
    if (auto names = r_.names(); names && set.NeedsAddress(meta)) meta.Addr = names->Classified(meta.Domain);
    d = set.DecideByApp(meta).first;
  }
  // Gives the rules back before anything is sent. set may refer into them and must not be used
  // below this line.
  rules = {};
  // Only the first decision is recorded for the flow. Each datagram is still decided afresh, so
  // changed rules take effect on an open association.
  if (!decided_) {
    decided_ = true;
    if (flow_) decideOn(flow_, d);
  }
  switch (d.Action) {
    case policy::Action::Direct:
      return sendDirect(pass, payload);
    case policy::Action::Block:
      n_.blocked.fetch_add(1, std::memory_order_relaxed);
      return false;
    default:
      // The node name auto becomes the empty target and so shares one route entry with decisions
      // that name no node.
      return viaNode(d.Node == "auto" ? std::string() : d.Node, pass, payload);
  }
}

// Hands out an index rather than a reference, because adding a target can move the whole vector.
size_t association::routeIndex(const std::string& target) {
  for (size_t i = 0; i < routes_.size(); i++)
    if (routes_[i].target == target) return i;
  routes_.push_back(route{target});
  return routes_.size() - 1;
}

bool association::viaNode(const std::string& target, const wire::Addr& dst, std::span<const uint8_t> payload) {
  auto& sel = r_.d_.sel_;
  const member* m = sel.fastMember(target);
  candidate* fast = m ? m->node.get() : nullptr;
  if (fast) {
    std::string id = m->id;
    auto t = tryNode(target, id, fast, nullptr, dst, payload);
    if (t.done) return t.sent;
  }
  // Failing open does not extend to a fixed decision: when its node is finally out of reach, its
  // datagrams are refused rather than sent directly.
  bool fallback = r_.d_.failOpen_.load(std::memory_order_relaxed) && !fixed_;
  size_t i = routeIndex(target);
  auto now = r_.clock_.Now();
  // Asks the selector again only once the stored verdict is verdictMemo old. Until then a final
  // verdict from time t answers every datagram the fast member did not take. A datagram that goes
  // out through v.node returns before the memo is written, so the memo reflects failures only.
  if (!routes_[i].stepped || now - routes_[i].at >= verdictMemo) {
    auto v = sel.step(target);
    if (v.node && v.node.get() != fast) {
      auto t = tryNode(target, v.id, v.node.get(), v.node, dst, payload);
      if (t.done) return t.sent;
    }
    auto& r = routes_[routeIndex(target)];
    r.final = v.final;
    r.down = v.down;
    r.at = now;
    r.stepped = true;
    if (v.final && fallback) r_.d_.noteFallback(v.down);
    i = routeIndex(target);
  }
  if (routes_[i].final) {
    if (fallback) return sendDirect(dst, payload);
    n_.refused.fetch_add(1, std::memory_order_relaxed);
  } else {
    n_.transient.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

association::tried association::tryNode(const std::string& target, const std::string& id, candidate* node,
                                        candidatePtr owner, const wire::Addr& dst,
                                        std::span<const uint8_t> payload) {
  auto r = node->TrySendDatagram(id_, dst, payload);
  if (r) {
    n_.up.fetch_add(1, std::memory_order_relaxed);
    n_.upBytes.fetch_add(payload.size(), std::memory_order_relaxed);
    if (flow_) flow_->AddOn(stats::Path{id}, static_cast<int64_t>(payload.size()), 0);
    used(target, node, std::move(owner));
    return {true, true};
  }
  // An unavailable node is not counted as a failure of the datagram: done stays false and viaNode
  // looks further.
  if (r.error() == client::ErrUnavailable) return {false, false};
  if (errs::Is(r.error(), session::ErrDatagram)) {
    n_.oversize.fetch_add(1, std::memory_order_relaxed);
  } else {
    n_.failed.fetch_add(1, std::memory_order_relaxed);
  }
  return {false, true};
}

void association::used(const std::string& target, candidate* node, candidatePtr owner) {
  auto& r = routes_[routeIndex(target)];
  if (r.node.get() == node) return;
  // The fast path passes no owner, so the shared pointer is fetched only when the route changes
  // its node, not for each datagram.
  if (!owner) owner = r_.d_.sel_.holderOf(node);
  // A node the selector no longer lists cannot be held; the next datagram
  // looks again.
  if (!owner) return;
  auto old = std::exchange(r.node, std::move(owner));
  if (!old) return;
  // With targets A and B both on one node, A moving elsewhere must not close the flow there, since
  // B still uses it.
  for (const auto& o : routes_)
    if (o.node == old) return;
  // No target of this association goes to that node any more: it may
  // forget the flow.
  old->CloseFlow(id_);
}

// Gives the datagram loop when all routes that hold a node share the same one. With no node yet,
// or with two different ones, the executor is empty.
asio::any_io_executor association::Loop() {
  std::lock_guard l(sendMu_);
  candidate* only = nullptr;
  for (const auto& r : routes_) {
    if (!r.node || r.node.get() == only) continue;
    if (only) return {};
    only = r.node.get();
  }
  return only ? only->DatagramLoop() : asio::any_io_executor();
}

void association::deliver(const wire::RawAddr& src, std::span<const uint8_t> data, const std::string& path) {
  nameBuf buf;
  auto from = spelledSource(src, names_, buf);
  bool taken = false;
  {
    // Shared, so that replies do not hold each other up. Close takes it exclusively to drop reply_
    // and so waits for a Reply under way.
    std::shared_lock l(replyMu_);
    if (reply_) taken = reply_->Reply(from, data);
  }
  if (!taken) {
    n_.replyFailed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  n_.down.fetch_add(1, std::memory_order_relaxed);
  n_.downBytes.fetch_add(data.size(), std::memory_order_relaxed);
  if (flow_) flow_->AddOn(stats::Path{path}, 0, static_cast<int64_t>(data.size()));
}

void association::Close() {
  // The exchange lets one caller through; the rest return at once, so the clean-up and the log
  // line happen once.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  r_.remove(*this);
  cancel_();
  closeDirect();
  std::vector<waiting> first;
  {
    std::lock_guard l(firstMu_);
    for (auto& w : first_) first.push_back(std::move(w));
    first_.clear();
  }
  for (auto& w : first) releaseFirst(w);
  std::string app;
  {
    // Waits for a send under way; any later one sees closed_ and adds no route, so no node is
    // missed. told keeps a node shared by several targets from being closed twice.
    std::lock_guard l(sendMu_);
    std::vector<candidate*> told;
    for (const auto& r : routes_) {
      if (!r.node || std::find(told.begin(), told.end(), r.node.get()) != told.end()) continue;
      told.push_back(r.node.get());
      r.node->CloseFlow(id_);
    }
    routes_.clear();
    app = base_.Process.Name;
  }
  {
    // The replier may hold its owner (the capture) alive.
    std::unique_lock l(replyMu_);
    reply_.reset();
  }
  if (flow_) flow_->Close();
  auto s = stats();
  auto src = base_.Source.IP.String() + ":" + std::to_string(base_.Source.Port);
  r_.log_.Debug("udp association ended", "flow", id_, "app", app, "source", src, "sent", s.up, "sentBytes",
                s.upBytes, "received", s.down, "receivedBytes", s.downBytes, "direct", s.direct, "blocked", s.blocked,
                "transient", s.transient, "refused", s.refused, "oversize", s.oversize, "failed", s.failed, "loop",
                s.loop, "unresolved", s.unresolved, "noBudget", s.noBudget, "truncated", s.truncated, "replyFailed",
                s.replyFailed, "flowCloses", s.flowCloses);
}

// --- waiting for the process in the background ---

void router::attach(stats::FlowPtr rec, inbound::LookupPtr udp, inbound::LookupPtr tcp, asio::any_io_executor ex) {
  // Without a record there is nobody to tell, so no task starts. The task holds the record and not
  // the association, and runs under the router's context, so a process that lands after the
  // association closed can still be recorded.
  if (!rec) return;
  auto set = [rec](const flow::Process& p) { rec->SetProcess(p); };
  attachOwner(group_, "udp association attach", std::move(ex), ctx_, clock_, attachWait, std::move(udp), std::move(tcp),
              std::move(set));
}

}  // namespace vrx::engine
