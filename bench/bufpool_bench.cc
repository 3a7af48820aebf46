// Buffer pools and the byte budget on the data path: a Get/Put pair and a
// reserve/release pair, on one thread and on eight at once. The allocs/op
// counter shows that the pools allocate nothing once warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"

#include "bench/allocations.h"

namespace vrx::bufpool {
namespace {

using bench::allocations;
using bench::reportAllocations;

void BM_GetPut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Warm this thread's cache first: the steady state is what matters.
  Put(Get(n));
  long before = allocations.load();
  for (auto _ : state) {
    Buffer b = Get(n);
    benchmark::DoNotOptimize(b.data());
    Put(std::move(b));
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_GetPut)->Arg(1024)->Arg(2048)->Arg(16384);
BENCHMARK(BM_GetPut)->Arg(2048)->Threads(8);

void BM_RecordGetPut(benchmark::State& state) {
  PutRecord(GetRecord());
  long before = allocations.load();
  for (auto _ : state) {
    Buffer b = GetRecord();
    benchmark::DoNotOptimize(b.data());
    PutRecord(std::move(b));
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_RecordGetPut);
BENCHMARK(BM_RecordGetPut)->Threads(8);

// Buffers held in bursts, as a carrier writer holds a window of records.
void BM_GetPutBurst(benchmark::State& state) {
  constexpr int burst = 64;
  Buffer held[burst];
  for (auto& b : held) b = Get(PacketSize);
  for (auto& b : held) Put(std::move(b));
  long before = allocations.load();
  for (auto _ : state) {
    for (auto& b : held) b = Get(PacketSize);
    for (auto& b : held) Put(std::move(b));
  }
  reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_GetPutBurst);
BENCHMARK(BM_GetPutBurst)->Threads(8);

// Buffers taken on one thread and returned on another, as a carrier reader
// hands records to a session that frees them on its own loop: thread 0 gets
// blocks and passes them through a single-producer ring, thread 1 puts them
// back. Both run the same number of iterations.
struct Ring {
  static constexpr std::size_t size = 1024;
  Buffer slots[size];
  std::atomic<std::size_t> head{0}, tail{0};
};
Ring ring;

void BM_GetHereOtherThreadPuts(benchmark::State& state) {
  long before = allocations.load();
  if (state.thread_index() == 0) {
    for (auto _ : state) {
      Buffer b = Get(PacketSize);
      std::size_t h = ring.head.load(std::memory_order_relaxed);
      while (h - ring.tail.load(std::memory_order_acquire) == Ring::size) {
      }
      ring.slots[h % Ring::size] = std::move(b);
      ring.head.store(h + 1, std::memory_order_release);
    }
  } else {
    for (auto _ : state) {
      std::size_t t = ring.tail.load(std::memory_order_relaxed);
      while (t == ring.head.load(std::memory_order_acquire)) {
      }
      Put(std::move(ring.slots[t % Ring::size]));
      ring.tail.store(t + 1, std::memory_order_release);
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_GetHereOtherThreadPuts)->Threads(2)->UseRealTime();

// The allocator's own round trip, for scale.
void BM_MallocFree(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(n);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(2048)->Arg(16384);
BENCHMARK(BM_MallocFree)->Arg(2048)->Threads(8);

Budget& sharedBudget() {
  static Budget b(std::int64_t{1} << 40);
  return b;
}

void BM_BudgetReserveRelease(benchmark::State& state) {
  Budget& b = sharedBudget();
  const std::int64_t keep = b.Limit() / 4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.TryReserveKeeping(1500, keep));
    b.Release(1500);
  }
}
BENCHMARK(BM_BudgetReserveRelease);
BENCHMARK(BM_BudgetReserveRelease)->Threads(8);

}  // namespace
}  // namespace vrx::bufpool

BENCHMARK_MAIN();
