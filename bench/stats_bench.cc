// The statistics on the relays' path: counting one chunk on a flow (Add for
// a connection, AddOn for an association) beside one and two bare atomic
// increments, and a flow's whole life (Begin, Route, one chunk, Close) on one
// thread and on eight. Every operator new in the process is counted, so the
// allocs/op counter shows what a counted chunk allocates.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "engine/internal/stats/collector.h"

namespace {
// Per thread, so that one thread's setting up does not show in another's
// count.
thread_local long allocations = 0;
}

// GCC sees malloc behind an inlined operator new and then warns about the
// matching delete's free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vrx::stats {
namespace {

constexpr int64_t chunk = 16384;

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                   benchmark::Counter::kAvgIterations);
}

// The reference: what the counting path could cost at the least.
std::atomic<uint64_t> shared1{0}, shared2{0};

void BM_AtomicIncrement(benchmark::State& state) {
  alignas(64) std::atomic<uint64_t> own{0};
  std::atomic<uint64_t>& a = state.threads() > 1 ? shared1 : own;
  for (auto _ : state) a.fetch_add(chunk, std::memory_order_relaxed);
  benchmark::DoNotOptimize(a.load());
}
BENCHMARK(BM_AtomicIncrement);
BENCHMARK(BM_AtomicIncrement)->Threads(8);

// A flow's counter and its path row's: the two increments a chunk makes.
void BM_TwoAtomicIncrements(benchmark::State& state) {
  alignas(64) std::atomic<uint64_t> own{0};
  for (auto _ : state) {
    own.fetch_add(chunk, std::memory_order_relaxed);
    shared2.fetch_add(chunk, std::memory_order_relaxed);
  }
  benchmark::DoNotOptimize(own.load());
}
BENCHMARK(BM_TwoAtomicIncrements);
BENCHMARK(BM_TwoAtomicIncrements)->Threads(8);

std::shared_ptr<Collector> collector;

void setUp(const benchmark::State&) { collector = Collector::New(); }
void tearDown(const benchmark::State&) { collector.reset(); }

// One chunk on a connection routed on the direct path; with eight threads
// each counts on its own flow and all on the one direct row.
void BM_Add(benchmark::State& state) {
  FlowPtr f = collector->Begin(false, flow::SOCKS);
  f->Route(Path{});
  long before = allocations;
  for (auto _ : state) f->Add(chunk, 0);
  reportAllocations(state, before);
  f->Close();
}
BENCHMARK(BM_Add)->Setup(setUp)->Teardown(tearDown);
BENCHMARK(BM_Add)->Threads(8)->Setup(setUp)->Teardown(tearDown);

// One datagram on an association whose datagrams alternate between two
// paths, both remembered.
void BM_AddOn(benchmark::State& state) {
  FlowPtr f = collector->Begin(true, flow::TUN);
  const Path paths[2] = {Path{"n1"}, Path{}};
  f->AddOn(paths[0], 1, 0);
  f->AddOn(paths[1], 1, 0);
  long before = allocations;
  unsigned i = 0;
  for (auto _ : state) f->AddOn(paths[i++ & 1], 1200, 0);
  reportAllocations(state, before);
  f->Close();
}
BENCHMARK(BM_AddOn)->Setup(setUp)->Teardown(tearDown);
BENCHMARK(BM_AddOn)->Threads(8)->Setup(setUp)->Teardown(tearDown);

// A flow's whole life: Begin, Route, one chunk, Close (which puts it into
// the ring of ended flows, pushing out the oldest).
void BM_FlowLife(benchmark::State& state) {
  const Path node{"n1"};
  long before = allocations;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    FlowPtr f = collector->Begin(false, flow::SOCKS);
    f->Route(node);
    f->Add(chunk, chunk);
    f->Close();
  }
  // The reported time is the run's wall time over all threads' flows; this
  // is how long one flow took on its own thread, waiting for the lock
  // included.
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  state.counters["ns/flow/thread"] = benchmark::Counter(took.count() / static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kAvgThreads);
  reportAllocations(state, before);
}
BENCHMARK(BM_FlowLife)->Setup(setUp)->Teardown(tearDown);
BENCHMARK(BM_FlowLife)->Threads(8)->UseRealTime()->Setup(setUp)->Teardown(tearDown);

}  // namespace
}  // namespace vrx::stats

BENCHMARK_MAIN();
