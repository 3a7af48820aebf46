// What the engine pushes into a node connection: network events, carrier
// settings and the watchdog's probe. The entry points only record and wake
// the loop; the loop reacts at the start of its next round.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/client/node.h"

namespace vrx::client {

using namespace boost::asio::experimental::awaitable_operators;

bool Node::killed(const session::CarrierInfo& c) {
  if (auto t = std::dynamic_pointer_cast<trackedConn>(c.Carrier)) return t->killed;
  if (auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier)) return u->killed;
  return false;
}

bool Node::boundToLocked(const infoList& list, const ipaddr& a) {
  bool any = false;
  for (const auto& c : list) {
    if (auto t = std::dynamic_pointer_cast<trackedConn>(c.Carrier)) {
      if (t->killed || t->local() != a) continue;
      t->killed = true;
      any = true;
    } else if (auto u = std::dynamic_pointer_cast<trackedUDP>(c.Carrier)) {
      // A carrier that hopped is bound where its newest socket is.
      if (u->killed || u->sockets()->current() != a) continue;
      u->killed = true;
      u->planned = true;
      any = true;
    }
  }
  return any;
}

void Node::AddressRemoved(const ipaddr& addr) {
  const ipaddr a = plainAddress(addr);
  {
    std::lock_guard lock(mu_);
    if (sess_ && boundToLocked(sess_->CarrierInfo(), a)) events_.doomed = true;
    events_.addRemoved(a);
  }
  kick_.Notify();
}

void Node::RouteChanged() {
  {
    std::lock_guard lock(mu_);
    events_.route = true;
  }
  kick_.Notify();
}

void Node::Resumed() {
  {
    std::lock_guard lock(mu_);
    events_.resume = true;
  }
  kick_.Notify();
}

void Node::SetOnline(bool online) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = offline_;
    offline_ = !online;
    if (was && online) resetBackoffLocked();
    if (!online) mode_->offlineLocked(now());
  }
  if (was == !online) return;
  log_.Info(online ? "the network is back; dialing" : "no network; dialing paused");
  kick_.Notify();
}

void Node::SetTunables(const Tunables& t) {
  {
    std::lock_guard lock(mu_);
    tunables_ = t;
  }
  kick_.Notify();
}

void Node::applyTunables(rt::TimePoint t) {
  std::lock_guard lock(mu_);
  if (!tunables_) return;
  Tunables next = effective(*std::exchange(tunables_, std::nullopt));
  Tunables cur{opts_.Carriers, opts_.UDPCarriers, opts_.Mode, opts_.MaxAge, opts_.ByteBudget};
  if (next == cur) return;
  const bool wasAuto = autoMode(cur.Mode), isAuto = autoMode(next.Mode);
  if (wasAuto && !isAuto) mode_->leaveAutoLocked(t);
  opts_.Carriers = next.Carriers;
  opts_.UDPCarriers = next.UDPCarriers;
  opts_.Mode = next.Mode;
  opts_.MaxAge = next.MaxAge;
  opts_.ByteBudget = next.ByteBudget;
  if (!wasAuto && isAuto) mode_->redecideLocked();
  if (next.MaxAge != cur.MaxAge && sess_) {
    for (auto& c : tcpLive_) c->maxAge = jitter(next.MaxAge);
    for (auto& c : udpLive_) c->maxAge = jitter(next.MaxAge);
  }
  log_.Info("carrier settings changed", "target", next.Carriers, "udp", next.UDPCarriers, "mode", next.Mode, "maxAge",
            next.MaxAge, "byteBudget", next.ByteBudget);
}

Node::reaction Node::takeEvents() {
  std::unique_lock lock(mu_);
  osEvents ev = std::exchange(events_, osEvents{});
  reaction r;
  r.sess = sess_;
  if (ev.route || ev.resume) renew_ = true;
  r.removed.assign(ev.removed.begin(), ev.removed.begin() + ev.nremoved);
  r.unlisted = ev.unlisted;
  r.route = ev.route;
  r.resume = ev.resume;
  if (ev.doomed && sess_) {
    for (const auto& c : sess_->CarrierInfo())
      if (killed(c)) r.kill.push_back(c.Carrier);
  }
  lock.unlock();
  // The refresh later in this round asks for the network identity again.
  if (r.route || r.resume) mode_->NetworkChanged();
  return r;
}

void Node::react(reaction r) {
  // As Go prints a list of addresses.
  std::string addrs = "[";
  for (const auto& a : r.removed) addrs += (addrs.size() > 1 ? " " : "") + a.to_string();
  addrs += "]";
  if (r.unlisted > 0) {
    log_.Info("local addresses were removed; closing the carriers bound to them", "addresses", addrs, "unlisted",
              r.unlisted, "carriers", r.kill.size());
  } else if (!r.kill.empty()) {
    log_.Info("a local address was removed; closing the carriers bound to it", "addresses", addrs, "carriers",
              r.kill.size());
  }
  for (auto& c : r.kill) (void)c->Close();
  if (r.route) {
    log_.Info("the default route changed; dialing new carriers");
    ForgetBadPorts();
  }
  if (r.resume) log_.Info("resumed from sleep; probing every carrier and dialing new ones");
  if (r.route || r.resume) {
    ResetBackoff();
    // The carriers' paths may have changed under them: each proves itself
    // again or is declared dead.
    if (r.sess) r.sess->Reprobe();
  }
}

asio::awaitable<Result<void>> Node::Probe(Context ctx) {
  auto reply = std::make_shared<rt::Latch>();
  // The mailbox is small; a full one is waited out a little at a time.
  for (;;) {
    // The mailbox takes what it is given; the reply stays ours.
    auto offered = reply;
    if (probes_.TrySend(offered)) break;
    if (stopped_.IsClosed()) co_return ErrStopped;
    auto woke = co_await (clock_.Sleep(10ms) || ctx.Done() || stopped_.Wait());
    if (woke.index() == 1) co_return ctx.Err();
  }
  kick_.Notify();
  auto woke = co_await (reply->Wait() || ctx.Done() || stopped_.Wait());
  if (woke.index() == 0) co_return Result<void>{};
  if (woke.index() == 1) co_return ctx.Err();
  if (reply->IsClosed()) co_return Result<void>{};
  co_return ErrStopped;
}

}  // namespace vrx::client
