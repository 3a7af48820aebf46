/*
 * Runs many concurrent calls and a merged stream of events over one connection. A call registers
 * itself under a new id, writes its frame and waits; the single reader coroutine routes each
 * incoming frame either to the call with that id or to the event queue. Any failure of the
 * connection goes through fail, which records the first error, wakes all waiters and closes the
 * connection, and that in turn ends the reader. mu_ guards the maps and the error and is never
 * held across a co_await.
 */
#include "engine/api/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/api/frameio.h"
#include "engine/api/messages.h"

namespace vrx::api {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::shared_ptr<Client> Client::newClient(netconn::ConnPtr conn, asio::any_io_executor ex, std::string image) {
  auto c = std::shared_ptr<Client>(new Client(std::move(conn), std::move(image)));
  // Puts in the one write token; without it the first write would wait forever.
  c->wmu_.TrySend(true);
  // The reader holds the client until the connection ends; the caller ends
  // it with Close.
  c->group_.Go("api client reader", ex, [c]() { return c->readLoop(); });
  return c;
}

Client::~Client() = default;

vrx::Error Client::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

asio::awaitable<Result<std::string>> Client::failedCall(vrx::Error err) { co_return err; }

// The first failure wins and later ones return early. The error is stored before the latch and the
// signal fire, so whoever they wake finds it set.
void Client::fail(vrx::Error err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = errs::Is(err, ErrClosed) ? err : errs::Errorf("%w: %w", ErrClosed, err);
  }
  done_.Close();
  wake_.Notify();
  (void)conn_->Close();
}

asio::awaitable<Result<void>> Client::write(Context ctx, const Request& req) {
  auto frame = EncodeFrame(req);
  // A request too large stays this call's failure; the connection is fine.
  if (!frame) co_return frame.error();
  // The last look at the context: once writing has begun the frame is finished, since half a frame
  // would spoil the stream for every other call.
  if (ctx.IsDone()) co_return ctx.Err();
  // One writer at a time, so frames stay whole.
  auto token = co_await wmu_.Receive();
  if (!token) co_return Err();
  // Gives the token back on every way out, failed writes included, so the writers queued behind
  // can go on.
  struct release {
    Client* c;
    ~release() { c->wmu_.TrySend(true); }
  } r{this};
  if (auto d = conn_->SetWriteDeadline(rt::RealClock().Now() + clientWriteTimeout); !d) {
    fail(d.error());
    co_return Err();
  }
  // A failed write may have sent part of a frame, so it fails the whole client and not just this
  // call.
  if (auto w = co_await writeFrameBytes(*conn_, std::move(*frame)); !w) {
    fail(w.error());
    co_return Err();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> Client::Call(Context ctx, std::string method, std::optional<std::string> params) {
  auto p = std::make_shared<pending>();
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (err_) co_return err_;
    id = ++next_;
    // Registered before the request is written, because the answer may arrive before write
    // returns.
    calls_[id] = p;
  }
  // Removes the entry however the call ends; if deliver has already taken it, the erase does
  // nothing.
  struct forget {
    Client* c;
    uint64_t id;
    ~forget() {
      std::lock_guard lock(c->mu_);
      c->calls_.erase(id);
    }
  } f{this, id};
  Request req{id, std::move(method), RawJSON{params.value_or("")}};
  if (auto w = co_await write(ctx, req); !w) co_return w.error();
  if (!p->Done.IsClosed()) {
    // Whichever of the three waits ends first only wakes the call; the checks below decide the
    // outcome.
    auto answered = p->Done.Wait();
    auto failed = done_.Wait();
    co_await (std::move(answered) || ctx.Done() || std::move(failed));
  }
  // An answer already in hand wins over the context's end and the failure.
  if (!p->Done.IsClosed()) {
    if (ctx.IsDone()) co_return ctx.Err();
    co_return Err();
  }
  if (p->Resp.Error) co_return p->Resp.Error->Err();
  co_return std::move(p->Resp.Result.Text);
}

void Client::deliver(Response r) {
  std::shared_ptr<pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(r.ID);
    if (it == calls_.end()) return;  // given up, or never asked
    p = std::move(it->second);
    calls_.erase(it);
  }
  // The response must be in place before the latch closes, because Call reads it as soon as it
  // sees Done closed.
  p->Resp = std::move(r);
  p->Done.Close();
}

void Client::queueEvent(Event e) {
  {
    std::lock_guard lock(mu_);
    auto it = queued_.find(e.Topic);
    if (it == queued_.end()) {
      // With 16 names waiting, an event with a new name is dropped, while one already queued is
      // still updated.
      if (order_.size() >= maxTopics) return;
      order_.push_back(e.Topic);
      queued_.emplace(e.Topic, std::move(e));
    } else {
      // The newer event takes over the older one's place in the order.
      it->second = std::move(e);
    }
  }
  wake_.Notify();
}

asio::awaitable<std::optional<Event>> Client::NextEvent() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Once the client has failed, events still queued are not handed out.
      if (!order_.empty() && !err_) {
        auto it = queued_.find(order_.front());
        order_.pop_front();
        Event e = std::move(it->second);
        queued_.erase(it);
        co_return e;
      }
      if (err_) co_return std::nullopt;
    }
    co_await wake_.Wait();
  }
}

asio::awaitable<void> Client::readLoop() {
  for (;;) {
    auto body = co_await ReadFrame(*conn_);
    if (!body) {
      fail(body.error());
      co_return;
    }
    auto in = decodeIncoming(*body);
    if (!in) {
      fail(in.error());
      co_return;
    }
    if (!in->Event.empty()) {
      queueEvent(Event{std::move(in->Event), std::move(in->Data)});
    } else if (!in->ID) {
      fail(errs::Errorf("%w: neither a response nor an event", ErrInvalid));
      co_return;
    } else {
      deliver(Response{*in->ID, std::move(in->Result), std::move(in->Error)});
    }
  }
}

asio::awaitable<void> Client::Close() {
  fail(ErrClosed);
  co_await group_.Wait();
}

}  // namespace vrx::api
