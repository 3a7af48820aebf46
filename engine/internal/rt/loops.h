// The program's event loops: N single-threaded io_contexts, one thread each,
// plus a bounded pool for blocking work (file writes, fsync, /proc scans,
// name lookups) that must never run on a loop thread.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrx::rt {

namespace asio = boost::asio;

class Loops {
 public:
  // loops = 0 means one per core, at least 2.
  explicit Loops(size_t loops = 0, size_t blockingThreads = 4);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t Size() const noexcept { return loops_.size(); }
  asio::io_context& At(size_t i) noexcept { return *loops_[i]->ctx; }
  // The loop for a new object, chosen in turn.
  asio::any_io_executor Next() noexcept;
  // The same, passing over the loop of ex while there is another: busy
  // work kept off a loop whose tasks must answer promptly.
  asio::any_io_executor NextOtherThan(const asio::any_io_executor& ex) noexcept;
  asio::thread_pool& Blocking() noexcept { return pool_; }

  // Stops every loop and the pool and joins their threads. Idempotent.
  void Stop();

 private:
  struct Loop {
    std::unique_ptr<asio::io_context> ctx;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  asio::thread_pool pool_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// The executor a task runs on. A pool runs handlers on several threads at
// once, so the branches of a task's first-of-several wait would race the
// cancellation of the loser: a task given a pool runs on a strand of it.
// Any other executor is returned as it is.
asio::any_io_executor TaskExecutor(asio::any_io_executor ex);

// Runs fn on the blocking pool and resumes on the caller's executor with its
// result; an exception of fn is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> RunBlocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto home = co_await asio::this_coro::executor;
  // The continuation runs where the bound executor says: on the pool.
  co_await asio::post(asio::bind_executor(pool.get_executor(), asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> out;
    try {
      out.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(home, asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

}  // namespace vrx::rt
