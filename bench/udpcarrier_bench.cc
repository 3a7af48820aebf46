// Records through a UDP carrier over loopback, straight to a node on the
// same machine: the client's carrier and a stand-in session writing 1175-byte
// records on one loop, the node opening them and acknowledging each on
// another. Besides the rate it reports the CPU time per data record of each
// end's loop thread, user and system time (the kernel's work in their system
// calls included), and of the whole process, from getrusage.
#include <sys/resource.h>

#include <chrono>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/loopcpu.h"
#include "engine/internal/carrier/udptest.h"
#include "engine/internal/rt/testing.h"

namespace {

using namespace vrx;
using namespace vrx::carrier;

using bench::cpuSeconds;
using bench::loopCPU;

void BM_UDPCarrierRecords(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  for (auto _ : state) {
    udptest::PumpSink sink;
    udptest::Loopback net(1);
    sink.Attach(*net.node);
    UDPTarget t = net.crypto.Target(net.node->Addr(0));
    auto a = rt::testing::RunOn(net.client, StartUDP({}, t));
    auto out = rt::testing::RunOn(net.client, (*a)->Wait({}));
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    state.SetLabel(out->second.Cipher.String());
    udptest::Pump pump(out->first, net.client, {.bytes = bytes, .window = 256});

    double client0 = loopCPU(net.loops.At(0));
    double node0 = loopCPU(net.loops.At(1));
    double proc0 = cpuSeconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    pump.Start();
    if (!pump.AwaitDone(std::chrono::seconds(300))) {
      state.SkipWithError("records were not acknowledged in time");
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double client = loopCPU(net.loops.At(0)) - client0;
    double node = loopCPU(net.loops.At(1)) - node0;
    double proc = cpuSeconds(RUSAGE_SELF) - proc0;
    auto stats = out->first->Stats();
    pump.Stop();

    state.SetIterationTime(secs);
    double records = static_cast<double>(pump.Records());
    state.counters["records_per_s"] = records / secs;
    state.counters["MB_per_s"] = static_cast<double>(sink.Bytes()) / secs / 1e6;
    state.counters["client_cpu_us_per_record"] = client / records * 1e6;
    state.counters["node_cpu_us_per_record"] = node / records * 1e6;
    state.counters["process_cpu_us_per_record"] = proc / records * 1e6;
    state.counters["resent"] = static_cast<double>(pump.Resent());
    state.counters["acks_received"] = static_cast<double>(stats.Received);
  }
}
BENCHMARK(BM_UDPCarrierRecords)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
