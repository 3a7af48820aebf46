#include "engine/internal/session/relay.h"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/session/errors.h"

namespace vrx::session {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using netconn::ConnPtr;

// The unbuffered hand-over from the read task to the upload task: the
// reader waits until its chunk is taken, so it refills a buffer only after
// the upload has finished writing it.
struct handoff {
  std::mutex mu;
  std::span<const uint8_t> chunk;
  bool has = false;
  bool closed = false;
  rt::Signal filled;
  rt::Signal taken;
  rt::Latch readEnded;
  rt::Latch uploadEnded;
  // The reader's bulk buffers, once it has moved to them; they outlive
  // both tasks, as the upload may still be writing from one.
  bufpool::Buffer bulk[2];
};

// Counts the reads that filled their buffer in a row; true once the
// direction is bulk and should move to the bigger buffers.
bool relayTurnsBulk(int& fullReads, size_t n, std::span<uint8_t> buf) {
  fullReads = n == buf.size() ? fullReads + 1 : 0;
  return fullReads == bulkRelayAfter && buf.size() < bulkRelayBufferSize;
}

void abortRelay(const StreamPtr& st, const ConnPtr& conn, wire::ErrorCode code) {
  st->Reset(code);
  abortConn(conn);
}

class streamWriter final : public Writer {
 public:
  explicit streamWriter(StreamPtr st) : st_(std::move(st)) {}
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    auto n = co_await st_->Write(b);
    if (!n) co_return n.error();
    co_return Result<void>();
  }

 private:
  StreamPtr st_;
};

// Whether the upload took the chunk; false when the relay ends first.
asio::awaitable<bool> chunkTaken(StreamPtr st, std::shared_ptr<handoff> h) {
  for (;;) {
    auto woke = co_await (h->taken.Ready(rt::Quiet) || st->Aborted().Wait(rt::Quiet) || h->uploadEnded.Wait(rt::Quiet));
    if (woke.index() != 0) co_return false;
    if (h->taken.TryTake()) co_return true;
  }
}

asio::awaitable<void> readConn(StreamPtr st, ConnPtr conn, wire::ErrorCode failed, std::shared_ptr<handoff> h,
                               std::span<uint8_t> a, std::span<uint8_t> b) {
  int fullReads = 0;
  for (bool first = true;; first = !first) {
    auto buf = first ? a : b;
    auto n = co_await conn->Read(buf);
    if (!n) {
      if (!errs::Is(n.error(), netconn::ErrEOF)) abortRelay(st, conn, failed);
      break;
    }
    if (*n == 0) continue;
    {
      std::lock_guard lock(h->mu);
      h->chunk = buf.first(*n);
      h->has = true;
    }
    h->filled.Notify();
    if (!co_await chunkTaken(st, h)) break;
    // The upload now writes from buf and has finished with the other
    // buffer, so both may be left for the bulk pair.
    if (relayTurnsBulk(fullReads, *n, buf)) {
      h->bulk[0] = bufpool::Get(bulkRelayBufferSize);
      h->bulk[1] = bufpool::Get(bulkRelayBufferSize);
      a = h->bulk[0].Span();
      b = h->bulk[1].Span();
    }
  }
  {
    std::lock_guard lock(h->mu);
    h->closed = true;
    h->has = false;
  }
  h->filled.Notify();
  h->readEnded.Close();
}

asio::awaitable<void> upload(Context ctx, StreamPtr st, ConnPtr conn, std::shared_ptr<handoff> h) {
  for (;;) {
    std::span<const uint8_t> chunk;
    bool got = false, ended = false;
    {
      std::lock_guard lock(h->mu);
      if (h->has) {
        chunk = h->chunk;
        h->has = false;
        got = true;
      } else {
        ended = h->closed;
      }
    }
    if (got) {
      // The reader fills the other buffer meanwhile; it refills this one
      // only once the next chunk is taken, after this write.
      h->taken.Notify();
      auto w = co_await st->Write(chunk);
      if (!w) {
        abortConn(conn);
        break;
      }
      continue;
    }
    if (ended) {
      st->CloseWrite();
      break;
    }
    auto woke = co_await (ctx.Done(rt::Quiet) || st->Aborted().Wait(rt::Quiet) || h->filled.Ready(rt::Quiet));
    if (woke.index() == 0) {
      abortRelay(st, conn, wire::CodeCancelled);
      break;
    }
    if (woke.index() == 1) {
      abortConn(conn);
      break;
    }
    h->filled.TryTake();
  }
  h->uploadEnded.Close();
}

// Stream to connection, until the stream ends or either side fails.
asio::awaitable<void> download(StreamPtr st, ConnPtr conn, wire::ErrorCode failed, std::span<uint8_t> buf) {
  bufpool::Buffer bulk;
  int fullReads = 0;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (errs::Is(n.error(), ErrEOF)) {
        conn->CloseWrite();
      } else {
        abortConn(conn);
      }
      co_return;
    }
    conn->SetWriteDeadline(rt::RealClock().Now() + writeStall);
    if (auto w = co_await conn->Write(buf.first(*n)); !w) {
      abortRelay(st, conn, failed);
      co_return;
    }
    if (relayTurnsBulk(fullReads, *n, buf)) {
      bulk = bufpool::Get(bulkRelayBufferSize);
      buf = bulk.Span();
    }
  }
}

asio::awaitable<void> requestTask(Context ctx, StreamPtr st, ConnPtr conn, SendFunc send,
                                  std::shared_ptr<rt::Latch> downloaded, std::shared_ptr<rt::Latch> sent) {
  streamWriter w(st);
  if (auto r = co_await send(w); !r) {
    abortRelay(st, conn, wire::CodeCancelled);
  } else {
    auto woke = co_await (ctx.Done() || st->Aborted().Wait() || downloaded->Wait());
    if (woke.index() == 0) abortRelay(st, conn, wire::CodeCancelled);
    if (woke.index() == 1) abortConn(conn);
  }
  sent->Close();
}

}  // namespace

void abortConn(const ConnPtr& conn) {
  conn->SetLinger(0);
  conn->Close();
}

asio::awaitable<void> Relay(Context ctx, safe::Group& g, StreamPtr st, ConnPtr conn, wire::ErrorCode failed) {
  auto ex = co_await asio::this_coro::executor;
  auto up1 = bufpool::Get(relayBufferSize);
  auto up2 = bufpool::Get(relayBufferSize);
  auto down = bufpool::Get(relayBufferSize);
  auto h = std::make_shared<handoff>();
  auto a = up1.Span(), b = up2.Span();
  auto reader = [st, conn, failed, h, a, b] { return readConn(st, conn, failed, h, a, b); };
  g.Go("relay read", ex, std::move(reader));
  auto uploader = [ctx, st, conn, h] { return upload(ctx, st, conn, h); };
  g.Go("relay upload", ex, std::move(uploader));
  co_await download(st, conn, failed, down.Span());
  co_await h->uploadEnded.Wait();
  co_await h->readEnded.Wait();
  conn->Close();
  st->Close();
  bufpool::Put(std::move(up1));
  bufpool::Put(std::move(up2));
  bufpool::Put(std::move(down));
}

asio::awaitable<void> RelayRequest(Context ctx, safe::Group& g, StreamPtr st, ConnPtr conn, wire::ErrorCode failed,
                                   SendFunc send) {
  auto ex = co_await asio::this_coro::executor;
  auto buf = bufpool::Get(relayBufferSize);
  auto downloaded = std::make_shared<rt::Latch>();
  auto sent = std::make_shared<rt::Latch>();
  auto fn = [ctx, st, conn, send = std::move(send), downloaded, sent] {
    return requestTask(ctx, st, conn, send, downloaded, sent);
  };
  g.Go("relay request", ex, std::move(fn));
  co_await download(st, conn, failed, buf.Span());
  downloaded->Close();
  conn->Close();
  co_await sent->Wait();
  st->Close();
  bufpool::Put(std::move(buf));
}

}  // namespace vrx::session
