// One stream through a client and a node session over one TLS stream
// carrier on loopback, each session on its own loop, beside the bare
// carrier moving full records over the same kind of pair in the same run;
// and one bulk stream striped over four TLS carriers against one.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/pair.h"
#include "bench/loopcpu.h"

namespace {

using namespace vrx;
using namespace vrx::session;
namespace asio = boost::asio;

constexpr size_t recordBuffer = 16448;
constexpr int recordsPerRound = 64;
constexpr int64_t bytesPerRound = int64_t{recordsPerRound} * 16366;

asio::awaitable<Error> sendRecords(carrier::ConnPtr c, std::vector<uint8_t>* buf, int count) {
  for (int i = 0; i < count; i++) {
    if (auto r = co_await c->WriteRecord(c->Sent(), *buf, 2 + carrier::maxTLSRecord); !r) co_return r.error();
  }
  co_return Error{};
}

asio::awaitable<Error> receiveRecords(carrier::ConnPtr c, std::vector<uint8_t>* buf, int count) {
  for (int i = 0; i < count; i++) {
    if (auto r = co_await c->ReadRecord(*buf); !r) co_return r.error();
  }
  co_return Error{};
}

void BM_BareTLSConn(benchmark::State& state) {
  rt::Loops loops(2);
  sessiontest::Pairs pairs(loops, 0, 1);
  auto p = pairs.Make(link::TLS, 1);
  if (!p) {
    state.SkipWithError("pair failed");
    return;
  }
  auto client = p->Client->Conn(), node = p->Node->Conn();
  std::vector<uint8_t> out(recordBuffer, 0x5a), in(recordBuffer);
  for (auto _ : state) {
    auto sent = asio::co_spawn(loops.At(0), sendRecords(client, &out, recordsPerRound), asio::use_future);
    auto got = asio::co_spawn(loops.At(1), receiveRecords(node, &in, recordsPerRound), asio::use_future);
    if (sent.get() || got.get()) {
      state.SkipWithError("record exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesPerRound);
  client->Close();
  node->Close();
  loops.Stop();
}
BENCHMARK(BM_BareTLSConn)->UseRealTime();

asio::awaitable<Error> writeBytes(StreamPtr st, int64_t n) {
  std::vector<uint8_t> buf(65536, 0x5a);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    if (auto w = co_await st->Write(std::span(buf).first(k)); !w) co_return w.error();
    n -= static_cast<int64_t>(k);
  }
  co_return Error{};
}

asio::awaitable<Error> readBytes(StreamPtr st, int64_t n) {
  std::vector<uint8_t> buf(65536);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    auto r = co_await st->Read(std::span(buf).first(k));
    if (!r) co_return r.error();
    n -= static_cast<int64_t>(*r);
  }
  co_return Error{};
}

// One stream from a client to a node session over carriers pairs, the
// client's session on clientEx and the node's on nodeEx, where the stream's
// writer and reader run too. A bulk stream is pushed for warm before the
// timing starts, long enough for it to be striped over every carrier.
void streamOver(benchmark::State& state, rt::Loops& loops, size_t clientLoop, size_t nodeLoop,
                const std::function<Result<sessiontest::CarrierPair>(uint64_t)>& make, int carriers, bool bulk,
                std::chrono::milliseconds warm) {
  auto budget = bufpool::NewBudget(int64_t{1} << 30);
  std::promise<StreamPtr> opened;
  Windows nodeWindows = bulk ? Windows{4 << 20, 32 << 20} : Windows{256 << 10, 4 << 20};
  auto [c, n] = sessiontest::ConfigPair({.Node = nodeWindows,
                                         .MaxStreams = 16,
                                         .ClientBudget = budget,
                                         .NodeBudget = budget,
                                         .ClientExecutor = loops.At(clientLoop).get_executor(),
                                         .NodeExecutor = loops.At(nodeLoop).get_executor()});
  auto client = *Session::New(c);
  n.Handlers.StreamOpened = [&](StreamPtr st) { opened.set_value(st); };
  auto node = *Session::New(n);
  std::future<Error> writer;
  bool attached = true;
  for (int i = 0; i < carriers && attached; i++) {
    auto p = make(static_cast<uint64_t>(i + 1));
    attached = p && client->Attach(p->Client) && node->Attach(p->Node);
  }
  if (!attached) {
    state.SkipWithError("attach failed");
  } else {
    StreamPtr up = *client->OpenStream(*wire::HostAddr("192.0.2.1", 443), bulk, nullptr);
    auto first = asio::co_spawn(loops.At(clientLoop), writeBytes(up, 1), asio::use_future);
    first.get();
    StreamPtr down = opened.get_future().get();
    auto firstRead = asio::co_spawn(loops.At(nodeLoop), readBytes(down, 1), asio::use_future);
    firstRead.get();
    // The writer keeps the stream full for the whole run, as a relayed
    // download does; a round is what the reader takes. Rounds of a writer
    // and a reader that both finish would drain the pipe every megabyte.
    writer = asio::co_spawn(loops.At(clientLoop), writeBytes(up, INT64_MAX), asio::use_future);
    auto round = [&] {
      auto got = asio::co_spawn(loops.At(nodeLoop), readBytes(down, bytesPerRound), asio::use_future);
      return !got.get();
    };
    bool ok = true;
    for (auto until = std::chrono::steady_clock::now() + warm; ok && std::chrono::steady_clock::now() < until;)
      ok = round();
    const double client0 = bench::loopCPU(loops.At(clientLoop)), node0 = bench::loopCPU(loops.At(nodeLoop));
    const double clientQ0 = bench::loopQueued(loops.At(clientLoop)), nodeQ0 = bench::loopQueued(loops.At(nodeLoop));
    // Carriers on loops of their own: the busiest of those loops.
    std::vector<double> carrier0;
    for (size_t i = 0; i < loops.Size(); i++) {
      if (i != clientLoop && i != nodeLoop) carrier0.push_back(bench::loopCPU(loops.At(i)));
    }
    const double process0 = bench::cpuSeconds(RUSAGE_SELF);
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      if (!ok || !(ok = round())) {
        state.SkipWithError("stream exchange failed");
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * bytesPerRound);
    int striping = 0;
    for (auto& ci : client->CarrierInfo()) striping += ci.Delivered > 0 ? 1 : 0;
    state.counters["carriers_used"] = striping;
    // Each loop's share of the wall time it was busy, and the rate the busier
    // loop could carry on a core of its own: a low share is time spent
    // waiting rather than computing.
    const double bytes = static_cast<double>(state.iterations() * bytesPerRound);
    const double clientCPU = bench::loopCPU(loops.At(clientLoop)) - client0;
    const double nodeCPU = bench::loopCPU(loops.At(nodeLoop)) - node0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // Every thread's CPU, carriers and kernel work included: the figure a
    // loaded machine disturbs least.
    state.counters["process_MB_per_cpu_s"] = bytes / (bench::cpuSeconds(RUSAGE_SELF) - process0) / 1e6;
    state.counters["client_MB_per_cpu_s"] = bytes / clientCPU / 1e6;
    state.counters["node_MB_per_cpu_s"] = bytes / nodeCPU / 1e6;
    state.counters["client_busy"] = clientCPU / wall;
    state.counters["node_busy"] = nodeCPU / wall;
    double carrierBusy = 0;
    for (size_t i = 0, k = 0; i < loops.Size(); i++) {
      if (i == clientLoop || i == nodeLoop) continue;
      carrierBusy = std::max(carrierBusy, (bench::loopCPU(loops.At(i)) - carrier0[k++]) / wall);
    }
    if (!carrier0.empty()) {
      state.counters["carrier_busy_max"] = carrierBusy;
      state.counters["carrier_MB_per_cpu_s"] = bytes / (carrierBusy * wall) / 1e6;
    }
    state.counters["client_queued"] = (bench::loopQueued(loops.At(clientLoop)) - clientQ0) / wall;
    state.counters["node_queued"] = (bench::loopQueued(loops.At(nodeLoop)) - nodeQ0) / wall;
  }
  client->Close(wire::CodeNoError, "");
  // The closed session fails the writer's last write.
  if (writer.valid()) writer.wait();
  client->WaitBlocking();
  node->WaitBlocking();
  loops.Stop();
}

// Loops 0 and 1 carry the client's and the node's session; with
// state.range(0) 0 they carry each end's carrier too, with 1 the carriers
// run on loops 2 and 3 of their own, as the client spreads its carriers over
// its loops.
void BM_SessionStream(benchmark::State& state) {
  const bool own = state.range(0) != 0;
  rt::Loops loops(own ? 4 : 2);
  sessiontest::Pairs pairs(loops, own ? 2 : 0, own ? 3 : 1);
  auto make = [&](uint64_t num) { return pairs.Make(link::TLS, num); };
  streamOver(state, loops, 0, 1, make, 1, false, std::chrono::milliseconds(0));
}
BENCHMARK(BM_SessionStream)->Arg(0)->Arg(1)->UseRealTime();

// One bulk stream striped over state.range(0) TLS carriers, each end of
// each carrier on a loop of its own, the sessions on two more; the stream
// turns bulk after a backlog of a few seconds, spent before the timing.
void BM_SessionStriped(benchmark::State& state) {
  const auto carriers = static_cast<size_t>(state.range(0));
  rt::Loops loops(2 + 2 * carriers);
  std::vector<std::unique_ptr<sessiontest::Pairs>> pairs;
  for (size_t i = 0; i < carriers; i++)
    pairs.push_back(std::make_unique<sessiontest::Pairs>(loops, 2 + i, 2 + carriers + i));
  auto make = [&](uint64_t num) { return pairs[num - 1]->Make(link::TLS, num); };
  streamOver(state, loops, 0, 1, make, static_cast<int>(carriers), true, std::chrono::milliseconds(4000));
}
BENCHMARK(BM_SessionStriped)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
