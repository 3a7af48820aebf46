// The datagram path's read of the node selector: fastMember for a named
// node and fastPick for the automatic pick (fastMember with an empty
// target adds a test of the target's length), beside one plain atomic load
// (the goal's reference) and a load of an atomic shared pointer (the form
// that touches a shared reference count on every read). Run with threads 1
// and 8, the rows interleaved:
//
//   taskset -c 2-7 build/release/bench/bench_selector --benchmark_filter=threads:8
//     --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "engine/internal/engine/selector.h"

namespace vrx::engine {
namespace {

class idleNode final : public candidate {
 public:
  void CloseFlow(uint64_t) override {}
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {true, {}}; }
  rt::Duration Idle() override { return rt::Duration(0); }
  bool Rejected() override { return false; }
  void SetWanted(bool) override {}
  bool Wanted() override { return true; }
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    return session::StreamPtr();
  }
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override { return {}; }
};

selector& shared() {
  static selector* s = [] {
    auto* sel = new selector(logx::Discard(), std::chrono::seconds(30));
    std::vector<member> ms;
    for (auto id : {"a", "b", "c", "d", "e", "f", "g", "h"}) ms.push_back({id, std::make_shared<idleNode>()});
    sel->use(ms, ms);
    sel->step("");
    return sel;
  }();
  return *s;
}

void BM_FastMemberNamed(benchmark::State& state) {
  auto& sel = shared();
  const std::string target = "f";
  for (auto _ : state) benchmark::DoNotOptimize(sel.fastMember(target));
}
BENCHMARK(BM_FastMemberNamed)->Threads(1)->Threads(8)->UseRealTime();

void BM_FastPick(benchmark::State& state) {
  auto& sel = shared();
  for (auto _ : state) benchmark::DoNotOptimize(sel.fastPick());
}
BENCHMARK(BM_FastPick)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<uint64_t> plain{7};
void BM_PlainAtomicLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plain.load(std::memory_order_acquire));
}
BENCHMARK(BM_PlainAtomicLoad)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<std::shared_ptr<const int>> published{std::make_shared<const int>(7)};
void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto p = published.load();
    benchmark::DoNotOptimize(*p);
  }
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vrx::engine

BENCHMARK_MAIN();
