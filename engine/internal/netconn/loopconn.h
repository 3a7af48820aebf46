// What every connection owned by one event loop shares: the hop onto that
// loop, sticky per-direction deadlines that cancel only their own
// direction's wait, turns for the loop's other tasks while a direction
// never has to wait, and a Close that reaches the loop from any thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "engine/internal/netconn/conn.h"

namespace vrx::netconn {

class LoopConn : public Conn, public std::enable_shared_from_this<LoopConn> {
 public:
  // Operations of one direction in a row that may complete without waiting
  // before the next one lets the loop's other tasks run first.
  static constexpr int maxRun = 16;

  ~LoopConn() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) final;
  asio::awaitable<Result<size_t>> ReadParts(std::span<const std::span<uint8_t>> parts) final;
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) final;
  Result<void> SetReadDeadline(TimePoint t) final { return setDeadline(reading, t); }
  Result<void> SetWriteDeadline(TimePoint t) final { return setDeadline(writing, t); }
  Result<void> Close() final;
  rt::Clock& DeadlineClock() const final { return clock_; }

  const asio::any_io_executor& Executor() const noexcept { return ex_; }

 protected:
  enum direction { reading = 0, writing = 1 };

  LoopConn(asio::any_io_executor ex, rt::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}

  // These run on the loop. An operation that waits binds its wait to
  // slot(dir) between begin(dir) and end(dir); a deadline or Close cancels
  // it, and the operation reports check(dir).
  virtual asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf) = 0;
  // Connections that can scatter a read override this; by default it fills
  // the first non-empty part.
  virtual asio::awaitable<Result<size_t>> readPartsHere(std::span<const std::span<uint8_t>> parts);
  virtual asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>> parts) = 0;
  virtual void closeHere() = 0;

  // ErrClosed, ErrDeadline, or none.
  Error check(direction dir) const;
  asio::cancellation_slot slot(direction dir) { return dirs_[dir].cancel.slot(); }
  void begin(direction dir);
  void end(direction dir) { dirs_[dir].waiting.store(false, std::memory_order_seq_cst); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // On the loop, while no operation is under way: ends the connection as
  // Close would, timers and all, but leaves the descriptor to a successor
  // that takes it over. False when it was closed already.
  bool retire();

 private:
  struct state {
    std::atomic<int64_t> deadline{0};  // clock ticks since its epoch; 0: none
    // When the loop's timer fires, in the same ticks; 0: no timer. Written
    // on the loop only.
    std::atomic<int64_t> armed{0};
    // An operation of this direction waits (written on the loop only).
    // Only a wait needs the timer: an operation that does not wait checks
    // the deadline itself.
    std::atomic<bool> waiting{false};
    // Loop state.
    std::shared_ptr<rt::TimerHandle> timer;
    asio::cancellation_signal cancel;
    // Operations since this direction last waited or gave the loop a turn.
    int run = 0;
  };

  template <class T>
  asio::awaitable<T> inTurn(direction dir, asio::awaitable<T> op);

  Result<void> setDeadline(direction dir, TimePoint t);
  bool passed(direction dir) const;
  void apply(direction dir);
  void arm(direction dir, int64_t deadline);
  void wake(direction dir);
  void shut();
  // Stops both directions' deadline timers; on the loop.
  void stopTimers();

  asio::any_io_executor ex_;
  rt::Clock& clock_;
  std::atomic<bool> closed_{false};
  std::array<state, 2> dirs_;
};

}  // namespace vrx::netconn
