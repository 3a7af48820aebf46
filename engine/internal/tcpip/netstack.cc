#include "engine/internal/tcpip/netstack.h"

#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/rt/looptimer.h"
#include "engine/internal/rt/onloop.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::tcpip {

namespace {

netconn::Addr toAddr(const IPAddr& a, uint16_t port) {
  if (a.v6) return {asio::ip::address_v6(a.b), port};
  return {asio::ip::address_v4({a.b[0], a.b[1], a.b[2], a.b[3]}), port};
}

}  // namespace

std::shared_ptr<NetStack> NetStack::New(asio::any_io_executor ex, Options o) {
  return std::shared_ptr<NetStack>(new NetStack(std::move(ex), std::move(o)));
}

NetStack::NetStack(asio::any_io_executor ex, Options o)
    : ex_(std::move(ex)), clock_(o.clock ? *o.clock : rt::RealClock()), o_(std::move(o)) {
  stack_ = std::make_unique<Stack>(
      o_.config, [this](std::span<uint8_t> p) { if (o_.write) o_.write(p); },
      [this](const Tuple& t) { if (o_.onRequest) o_.onRequest(t); }, clock_.Now());
}

NetStack::~NetStack() { rt::StopAndSettle(timer_.get()); }

void NetStack::after() {
  synDropped_.store(stack_->stats().synDropped, std::memory_order_relaxed);
  Time next = stack_->NextTimer();
  if (next == Time{} || (armed_ != Time{} && armed_ <= next)) return;
  if (timer_) timer_->Stop();
  armed_ = next;
  // The loop's own timer: set and stopped here without a switch to the
  // timer thread, and gone with the loop, so nothing posts to a loop that
  // is being torn down.
  std::weak_ptr<NetStack> weak = weak_from_this();
  timer_ = rt::AfterFuncAtOn(clock_, ex_, next, [weak] {
    if (auto self = weak.lock()) self->onTimer();
  });
}

void NetStack::onTimer() {
  armed_ = {};
  timer_.reset();
  stack_->Advance(now());
  after();
}

void NetStack::Deliver(std::span<const uint8_t> pkt, bool checked) {
  stack_->Input(pkt, now(), checked);
  // Within a batch the ACKs it holds are due at once, yet leave at its end:
  // the timer is set then, not for them.
  if (!stack_->Batching()) after();
}

void NetStack::EndBatch() {
  stack_->EndBatch(now());
  after();
  // Resumed here rather than posted: a turn of the loop's queue per woken
  // connection (an accept's handshake, a relay's next read) saved, and
  // every short connection wakes a few. A connection woken twice by the
  // batch is on the list twice only if others came between; its second
  // wake costs its waiter a look, not a turn.
  if (woken_.empty()) return;
  auto self = shared_from_this();
  std::vector<std::shared_ptr<rt::Signal>> woken;
  woken.swap(woken_);
  for (auto& sig : woken) sig->NotifyHere();
  // Handed back for the next batch, its room kept.
  woken.clear();
  if (woken_.empty()) woken_.swap(woken);
}

void NetStack::changed(const std::shared_ptr<rt::Signal>& sig) {
  if (!stack_->Batching()) {
    sig->Notify();
    return;
  }
  if (woken_.empty() || woken_.back() != sig) woken_.push_back(sig);
}

void NetStack::Post(std::span<const uint8_t> pkt) {
  auto buf = bufpool::Get(pkt.size());
  std::memcpy(buf.data(), pkt.data(), pkt.size());
  auto self = shared_from_this();
  asio::post(ex_, [self, b = std::make_shared<bufpool::Buffer>(std::move(buf))]() mutable {
    self->stack_->Input(b->Span(), self->now());
    self->after();
    bufpool::Put(std::move(*b));
  });
}

void NetStack::Refuse(const Tuple& t) {
  auto self = shared_from_this();
  asio::post(ex_, [self, t] {
    self->stack_->Refuse(t, self->now());
    self->after();
  });
}

void NetStack::Close() {
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    self->stack_->Close(self->now());
    self->after();
  });
}

asio::awaitable<Result<std::shared_ptr<StackConn>>> NetStack::Accept(Tuple t) {
  co_return co_await rt::OnLoop(ex_, acceptHere(shared_from_this(), std::nullopt, std::move(t)));
}

asio::awaitable<Result<std::shared_ptr<StackConn>>> NetStack::Accept(rt::Context ctx, Tuple t) {
  co_return co_await rt::OnLoop(ex_, acceptHere(shared_from_this(), std::move(ctx), std::move(t)));
}

asio::awaitable<Result<std::shared_ptr<StackConn>>> NetStack::acceptHere(std::shared_ptr<NetStack> self,
                                                                         std::optional<rt::Context> ctx, Tuple t) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx && ctx->IsDone()) co_return ctx->Err();
  auto ep = self->stack_->Accept(t, self->now());
  self->after();
  if (!ep) co_return ep.error();
  auto c = std::make_shared<StackConn>(self, *ep);
  while ((*ep)->state() == State::SynReceived) {
    if (!ctx) {
      // Only the handshake's end wakes this wait: no race against a context.
      co_await c->changed_->Ready();
      c->changed_->TryTake();
      continue;
    }
    auto woke = co_await (c->changed_->Ready() || ctx->Done());
    if (woke.index() == 1 && (*ep)->state() == State::SynReceived) {
      (*ep)->Abort(self->now());
      self->after();
      co_return ctx->Err();
    }
    c->changed_->TryTake();
  }
  if ((*ep)->state() == State::Closed) co_return (*ep)->err() ? (*ep)->err() : ErrReset;
  co_return c;
}

StackConn::StackConn(std::shared_ptr<NetStack> ns, std::shared_ptr<Endpoint> ep)
    : LoopConn(ns->Executor(), ns->Clock()), ns_(std::move(ns)), ep_(std::move(ep)) {
  // The stack outlives its endpoints' hooks: a connection holds it.
  ep_->onEvent = [ns = ns_.get(), sig = changed_] { ns->changed(sig); };
}

StackConn::~StackConn() {
  // Dropped without Close: the peer learns at once. The endpoint belongs
  // to the loop, whichever thread lets go of the connection; on the loop
  // itself (a relay's end, every connection) it is released there and then,
  // with no trip through the queue: the owners that let go run in tasks,
  // never inside the stack's own calls.
  asio::dispatch(ns_->Executor(), [ns = ns_, ep = ep_, owned = !closed()] {
    ep->onEvent = nullptr;
    if (owned && ep->state() != State::Closed) {
      ep->Abort(ns->now());
      ns->after();
    }
  });
}

netconn::Addr StackConn::LocalAddr() const { return toAddr(ep_->tuple().local, ep_->tuple().localPort); }
netconn::Addr StackConn::RemoteAddr() const { return toAddr(ep_->tuple().remote, ep_->tuple().remotePort); }

Error StackConn::failure() const {
  if (Error e = ep_->err(); e && e != ErrAborted) return e;
  return netconn::ErrClosed;
}

asio::awaitable<void> StackConn::waitChange(direction dir) {
  boost::system::error_code ec;
  begin(dir);
  co_await changed_->Ready(asio::bind_cancellation_slot(slot(dir), asio::redirect_error(asio::use_awaitable, ec)));
  end(dir);
  changed_->TryTake();
}

asio::awaitable<Result<std::span<uint8_t>>> StackConn::viewHere() {
  for (;;) {
    if (Error err = check(reading)) co_return err;
    auto v = ep_->Peek();
    if (!v.empty()) co_return std::span<uint8_t>(const_cast<uint8_t*>(v.data()), v.size());
    if (ep_->ReadEnded()) co_return netconn::ErrEOF;
    if (ep_->state() == State::Closed) co_return failure();
    co_await waitChange(reading);
  }
}

asio::awaitable<Result<std::span<uint8_t>>> StackConn::ReadView() {
  auto self = std::static_pointer_cast<StackConn>(shared_from_this());
  co_return co_await rt::OnLoop(Executor(), viewHere());
}

asio::awaitable<Result<size_t>> StackConn::viewsHere(std::span<std::span<uint8_t>> parts) {
  if (parts.empty()) co_return size_t{0};
  auto v = co_await viewHere();
  if (!v) co_return v.error();
  co_return ep_->PeekParts(parts);
}

asio::awaitable<Result<size_t>> StackConn::ReadViews(std::span<std::span<uint8_t>> parts) {
  auto self = std::static_pointer_cast<StackConn>(shared_from_this());
  co_return co_await rt::OnLoop(Executor(), viewsHere(parts));
}

void StackConn::Discard(size_t n) {
  // Called on the loop right after ReadView, as the interface asks.
  ep_->Consume(n, ns_->now());
  ns_->after();
}

asio::awaitable<Result<size_t>> StackConn::readHere(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto v = co_await viewHere();
  if (!v) co_return v.error();
  size_t got = 0;
  while (got < buf.size()) {
    auto p = ep_->Peek();
    if (p.empty()) break;
    size_t n = std::min(p.size(), buf.size() - got);
    std::memcpy(buf.data() + got, p.data(), n);
    ep_->Consume(n, ns_->now());
    got += n;
  }
  ns_->after();
  co_return got;
}

asio::awaitable<Error> StackConn::writeHere(std::span<const std::span<const uint8_t>> parts) {
  size_t i = 0;
  std::span<const uint8_t> part = parts.empty() ? std::span<const uint8_t>{} : parts[0];
  for (;;) {
    if (Error err = check(writing)) co_return err;
    if (ep_->state() != State::Established && ep_->state() != State::CloseWait) co_return failure();
    // Every part that fits goes into the send buffer before anything is
    // sent, so gathered parts leave in full segments.
    while (true) {
      part = part.subspan(ep_->Append(part));
      if (!part.empty()) break;
      if (++i == parts.size()) break;
      part = parts[i];
    }
    ep_->Flush(ns_->now());
    ns_->after();
    if (i == parts.size()) co_return Error{};
    co_await waitChange(writing);
  }
}

Result<void> StackConn::CloseWrite() {
  if (closed()) return netconn::ErrClosed;
  // At once on the loop: the FIN leaves without a trip through the queue.
  auto self = std::static_pointer_cast<StackConn>(shared_from_this());
  asio::dispatch(Executor(), [self] {
    self->ep_->CloseWrite(self->ns_->now());
    self->ns_->after();
  });
  return {};
}

Result<void> StackConn::SetLinger(int seconds) {
  linger_.store(seconds, std::memory_order_relaxed);
  return {};
}

void StackConn::closeHere() {
  ep_->SetLinger(linger_.load(std::memory_order_relaxed));
  ep_->Close(ns_->now());
  ns_->after();
  changed_->Notify();
}

}  // namespace vrx::tcpip
