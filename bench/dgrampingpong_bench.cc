// The round trip of an interactive datagram flow that the node echoes, over
// two stream carriers: idle, and while a bulk flow from the client fills the
// carriers. The path is bare loopback, where the round trip is the sessions'
// own processing, or a relay with a real round trip and a bottleneck shared
// by the carriers, the path the interactive flow's short queue is made for;
// the idle and the loaded rounds of one path cross the same relay settings.
// Each iteration's time is the median of 50 round trips of which the lost
// ones are left out, or the largest duration when none came back.
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/internal/session/sessiontest/dgramload.h"

namespace {

using namespace vrx;
using namespace std::chrono_literals;

// path:0 is loopback; the others a round trip and a rate in bits per second.
const std::array<session::sessiontest::LoadPath, 3> paths{{
    {},
    {.OneWay = 5ms, .Rate = 200'000'000 / 8},
    {.OneWay = 20ms, .Rate = 50'000'000 / 8},
}};

void BM_DatagramPingPong(benchmark::State& state) {
  auto path = paths.at(static_cast<size_t>(state.range(0)));
  bool withBulk = state.range(1) != 0;
  session::sessiontest::LoadPair lp(2, path);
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
  // What the client's carriers hold and measure, sampled after each round:
  // whether the ping waits behind a queue that the flight limit allows.
  std::array<double, 2> flight{}, srtt{}, minRTT{};
  std::array<uint64_t, 2> sent0{};
  auto info0 = lp.Client->CarrierInfo();
  for (size_t i = 0; i < info0.size() && i < 2; i++) sent0[i] = info0[i].Delivered;
  for (auto _ : state) {
    auto rtt = lp.PingPong(1, 50);
    state.SetIterationTime(std::chrono::duration<double>(rtt).count());
    auto info = lp.Client->CarrierInfo();
    for (size_t i = 0; i < info.size() && i < 2; i++) {
      flight[i] += static_cast<double>(info[i].InFlight);
      srtt[i] += std::chrono::duration<double>(info[i].SRTT).count();
      minRTT[i] += std::chrono::duration<double>(info[i].MinRTT).count();
    }
  }
  auto info = lp.Client->CarrierInfo();
  double rounds = static_cast<double>(state.iterations());
  for (size_t i = 0; i < info.size() && i < 2; i++) {
    std::string c = "c" + std::to_string(i) + "_";
    state.counters[c + "flight_KB"] = flight[i] / rounds / 1e3;
    state.counters[c + "srtt_ms"] = srtt[i] / rounds * 1e3;
    state.counters[c + "minrtt_ms"] = minRTT[i] / rounds * 1e3;
    state.counters[c + "MB"] = static_cast<double>(info[i].Delivered - sent0[i]) / 1e6;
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
  // The path's rate in the same unit, 0 on loopback.
  state.counters["path_MBps"] = static_cast<double>(path.Rate) / 1e6;
}
// A round over a relayed path takes a second or more (ten when pings are
// lost behind a queue), so those run fewer rounds.
BENCHMARK(BM_DatagramPingPong)
    ->ArgsProduct({{0}, {0, 1}})
    ->ArgNames({"path", "bulk"})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatagramPingPong)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"path", "bulk"})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
