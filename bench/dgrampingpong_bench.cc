// The round trip of an interactive datagram flow that the node echoes, over
// two stream carriers on loopback: idle, and while a bulk flow from the
// client fills the carriers. Each iteration's time is the median of 50
// round trips.
#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/internal/session/sessiontest/dgramload.h"

namespace {

using namespace vrx;
using namespace std::chrono_literals;

void BM_DatagramPingPong(benchmark::State& state) {
  bool withBulk = state.range(0) != 0;
  session::sessiontest::LoadPair lp(2);
  std::atomic<uint64_t> bulkGot{0};
  lp.EchoAndCount(1, [&](uint64_t) { bulkGot++; });
  std::atomic<bool> stop{false};
  std::thread bulk;
  if (withBulk && !lp.StartBulk(2, stop, bulk, 30s)) {
    stop = true;
    bulk.join();
    state.SkipWithError("the flow never turned bulk");
    return;
  }
  for (auto _ : state) {
    auto rtt = lp.PingPong(1, 50);
    state.SetIterationTime(std::chrono::duration<double>(rtt).count());
  }
  stop = true;
  if (bulk.joinable()) bulk.join();
  state.counters["bulk_datagrams"] = static_cast<double>(bulkGot.load());
}
BENCHMARK(BM_DatagramPingPong)->Arg(0)->Arg(1)->ArgName("bulk")->Iterations(20)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
