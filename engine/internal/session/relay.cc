#include "engine/internal/session/relay.h"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/session/errors.h"

namespace vrx::session {

bool relayTurnsBulk(int& fullReads, size_t n, std::span<uint8_t> buf) {
  fullReads = n == buf.size() ? fullReads + 1 : 0;
  return fullReads == bulkRelayAfter && buf.size() < bulkRelayBufferSize;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using netconn::ConnPtr;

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

// Connection to stream, until the connection ends or either side fails:
// each chunk is read and then written, so a chunk costs a read and a write
// and no hand-over between tasks. Once the direction is bulk, the reads go
// straight into room reserved in the stream's send buffer, which saves
// copying every byte again under the stream's lock that the carriers'
// record building waits for. A stream without room (its send-ahead or the
// budget) leaves the connection unread meanwhile, as its peer's own flow
// control expects.
asio::awaitable<void> upload(StreamPtr st, ConnPtr conn, wire::ErrorCode failed, std::span<uint8_t> buf,
                             std::shared_ptr<rt::Latch> ended) {
  int fullReads = 0;
  bool direct = false;
  // bulkRelayBufferSize from the middle of a chunk spans this many, all
  // filled by one read.
  std::array<std::span<uint8_t>, bulkRelayBufferSize / chunkSize + 1> room;
  static_assert(room.size() <= netconn::MaxReadParts);
  for (;;) {
    std::span<const std::span<uint8_t>> into(&buf, 1);
    if (direct) {
      auto pieces = co_await st->Reserve(room, bulkRelayBufferSize);
      if (!pieces) {
        abortConn(conn);
        break;
      }
      into = std::span(room).first(*pieces);
    }
    auto n = co_await conn->ReadParts(into);
    Result<void> taken;
    if (direct) taken = st->Commit(n ? *n : 0);
    if (!n) {
      if (errs::Is(n.error(), netconn::ErrEOF)) {
        st->CloseWrite();
      } else {
        abortRelay(st, conn, failed);
      }
      break;
    }
    if (!taken) {
      abortConn(conn);
      break;
    }
    if (direct || *n == 0) continue;
    if (auto w = co_await st->Write(buf.first(*n)); !w) {
      abortConn(conn);
      break;
    }
    direct = relayTurnsBulk(fullReads, *n, buf);
  }
  ended->Close();
}

// Ends the upload's wait on the connection when the context ends or the
// stream is aborted, by closing the connection; returns once the upload has
// ended.
asio::awaitable<void> watchUpload(Context ctx, StreamPtr st, ConnPtr conn, std::shared_ptr<rt::Latch> ended) {
  auto woke = co_await (ctx.Done(rt::Quiet) || st->Aborted().Wait(rt::Quiet) || ended->Wait(rt::Quiet));
  if (woke.index() == 0) abortRelay(st, conn, wire::CodeCancelled);
  if (woke.index() == 1) abortConn(conn);
}

// Stream to connection, until the stream ends or either side fails. Once
// the direction is bulk, the received pieces go to the connection as they
// lie in the stream's receive buffer, gathered into one write, instead of
// being copied into the relay's buffer first: a copy of every byte less on
// the loop that drains the stream.
asio::awaitable<void> download(StreamPtr st, ConnPtr conn, wire::ErrorCode failed, std::span<uint8_t> buf) {
  int fullReads = 0;
  bool direct = false;
  std::vector<Stream::Piece> pieces;
  std::vector<std::span<const uint8_t>> parts;
  for (;;) {
    Result<size_t> n;
    if (direct) {
      n = co_await st->ReadPieces(pieces, bulkRelayBufferSize);
    } else {
      n = co_await st->Read(buf);
    }
    if (!n) {
      if (errs::Is(n.error(), ErrEOF)) {
        conn->CloseWrite();
      } else {
        abortConn(conn);
      }
      co_return;
    }
    conn->SetWriteDeadline(conn->DeadlineClock().Now() + writeStall);
    Result<void> w;
    if (direct) {
      parts.clear();
      for (const auto& p : pieces) parts.push_back(Stream::PieceBytes(p));
      w = co_await conn->WriteParts(parts);
      Stream::ReleasePieces(pieces);
    } else {
      w = co_await conn->Write(buf.first(*n));
    }
    if (!w) {
      abortRelay(st, conn, failed);
      co_return;
    }
    direct = direct || relayTurnsBulk(fullReads, *n, buf);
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
  auto up = bufpool::Get(relayBufferSize);
  auto down = bufpool::Get(relayBufferSize);
  auto ended = std::make_shared<rt::Latch>();
  auto uploader = [st, conn, failed, buf = up.Span(), ended] { return upload(st, conn, failed, buf, ended); };
  g.Go("relay upload", ex, std::move(uploader));
  auto watcher = [ctx, st, conn, ended] { return watchUpload(ctx, st, conn, ended); };
  g.Go("relay watch", ex, std::move(watcher));
  co_await download(st, conn, failed, down.Span());
  co_await ended->Wait();
  conn->Close();
  st->Close();
  bufpool::Put(std::move(up));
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
