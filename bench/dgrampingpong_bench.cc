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
  auto t0 = std::chrono::steady_clock::now();
  uint64_t got0 = bulkGot.load();
  for (auto _ : state) {
    auto rtt = lp.PingPong(1, 50);
    state.SetIterationTime(std::chrono::duration<double>(rtt).count());
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t got = bulkGot.load() - got0;
  stop = true;
  if (bulk.joinable()) bulk.join();
  state.counters["bulk_datagrams"] = static_cast<double>(bulkGot.load());
  // What the bulk flow delivered meanwhile, in payload bytes per second, and
  // what the client dropped of it for want of room on the carriers.
  state.counters["bulk_MBps"] = static_cast<double>(got * session::sessiontest::LoadPair::BulkPayload) / took / 1e6;
  auto st = lp.Client->Stats();
  state.counters["bulk_dropped"] = static_cast<double>(st.Datagrams.BulkExpired + st.Datagrams.BulkDisplaced);
}
BENCHMARK(BM_DatagramPingPong)->Arg(0)->Arg(1)->ArgName("bulk")->Iterations(20)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
