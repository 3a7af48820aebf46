#include "engine/internal/relay/relay.h"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/ondone.h"
#include "engine/internal/rt/signal.h"

namespace vrx::relay {

namespace {

using netconn::ConnPtr;

class countedConn final : public WrappedConn {
 public:
  countedConn(ConnPtr c, CounterPtr counter) : WrappedConn(std::move(c)), counter_(std::move(counter)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { co_return counted(co_await c_->Read(buf)); }
  asio::awaitable<Result<size_t>> ReadParts(std::span<const std::span<uint8_t>> parts) override {
    co_return counted(co_await c_->ReadParts(parts));
  }
  asio::awaitable<Result<std::span<uint8_t>>> ReadView() override { return c_->ReadView(); }
  asio::awaitable<Result<size_t>> ReadViews(std::span<std::span<uint8_t>> parts) override {
    return c_->ReadViews(parts);
  }
  void Discard(size_t n) override {
    c_->Discard(n);
    if (n > 0) counter_->Add(static_cast<int64_t>(n), 0);
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    auto r = co_await c_->WriteParts(parts);
    if (r) {
      size_t n = 0;
      for (auto p : parts) n += p.size();
      if (n > 0) counter_->Add(0, static_cast<int64_t>(n));
    }
    co_return r;
  }

 private:
  Result<size_t> counted(Result<size_t> n) {
    if (n && *n > 0) counter_->Add(static_cast<int64_t>(*n), 0);
    return n;
  }

  CounterPtr counter_;
};

// Every write first moves the connection's write deadline writeStall ahead,
// so only a destination that takes nothing for that long fails it.
class stallWriter final : public Writer {
 public:
  explicit stallWriter(ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    c_->SetWriteDeadline(c_->DeadlineClock().Now() + writeStall);
    co_return co_await c_->Write(b);
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) {
    c_->SetWriteDeadline(c_->DeadlineClock().Now() + writeStall);
    co_return co_await c_->WriteParts(parts);
  }

 private:
  ConnPtr c_;
};

class countedWriter final : public Writer {
 public:
  countedWriter(Writer& w, Counter& counter) : w_(w), counter_(counter) {}
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    auto r = co_await w_.Write(b);
    if (r && !b.empty()) counter_.Add(static_cast<int64_t>(b.size()), 0);
    co_return r;
  }

 private:
  Writer& w_;
  Counter& counter_;
};

asio::awaitable<Result<void>> sendCounted(SendFunc send, CounterPtr counter, Writer* w) {
  countedWriter cw(*w, *counter);
  co_return co_await send(cw);
}

// The tasks' lambdas only call named coroutines: GCC 12 miscompiles
// coroutine lambdas whose captures appear in a co_await expression.
SendFunc countedSend(SendFunc send, CounterPtr counter) {
  if (!counter) return send;
  return [send = std::move(send), counter](Writer& w) { return sendCounted(send, counter, &w); };
}

// The most a lending source hands over at once, and the pieces that takes
// from the middle of a block. A source that lends holds the bytes anyway:
// all of a reader's batch leaves in one write, where a bulk buffer's worth
// at a time took two or three (each a wake of the reader behind dst).
constexpr size_t maxLent = size_t(1) << 20;
constexpr size_t maxViews = maxLent / bufpool::ChunkSize + 1;

// Copies src to dst until src ends (dst is then half-closed) or either side
// fails (the error). A source that lends out its own buffer is written
// from it, everything it lends in one gathered write; only the others are
// read into one of ours, which grows to the bulk size once the reads keep
// filling it. Each write is a wake of the reader behind dst and, into the
// stack, a packet: a bulk transfer moves in the largest pieces it can.
asio::awaitable<Error> pump(ConnPtr src, ConnPtr dst) {
  stallWriter w(dst);
  Error err;
  std::array<std::span<uint8_t>, maxViews> views;
  std::array<std::span<const uint8_t>, maxViews> lent;
  for (;;) {
    auto n = co_await src->ReadViews(views);
    if (n && *n == 0) break;
    if (n) {
      size_t bytes = 0;
      for (size_t i = 0; i < *n; i++) {
        lent[i] = views[i];
        bytes += views[i].size();
      }
      if (auto r = co_await w.WriteParts({lent.data(), *n}); !r) co_return r.error();
      src->Discard(bytes);
      continue;
    }
    if (!errs::Is(n.error(), netconn::ErrEOF)) co_return n.error();
    dst->CloseWrite();
    co_return Error{};
  }
  auto buf = bufpool::Get(bufferSize);
  int fullReads = 0;
  for (;;) {
    auto n = co_await src->Read(buf.Span());
    if (n) {
      if (auto r = co_await w.Write(buf.Span().first(*n)); !r) {
        err = r.error();
        break;
      }
      if (session::relayTurnsBulk(fullReads, *n, buf.Span())) {
        bufpool::Put(std::move(buf));
        buf = bufpool::Get(session::bulkRelayBufferSize);
      }
      continue;
    }
    if (!errs::Is(n.error(), netconn::ErrEOF)) {
      err = n.error();
      break;
    }
    dst->CloseWrite();
    break;
  }
  bufpool::Put(std::move(buf));
  co_return err;
}

void abortBoth(const ConnPtr& app, const ConnPtr& dst) {
  Abort(app);
  Abort(dst);
}

// Aborts both connections on the flow's loop when ctx ends before the flow
// does; calling the result (on that loop) releases them. No task waits for
// this: most flows end first, and a task cost a start, two waits and two
// trips through the loop's queue at the end of every flow.
std::function<void()> watch(const Context& ctx, asio::any_io_executor ex, ConnPtr app, ConnPtr dst) {
  return rt::OnDone(ctx, std::move(ex), [app = std::move(app), dst = std::move(dst)] { abortBoth(app, dst); });
}

asio::awaitable<void> uploadTask(ConnPtr app, ConnPtr dst, std::shared_ptr<rt::Latch> uploaded) {
  if (Error err = co_await pump(app, dst)) abortBoth(app, dst);
  // The flow waits on this loop and this task holds nothing: it ends here
  // and then, not after a turn of the loop's queue.
  uploaded->CloseHere();
}

asio::awaitable<void> requestTask(ConnPtr app, ConnPtr dst, std::shared_ptr<rt::Latch> sent, SendFunc send) {
  stallWriter w(dst);
  if (auto r = co_await send(w); !r) abortBoth(app, dst);
  sent->Close();
}

class sessionStream final : public SessionStream {
 public:
  explicit sessionStream(session::StreamPtr st) : st_(std::move(st)) {}
  asio::awaitable<Result<void>> WaitEstablished(Context ctx) override { return st_->WaitEstablished(ctx); }
  void Reset(wire::ErrorCode code) override { st_->Reset(code); }
  asio::awaitable<void> Relay(Context ctx, safe::Group& g, ConnPtr conn, wire::ErrorCode failed) override {
    return session::Relay(ctx, g, st_, std::move(conn), failed);
  }
  asio::awaitable<void> RelayRequest(Context ctx, safe::Group& g, ConnPtr conn, wire::ErrorCode failed,
                                     SendFunc send) override {
    return session::RelayRequest(ctx, g, st_, std::move(conn), failed, std::move(send));
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return st_->Read(buf); }
  asio::any_io_executor Loop() override { return st_->Loop(); }
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> data) override {
    auto n = co_await st_->Write(data);
    if (!n) co_return n.error();
    co_return Result<void>{};
  }

 private:
  session::StreamPtr st_;
};

}  // namespace

asio::awaitable<Result<size_t>> SessionStream::Read(std::span<uint8_t>) { co_return ErrNoDirectIO; }
asio::awaitable<Result<void>> SessionStream::Write(std::span<const uint8_t>) { co_return ErrNoDirectIO; }

StreamPtr FromSession(session::StreamPtr st) { return std::make_shared<sessionStream>(std::move(st)); }

ConnPtr Counted(ConnPtr c, CounterPtr counter) {
  if (!counter) return c;
  return std::make_shared<countedConn>(std::move(c), std::move(counter));
}

void Abort(const ConnPtr& c) { session::abortConn(c); }

asio::awaitable<Result<void>> Established(Context ctx, StreamPtr s, rt::Duration timeout) {
  auto [wctx, cancel] = rt::WithTimeout(ctx, timeout);
  auto r = co_await s->WaitEstablished(wctx);
  cancel();
  if (!r) s->Reset(wire::CodeCancelled);
  co_return r;
}

asio::awaitable<void> Stream(Context ctx, safe::Group& g, ConnPtr app, StreamPtr s, CounterPtr counter) {
  co_await s->Relay(ctx, g, Counted(std::move(app), std::move(counter)), wire::CodeCancelled);
}

asio::awaitable<void> StreamRequest(Context ctx, safe::Group& g, ConnPtr app, StreamPtr s, CounterPtr counter,
                                    SendFunc send) {
  auto sendCounted = countedSend(std::move(send), counter);
  co_await s->RelayRequest(ctx, g, Counted(std::move(app), std::move(counter)), wire::CodeCancelled,
                           std::move(sendCounted));
}

asio::awaitable<void> Direct(Context ctx, safe::Group& g, ConnPtr app, ConnPtr dst, CounterPtr counter) {
  app = Counted(std::move(app), std::move(counter));
  auto ex = co_await asio::this_coro::executor;
  auto uploaded = std::make_shared<rt::Latch>();
  auto unwatch = watch(ctx, ex, app, dst);
  auto upload = [app, dst, uploaded] { return uploadTask(app, dst, uploaded); };
  // Nothing here is held or half done: the upload's first read may run
  // right away instead of behind the loop's queue.
  g.GoNow("direct upload", ex, std::move(upload));
  if (Error err = co_await pump(dst, app)) abortBoth(app, dst);
  // A wait on a closed latch still completes through the queue.
  if (!uploaded->IsClosed()) co_await uploaded->Wait();
  unwatch();
  app->Close();
  dst->Close();
}

asio::awaitable<void> DirectRequest(Context ctx, safe::Group& g, ConnPtr app, ConnPtr dst, CounterPtr counter,
                                    SendFunc send) {
  send = countedSend(std::move(send), counter);
  app = Counted(std::move(app), std::move(counter));
  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<rt::Latch>();
  auto unwatch = watch(ctx, ex, app, dst);
  auto request = [app, dst, sent, send] { return requestTask(app, dst, sent, send); };
  g.GoNow("direct request", ex, std::move(request));
  if (Error err = co_await pump(dst, app)) abortBoth(app, dst);
  dst->Close();
  app->Close();
  co_await sent->Wait();
  unwatch();
}

}  // namespace vrx::relay
