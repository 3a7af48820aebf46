// Records through a client's UDP carrier over loopback into the node's own
// UDP intake: the port set reads the port and routes every datagram into
// the node carrier's ring, a stand-in session opens the records on the node
// carrier and answers each with an acknowledgement written back through it,
// on the carrier's loop as the node's session runs it. Besides the rate it
// reports the CPU time per data record of each end: the node's loop threads
// and the client's loop thread, user and system time (the kernel's work in
// their system calls included), from getrusage.
#include <chrono>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/loopcpu.h"
#include "engine/internal/carrier/udptest.h"
#include "engine/internal/node/udptestnode.h"
#include "engine/internal/rt/testing.h"

namespace {

using namespace vrx;
using namespace vrx::carrier;
namespace asio = boost::asio;

// Every loop thread of the node: the ports' readers, the carriers' tasks and
// the intake.
double nodeCPU(node::udptestnode::Node& n) { return bench::loopCPU(n.loops.At(0)) + bench::loopCPU(n.loops.At(1)); }
bench::Switches nodeSwitches(node::udptestnode::Node& n) {
  return bench::loopSwitches(n.loops.At(0)) + bench::loopSwitches(n.loops.At(1));
}

// The node's half of the stand-in session, on the node carrier.
asio::awaitable<void> serve(std::shared_ptr<NodeUDPConn> c, udptest::PumpSink* sink) {
  std::vector<uint8_t> buf(bufpool::RecordSize);
  std::array<uint8_t, framedReserve + udptest::PumpSink::AnswerSize> out{};
  uint64_t num = 0;
  for (;;) {
    auto r = co_await c->ReadRecord(buf);
    if (!r) co_return;
    if (!sink->Answer(r->Plaintext, std::span<uint8_t, udptest::PumpSink::AnswerSize>(out.data() + framedReserve,
                                                                                      udptest::PumpSink::AnswerSize)))
      continue;
    // A lost acknowledgement is made good by the next one.
    (void)co_await c->WriteRecord(num++, out);
  }
}

void BM_NodeUDPRecords(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
  for (auto _ : state) {
    node::udptestnode::Node node;
    rt::Loops client{1, 1};
    auto ex = client.At(0).get_executor();
    std::promise<std::shared_ptr<NodeUDPConn>> attached;
    node.onAttach = [&attached](std::shared_ptr<NodeUDPConn> c) { attached.set_value(std::move(c)); };

    UDPTarget t;
    t.Addr = UDPAddr(asio::ip::make_address("127.0.0.1"), node.port);
    t.Keys = node.keys;
    t.Config = node.device();
    t.RetryBase = udpRetryFloor;
    auto a = rt::testing::RunOn(ex, StartUDP({}, t));
    auto out = a ? rt::testing::RunOn(ex, (*a)->Wait({})) : Result<std::pair<std::shared_ptr<UDPConn>, handshake::Welcome>>(a.error());
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    // The cipher the two ends agreed on: AES-GCM where the processor has
    // it, as between a client and a node of the product.
    state.SetLabel(out->second.Cipher.String());
    udptest::PumpSink sink;
    udptest::Pump pump(out->first, ex, {.bytes = bytes, .window = 256});
    double node0 = nodeCPU(node);
    double client0 = bench::loopCPU(client.At(0));
    auto nodeSw0 = nodeSwitches(node);
    auto clientSw0 = bench::loopSwitches(client.At(0));
    auto start = std::chrono::steady_clock::now();
    // The intake hands the carrier on once the client's first record came.
    pump.Start();
    auto got = attached.get_future();
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      pump.Stop();
      state.SkipWithError("the node carrier was not confirmed");
      return;
    }
    auto nc = got.get();
    auto served = asio::co_spawn(nc->Executor(), serve(nc, &sink), asio::use_future);
    bool done = pump.AwaitDone(std::chrono::seconds(300));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double nodeSecs = nodeCPU(node) - node0;
    double clientSecs = bench::loopCPU(client.At(0)) - client0;
    auto nodeSw = nodeSwitches(node) - nodeSw0;
    auto clientSw = bench::loopSwitches(client.At(0)) - clientSw0;
    auto st = node.ps->Stats();
    pump.Stop();
    (void)nc->Close();
    served.wait();
    if (!done) {
      state.SkipWithError("records were not acknowledged in time");
      return;
    }

    state.SetIterationTime(secs);
    double records = static_cast<double>(pump.Records());
    state.counters["records_per_s"] = records / secs;
    state.counters["MB_per_s"] = static_cast<double>(sink.Bytes()) / secs / 1e6;
    state.counters["node_cpu_us_per_record"] = nodeSecs / records * 1e6;
    state.counters["client_cpu_us_per_record"] = clientSecs / records * 1e6;
    state.counters["resent"] = static_cast<double>(pump.Resent());
    // Per thousand records: how often each end's loops waited for work, and
    // how often other programs took their core.
    state.counters["node_waits_per_krecord"] = nodeSw.Waits / records * 1e3;
    state.counters["node_preempted_per_krecord"] = nodeSw.Preempted / records * 1e3;
    state.counters["client_waits_per_krecord"] = clientSw.Waits / records * 1e3;
    state.counters["client_preempted_per_krecord"] = clientSw.Preempted / records * 1e3;
    state.counters["ring_drops"] = static_cast<double>(st.RingDrops);
  }
}
BENCHMARK(BM_NodeUDPRecords)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
