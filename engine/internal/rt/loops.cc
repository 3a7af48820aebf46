/*
 * Starts the event loop threads, hands out their executors in turn and shuts everything down in a
 * fixed order. The turn counter is shared by Next and NextOtherThan, which may be called from
 * several threads.
 */
#include "engine/internal/rt/loops.h"

#include <algorithm>

#include <boost/asio/strand.hpp>

#include "engine/internal/rt/timesource.h"

namespace vrx::rt {

asio::any_io_executor TaskExecutor(asio::any_io_executor ex) {
  if (ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(ex);
  return ex;
}

Loops::Loops(size_t loops, size_t blockingThreads) : pool_(std::max<size_t>(blockingThreads, 1)) {
  // hardware_concurrency may return 0 when the count is unknown; the maximum then gives 2.
  if (loops == 0) loops = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  for (size_t i = 0; i < loops; ++i) {
    auto l = std::make_unique<Loop>();
    // A concurrency hint of 1 lets Asio drop the locking a single thread
    // does not need.
    l->ctx = std::make_unique<asio::io_context>(1);
    // Keeps run() from returning while the loop has no work.
    l->guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(l->ctx->get_executor());
    asio::io_context* ctx = l->ctx.get();
    l->thread = std::thread([ctx] { ctx->run(); });
    loops_.push_back(std::move(l));
  }
}

Loops::~Loops() { Stop(); }

asio::any_io_executor Loops::Next() noexcept {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ctx->get_executor();
}

asio::any_io_executor Loops::NextOtherThan(const asio::any_io_executor& ex) noexcept {
  // An empty executor gives null, which matches no loop, so the first candidate is taken.
  const asio::execution_context* avoid = ex ? &asio::query(ex, asio::execution::context) : nullptr;
  for (;;) {
    auto& l = *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
    if (loops_.size() == 1 || l.ctx.get() != avoid) return l.ctx->get_executor();
  }
}

void Loops::Stop() {
  if (stopped_.exchange(true)) return;
  for (auto& l : loops_) l->ctx->stop();
  // Every loop is told to stop before the first join. Stop must not run on a loop thread, which
  // would then join itself.
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  // A timer function may still be posting to a loop from its own thread.
  SettleRealTimers();
  pool_.stop();
  pool_.join();
}

}  // namespace vrx::rt
