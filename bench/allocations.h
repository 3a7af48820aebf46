// Counts every allocation in the process, through malloc and calloc (which
// operator new and the pools' block allocations reach), so a benchmark can
// report what one operation allocates once warm. Include it from exactly one
// file of a benchmark program: it replaces the C library's entry points.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_malloc(size_t);

namespace vrx::bench {
inline std::atomic<long> allocations{0};
}  // namespace vrx::bench

extern "C" void* calloc(size_t n, size_t size) {
  vrx::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* malloc(size_t size) {
  vrx::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace vrx::bench {
// The allocations since before, per iteration, as the allocs/op counter.
inline void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}
}  // namespace vrx::bench
