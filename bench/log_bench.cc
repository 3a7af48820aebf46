// The file logger's costs on the logging thread, each beside spdlog's
// asynchronous logger doing the same in the same run:
//   Accepted: a record that is formatted and queued (the writer drains
//     between batches, so every record is taken);
//   Limited: a record its message's rate limit refuses;
//   Dropped: a record refused because the queue is full;
//   Stalled: per-call latency (p50, p99, max) while the writer takes 1 ms
//     per record, so the queue fills and stays full.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "engine/internal/logx/file.h"

namespace {

using namespace vrx;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int batch = 2000;
constexpr auto took = 1500ms;

std::string benchDir() {
  char tmpl[] = "/tmp/vrx-bench-log-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Every reading is 100 ms after the last, so each record of one message
// finds a token: the accepted path with its rate-limit look-up, never refused.
class stridingClock final : public rt::Clock {
 public:
  rt::TimePoint Now() const override { return rt::TimePoint(std::chrono::nanoseconds(t_.fetch_add(100'000'000))); }
  rt::WallTime Wall() const override { return std::chrono::system_clock::now(); }
  rt::Duration Boot() const override { return {}; }
  asio::awaitable<void> Sleep(rt::Duration) override {
    // The writer's report tick: never due within a benchmark.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await t.async_wait(asio::use_awaitable);
  }
  std::shared_ptr<rt::TimerHandle> AfterFunc(rt::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable std::atomic<int64_t> t_{3'600'000'000'000};
};

// The file logger with its writer loop on a thread of its own.
struct vrxLogger {
  explicit vrxLogger(rt::Clock* clock, std::function<void(std::string_view)> console = nullptr, bool run = true)
      : dir(benchDir()) {
    auto l = logx::FileLogger::New({.Dir = dir, .Name = "bench", .Console = std::move(console), .Clock = clock});
    if (!l) throw std::runtime_error(l.error().Message());
    log = *l;
    if (!run) return;
    auto [c, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    done = asio::co_spawn(io, log->Run(c), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~vrxLogger() {
    if (stop) {
      stop();
      done.wait();
      thread.join();
    }
    log->Shutdown(std::chrono::steady_clock::now() + 1s);
    std::filesystem::remove_all(dir);
  }
  void drained() const {
    while (log->Queued() != 0) std::this_thread::sleep_for(50us);
  }
  std::string dir;
  std::shared_ptr<logx::FileLogger> log;
  asio::io_context io;
  rt::CancelFunc stop;
  std::future<void> done;
  std::thread thread;
};

// spdlog's asynchronous logger: the caller formats the message and queues
// it; the pool's thread adds time and level and writes the file.
struct spdLogger {
  explicit spdLogger(spdlog::sink_ptr sink = nullptr, size_t queue = 8192)
      : dir(benchDir()), pool(std::make_shared<spdlog::details::thread_pool>(queue, 1)) {
    if (!sink) sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/bench.log");
    log = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
  }
  ~spdLogger() {
    drained();
    log.reset();
    pool.reset();
    std::filesystem::remove_all(dir);
  }
  void drained() const {
    while (pool->queue_size() != 0) std::this_thread::sleep_for(50us);
  }
  std::string dir;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> log;
};

// Logs in batches the queues hold whole, waiting outside the timing for the
// writer to catch up after each.
template <class Log, class Drained>
void batches(benchmark::State& state, Log logOne, Drained drained) {
  int n = 0;
  for (auto _ : state) {
    logOne();
    if (++n == batch) {
      state.PauseTiming();
      drained();
      n = 0;
      state.ResumeTiming();
    }
  }
}

void BM_AcceptedVrx(benchmark::State& state) {
  stridingClock clock;
  vrxLogger l(&clock);
  batches(
      state, [&] { l.log->Info("flow closed", "node", "n1", "bytes", 12345, "took", took); }, [&] { l.drained(); });
  state.counters["dropped"] = double(l.log->Dropped());
}

void BM_AcceptedSpdlog(benchmark::State& state) {
  spdLogger l;
  batches(
      state, [&] { l.log->info("flow closed node={} bytes={} took={}", "n1", 12345, "1.5s"); },
      [&] { l.drained(); });
  state.counters["dropped"] = double(l.pool->overrun_counter());
}

void BM_LimitedVrx(benchmark::State& state) {
  vrxLogger l(nullptr);
  for (int i = 0; i < 100; i++) l.log->Info("flow closed", "node", "n1", "bytes", 12345, "took", took);
  for (auto _ : state) l.log->Info("flow closed", "node", "n1", "bytes", 12345, "took", took);
}

void BM_DroppedVrx(benchmark::State& state) {
  stridingClock clock;
  vrxLogger l(&clock, nullptr, false);  // no writer: the queue stays full
  for (size_t i = 0; i < logx::queueRecords; i++) l.log->Info("flow closed", "node", "n1");
  for (auto _ : state) l.log->Info("flow closed", "node", "n1", "bytes", 12345, "took", took);
  state.counters["dropped"] = double(l.log->Dropped());
}

// The same refusal in spdlog: a level it does not log.
void BM_FilteredSpdlog(benchmark::State& state) {
  spdLogger l;
  l.log->set_level(spdlog::level::warn);
  for (auto _ : state) l.log->info("flow closed node={} bytes={} took={}", "n1", 12345, "1.5s");
}

// The writers stall for a millisecond per record, as on a stuck disk, until
// the measurement ends.
std::atomic<bool> stalled{true};
void stall() {
  if (stalled.load()) std::this_thread::sleep_for(1ms);
}

class slowSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg&) override { stall(); }
  void flush_() override {}
};

template <class F>
void latencies(benchmark::State& state, F logOne) {
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    logOne();
    ns.push_back((std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_ns"] = double(ns[ns.size() / 2]);
  state.counters["p99_ns"] = double(ns[ns.size() * 99 / 100]);
  state.counters["max_ns"] = double(ns.back());
}

void BM_StalledVrx(benchmark::State& state) {
  stridingClock clock;
  stalled = true;
  vrxLogger l(&clock, [](std::string_view) { stall(); });
  latencies(state, [&] { l.log->Info("flow closed", "node", "n1", "bytes", 12345, "took", took); });
  state.counters["dropped"] = double(l.log->Dropped());
  stalled = false;
}

void BM_StalledSpdlog(benchmark::State& state) {
  stalled = true;
  spdLogger l(std::make_shared<slowSink>());
  latencies(state, [&] { l.log->info("flow closed node={} bytes={} took={}", "n1", 12345, "1.5s"); });
  state.counters["dropped"] = double(l.pool->overrun_counter());
  stalled = false;
}

BENCHMARK(BM_AcceptedVrx);
BENCHMARK(BM_AcceptedSpdlog);
BENCHMARK(BM_LimitedVrx);
BENCHMARK(BM_DroppedVrx);
BENCHMARK(BM_FilteredSpdlog);
BENCHMARK(BM_StalledVrx)->Iterations(200000);
BENCHMARK(BM_StalledSpdlog)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
