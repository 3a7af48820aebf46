/*
 * Matches datagrams to waiting coroutines by DNS message ID. Exchange registers a wait under a
 * random ID, sends the query and sleeps on a waker; Deliver looks the wait up by the packet's ID,
 * records the result and wakes it. The mutex guards the map and the result fields of each wait,
 * while the server list is fixed after construction and read without it.
 */
#include "engine/internal/dns/packet.h"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "engine/internal/rt/waker.h"

namespace vrx::dns {

namespace {

PacketUpstream::Endpoint unmapped(const PacketUpstream::Endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
  }
  return e;
}

uint16_t packetID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// Needs at least two bytes; Deliver checks the header size first.
uint16_t idOf(std::span<const uint8_t> msg) { return static_cast<uint16_t>(msg[0] << 8 | msg[1]); }

}  // namespace

PacketUpstream::PacketUpstream(std::vector<Endpoint> servers, SendFn send, rt::Clock& clock)
    : send_(std::move(send)), clock_(clock) {
  for (auto& s : servers) servers_.push_back(unmapped(s));
}

size_t PacketUpstream::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Result<uint16_t> PacketUpstream::registerWait(const std::shared_ptr<packetWait>& w) {
  std::lock_guard lock(mu_);
  if (pending_.size() >= pendingMax) return ErrBusy;
  for (int i = 0; i < idAttempts; ++i) {
    uint16_t id = packetID();
    if (pending_.count(id)) continue;
    // The ID goes into the stored query before the wait can be found, because Deliver checks
    // packets against that query.
    SetID(w->query, id);
    pending_.emplace(id, w);
    return id;
  }
  return ErrBusy;
}

void PacketUpstream::unregister(uint16_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

asio::awaitable<Result<Bytes>> PacketUpstream::Exchange(Context ctx, Bytes query) {
  auto q = readQuestion(query);
  if (!q) co_return q.error();
  std::function<void()> cancel = [] {};
  if (!ctx.Deadline()) std::tie(ctx, cancel) = rt::WithTimeout(ctx, defaultTimeout, clock_);
  // One wait for whichever comes first: the answer, the time to send again,
  // the end of ctx.
  rt::Waker waker(ctx, co_await asio::this_coro::executor, clock_);
  auto w = std::make_shared<packetWait>();
  w->query = query;
  w->wake = waker.Notifier();
  // Registered before sending, so that an answer arriving during the send finds its wait.
  auto id = registerWait(w);
  if (!id) {
    cancel();
    co_return id.error();
  }
  size_t sent = 0;
  for (const auto& s : servers_) {
    if (send_(s, w->query)) ++sent;
  }
  Result<Bytes> out = ErrUnreachable;
  if (sent == 0) {
    out = errs::Errorf("%w: %d servers", ErrUnreachable, servers_.size());
  } else {
    rt::Duration wait = resendAfter;
    waker.WakeAfter(wait);
    for (;;) {
      co_await waker.Wait();
      {
        std::lock_guard lock(mu_);
        if (w->done) break;
      }
      if (ctx.IsDone()) break;
      // Other wake-ups go back to waiting. With the default five-second limit, the query leaves at
      // 0, 1 and 3 seconds; the next would be due at 7.
      if (!waker.TakeDue()) continue;
      for (const auto& s : servers_) send_(s, w->query);
      wait *= 2;
      waker.WakeAfter(wait);
    }
    std::lock_guard lock(mu_);
    // The answer is tested rather than the reason the loop ended: one may have arrived just after
    // ctx was seen done.
    if (w->answer) {
      Bytes a = std::move(*w->answer);
      SetID(a, q->first.ID);
      out = std::move(a);
    } else {
      out = ctx.Err();
    }
  }
  unregister(*id);
  cancel();
  co_return out;
}

void PacketUpstream::Deliver(const Endpoint& from, std::span<const uint8_t> packet) {
  Endpoint src = unmapped(from);
  if (std::find(servers_.begin(), servers_.end(), src) == servers_.end()) return;
  if (packet.size() < headerSize) return;
  std::shared_ptr<packetWait> w;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(idOf(packet));
    if (it == pending_.end() || it->second->done) return;
    w = it->second;
    // A mismatched packet is dropped without ending the wait, so the real answer can still come.
    if (CheckAnswer(w->query, packet)) return;
    int rcode = packet[3] & maskRcode;
    if (rcode == RcodeSuccess || rcode == RcodeNXDomain) {
      w->answer.emplace(packet.begin(), packet.end());
    } else {
      // A server answers a query sent again once more: it counts once.
      if (std::find(w->failed.begin(), w->failed.end(), src) != w->failed.end()) return;
      w->failed.push_back(src);
      if (w->failed.size() == 1) w->fallback.assign(packet.begin(), packet.end());
      if (w->failed.size() < servers_.size()) return;
      w->answer = std::move(w->fallback);
    }
    w->done = true;
    wake = w->wake;
  }
  // Called after the lock is released, as the woken exchange takes the same mutex.
  if (wake) wake();
}

}  // namespace vrx::dns
