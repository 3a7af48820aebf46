#include "engine/internal/netconn/loopconn.h"

#include <algorithm>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/record/record.h"
#include "engine/internal/rt/looptimer.h"
#include "engine/internal/rt/onloop.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netconn {

asio::awaitable<Result<void>> Conn::Write(std::span<const uint8_t> data) {
  const std::span<const uint8_t> parts[1] = {data};
  co_return co_await WriteParts(parts);
}

asio::awaitable<Result<size_t>> Conn::ReadParts(std::span<const std::span<uint8_t>> parts) {
  for (auto p : parts) {
    if (!p.empty()) co_return co_await Read(p);
  }
  co_return size_t{0};
}

asio::awaitable<Result<std::span<uint8_t>>> Conn::ReadView() { co_return std::span<uint8_t>{}; }

asio::awaitable<Result<size_t>> Conn::ReadViews(std::span<std::span<uint8_t>> parts) {
  if (parts.empty()) co_return size_t{0};
  auto v = co_await ReadView();
  if (!v) co_return v.error();
  if (v->empty()) co_return size_t{0};
  parts[0] = *v;
  co_return size_t{1};
}

asio::awaitable<Result<void>> Conn::WriteInPlace(std::span<const InPlace> recs) {
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(recs.size());
  for (const InPlace& r : recs) parts.push_back(r.Buf.first(r.N));
  co_return co_await WriteParts(parts);
}

Result<void> Conn::SetDeadline(TimePoint t) {
  if (auto r = SetReadDeadline(t); !r) return r;
  return SetWriteDeadline(t);
}

asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && errs::Is(n.error(), ErrEOF)) co_return record::ErrUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  Result<void> ok;
  co_return ok;
}

LoopConn::~LoopConn() {
  for (auto& d : dirs_) rt::StopAndSettle(d.timer.get());
}

bool LoopConn::passed(direction dir) const {
  int64_t d = dirs_[dir].deadline.load(std::memory_order_acquire);
  return d != 0 && clock_.Now().time_since_epoch().count() >= d;
}

Error LoopConn::check(direction dir) const {
  if (closed()) return ErrClosed;
  if (passed(dir)) return ErrDeadline;
  return {};
}

Result<void> LoopConn::setDeadline(direction dir, TimePoint t) {
  if (closed()) return ErrClosed;
  // A deadline exactly at the clock's epoch moves a tick so that it still
  // counts as one.
  int64_t ticks = t == TimePoint{} ? 0 : std::max<int64_t>(t.time_since_epoch().count(), 1);
  state& s = dirs_[dir];
  s.deadline.store(ticks, std::memory_order_seq_cst);
  // With no operation waiting there is nothing to time: the next wait arms
  // the timer for the deadline then in force, and an operation that does
  // not wait checks it itself. Most writes never wait, so most connections
  // never arm a timer. The store above and the load below pair with the
  // opposite order in begin: either the wait sees the new deadline or this
  // sees the wait and posts.
  if (!s.waiting.load(std::memory_order_seq_cst)) return {};
  // Writers move the deadline forward on every record; a timer per move
  // would cost more than the record. A timer already armed for an earlier
  // time re-arms itself for the deadline then in force when it fires, and a
  // cleared deadline just finds nothing to do there. The store above and the
  // load below pair with the opposite order in apply, so either the loop
  // sees the new deadline or this sees the timer gone and posts.
  const int64_t armed = s.armed.load(std::memory_order_seq_cst);
  if (ticks == 0 || (armed != 0 && ticks >= armed)) return {};
  auto self = shared_from_this();
  asio::post(ex_, [self, dir] { self->apply(dir); });
  return {};
}

void LoopConn::begin(direction dir) {
  state& s = dirs_[dir];
  // A wait hands the loop to its other tasks anyway.
  s.run = 0;
  s.waiting.store(true, std::memory_order_seq_cst);
  if (closed()) return;
  const int64_t d = s.deadline.load(std::memory_order_seq_cst);
  if (d == 0) return;
  const int64_t armed = s.armed.load(std::memory_order_relaxed);
  if (armed == 0 || d < armed) arm(dir, d);
  // Never woken from here: the wait is not bound to its slot yet. A
  // deadline that passed meanwhile wakes it from the loop's queue (a fake
  // clock fires a timer set in its past only when next moved).
  if (passed(dir)) {
    auto self = shared_from_this();
    asio::post(ex_, [self, dir] { self->apply(dir); });
  }
}

void LoopConn::apply(direction dir) {
  state& s = dirs_[dir];
  if (s.timer) {
    s.timer->Stop();
    s.timer.reset();
  }
  s.armed.store(0, std::memory_order_seq_cst);
  if (closed()) return;
  int64_t d = s.deadline.load(std::memory_order_seq_cst);
  if (d == 0 || !s.waiting.load(std::memory_order_relaxed)) return;
  if (passed(dir)) {
    wake(dir);
    return;
  }
  arm(dir, d);
}

void LoopConn::arm(direction dir, int64_t d) {
  state& s = dirs_[dir];
  if (s.timer) s.timer->Stop();
  std::weak_ptr<LoopConn> weak = weak_from_this();
  // A deadline that moved meanwhile arms the next timer instead of waking.
  auto fire = [weak, dir] {
    if (auto self = weak.lock()) self->apply(dir);
  };
  s.armed.store(d, std::memory_order_seq_cst);
  // The loop's own timer, as the connection's work is the loop's.
  s.timer = rt::AfterFuncAtOn(clock_, ex_, TimePoint(rt::Duration(d)), std::move(fire));
}

void LoopConn::wake(direction dir) {
  if (dirs_[dir].waiting.load(std::memory_order_relaxed)) dirs_[dir].cancel.emit(asio::cancellation_type::terminal);
}

Result<void> LoopConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // On the loop itself it closes at once, with no trip through the queue;
  // from elsewhere it goes behind what was posted before.
  auto self = shared_from_this();
  asio::dispatch(ex_, [self] { self->shut(); });
  return {};
}

bool LoopConn::retire() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  stopTimers();
  for (auto& d : dirs_) d.armed.store(0, std::memory_order_seq_cst);
  return true;
}

void LoopConn::stopTimers() {
  for (auto& d : dirs_) {
    if (d.timer) {
      d.timer->Stop();
      d.timer.reset();
    }
  }
}

void LoopConn::shut() {
  stopTimers();
  wake(reading);
  wake(writing);
  closeHere();
}

// A read that finds bytes waiting, or a write that finds room, completes
// without leaving the loop; a task that keeps finding them (a download that
// arrives as fast as it is read, an upload into a wide window) would keep
// the loop from every other task on it. A carrier's reader on such a
// download held back the writer beside it, whose socket had long turned
// writable again, until its write deadline passed while the peer waited for
// its records. So after maxRun operations of a direction that did not wait,
// the next one first lets the loop's queue run.
template <class T>
asio::awaitable<T> LoopConn::inTurn(direction dir, asio::awaitable<T> op) {
  state& s = dirs_[dir];
  if (++s.run > maxRun) {
    s.run = 0;
    co_await asio::post(ex_, asio::use_awaitable);
  }
  co_return co_await std::move(op);
}

asio::awaitable<Result<size_t>> LoopConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  co_return co_await rt::OnLoop(ex_, inTurn(reading, readHere(buf)));
}

asio::awaitable<Result<size_t>> LoopConn::ReadParts(std::span<const std::span<uint8_t>> parts) {
  auto self = shared_from_this();
  co_return co_await rt::OnLoop(ex_, inTurn(reading, readPartsHere(parts)));
}

asio::awaitable<Result<size_t>> LoopConn::readPartsHere(std::span<const std::span<uint8_t>> parts) {
  for (auto p : parts) {
    if (!p.empty()) co_return co_await readHere(p);
  }
  co_return size_t{0};
}

asio::awaitable<Result<void>> LoopConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  auto self = shared_from_this();
  Error err = co_await rt::OnLoop(ex_, inTurn(writing, writeHere(parts)));
  Result<void> r;
  if (err) r = err;
  co_return r;
}

}  // namespace vrx::netconn
