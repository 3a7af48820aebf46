// The waiting halves of the stream's operations.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/rt/quiet.h"
#include "engine/internal/session/session.h"

namespace vrx::session {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<Result<void>> Stream::WaitEstablished(Context ctx) {
  auto self = shared_from_this();
  if (!est_.IsClosed()) {
    auto woke = co_await (est_.Wait() || ctx.Done());
    // Both waits may end together; establishment then wins over the cancelled context.
    if (woke.index() == 1 && !est_.IsClosed()) co_return ctx.Err();
  }
  // The latch also closes on a reset or failure, so the state under the lock decides. A stream
  // that was established and failed afterwards still returns success here.
  std::lock_guard lock(mu_);
  if (established_) co_return Result<void>();
  if (Error e = errLocked()) co_return e;
  co_return ErrClosed;
}

asio::awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> buf) {
  // An empty buf must not get further: tryRead takes an empty span as a request for whole pieces.
  if (buf.empty()) co_return size_t{0};
  std::vector<recvBuffer::segment> taken;
  co_return co_await readSome(buf, buf.size(), taken);
}

asio::awaitable<Result<size_t>> Stream::ReadPieces(std::vector<Piece>& pieces, size_t most) {
  if (most == 0) co_return size_t{0};
  co_return co_await readSome({}, most, pieces);
}

asio::awaitable<Result<size_t>> Stream::readSome(std::span<uint8_t> p, size_t most,
                                                 std::vector<recvBuffer::segment>& taken) {
  auto self = shared_from_this();
  // The bulk of the copy runs without the stream lock, which the carriers'
  // readers take to store what arrives.
  for (;;) {
    readResult r;
    {
      std::lock_guard lock(mu_);
      r = tryRead(p, most, taken);
    }
    if (!p.empty()) recvBuffer::copyTaken(p, taken);
    switch (r.what) {
      case readOutcome::data:
        s_->onRead(self, r.n, r.released, r.wantMSD);
        co_return r.n;
      case readOutcome::eof:
        // wantMSD marks the first sight of the end here.
        if (r.wantMSD) s_->onFinished(self);
        co_return ErrEOF;
      case readOutcome::failed:
        co_return r.err;
      case readOutcome::nothing:
        // A wake-up promises no data, since a reset, a failure or a close notifies as well. The
        // loop looks at the state again each time.
        co_await readable_.Wait();
        break;
    }
  }
}

asio::awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  size_t taken = 0;
  while (taken < p.size()) {
    // Taken before the attempt on purpose. A chunk given back between a refused write and the wait
    // closes this latch, so the wait ends at once; fetched afterwards, that release would be
    // missed.
    auto released = s_->cfg_.Budget->Released();
    writeResult w;
    {
      std::lock_guard lock(mu_);
      w = tryWrite(p.subspan(taken));
    }
    if (w.err) co_return w.err;
    if (w.n > 0) {
      taken += w.n;
      // The carriers are told of each part before any wait, because only their sending makes room.
      // With nothing unsent and the default limit, a write of 200000 places at most 131072 first
      // and the remaining 68928 later.
      s_->onWritten(self);
      continue;
    }
    co_await waitWritable(w.full, std::move(released));
  }
  co_return taken;
}

asio::awaitable<Result<size_t>> Stream::Reserve(std::span<std::span<uint8_t>> parts, size_t most) {
  if (most == 0 || parts.empty()) co_return size_t{0};
  auto self = shared_from_this();
  for (;;) {
    auto released = s_->cfg_.Budget->Released();
    writeResult w;
    {
      std::lock_guard lock(mu_);
      w = tryReserve(parts, most);
    }
    if (w.err) co_return w.err;
    // The session is not told yet, as the room holds no data until Commit.
    if (w.pieces > 0) co_return w.pieces;
    co_await waitWritable(w.full, std::move(released));
  }
}

asio::awaitable<void> Stream::waitWritable(bool full, std::shared_ptr<rt::Latch> released) {
  if (full) {
    co_await writable_.Wait();
  } else {
    // The writer's own signal is watched beside the budget because a reset or failure raises it,
    // and the writer must then stop waiting even if no chunk comes back.
    co_await (writable_.Ready(rt::Quiet) || released->Wait(rt::Quiet));
    writable_.TryTake();
  }
}

}  // namespace vrx::session
