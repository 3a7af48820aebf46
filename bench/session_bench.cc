// One stream through a client and a node session over one TLS stream
// carrier on loopback, each session on its own loop, beside the bare
// carrier moving full records over the same kind of pair in the same run;
// one bulk stream striped over four TLS carriers against one; and the whole
// path a relayed TCP flow takes: a TCP source, the client's Relay, the
// sessions over one or four TLS carriers, the node's Relay and a TCP sink.
// Beside them, the send buffer's bookkeeping of lost ranges.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/relay.h"
#include "engine/internal/session/sendbuf.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/streamcarrier.h"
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

// Confines a profile to the timed part of a benchmark. With
// BENCH_PERF_CTL=<control fifo>[,<ack fifo>] a `perf record --control
// fifo:<control fifo>[,<ack fifo>] --delay=-1` started beside it counts
// only while the benchmark loop runs: the warm-up, the seconds before a
// stream turns bulk and stripes, runs otherwise, and is timed by nothing,
// at every run the benchmark library makes, and would fill most of the
// profile.
void perfControl(const char* cmd) {
  const char* env = std::getenv("BENCH_PERF_CTL");
  if (env == nullptr || *env == 0) return;
  std::string paths(env);
  size_t comma = paths.find(',');
  std::string ctl = paths.substr(0, comma), ack = comma == std::string::npos ? "" : paths.substr(comma + 1);
  int fd = ::open(ctl.c_str(), O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, cmd, std::strlen(cmd));
  ::close(fd);
  if (ack.empty()) return;
  // perf answers once the command took effect.
  int afd = ::open(ack.c_str(), O_RDONLY);
  if (afd < 0) return;
  char reply[8];
  (void)!::read(afd, reply, sizeof reply);
  ::close(afd);
}

// Starts the profile's count and names every loop's thread again: perf
// learns a name only when it is set while it counts.
void perfEnable(rt::Loops& loops) {
  if (std::getenv("BENCH_PERF_CTL") == nullptr) return;
  perfControl("enable\n");
  for (size_t i = 0; i < loops.Size(); i++) {
    auto rename = [] {
      char name[16] = {};
      if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) pthread_setname_np(pthread_self(), name);
    };
    asio::post(loops.At(i), asio::use_future(rename)).get();
  }
}

// The ends of the relayed path: a TCP source connection whose bytes the
// client's Relay carries into the stream, and a TCP sink connection that the
// node's Relay dials and writes the stream's bytes to. The source writes from
// a thread of its own and the benchmark's thread reads the sink, a mebibyte
// at a time each, so neither shares a loop with the sessions: a tunnel's
// source and sink are programs of their own. Every socket keeps the host's
// default congestion control.
class relayEnds {
 public:
  using tcp = asio::ip::tcp;

  relayEnds()
      : sinkListener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        sourceListener_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        source_(io_),
        sink_(io_),
        buf_(1 << 20, 0x5a) {}

  ~relayEnds() { Stop(); }

  std::string SinkAddress() const { return "127.0.0.1:" + std::to_string(sinkListener_.local_endpoint().port()); }

  // The client's end of the source connection, on loop.
  netconn::ConnPtr ConnectSource(asio::io_context& loop) {
    source_.connect(sourceListener_.local_endpoint());
    tcp::socket accepted(loop);
    sourceListener_.accept(accepted);
    return netconn::TCPConn::New(std::move(accepted));
  }

  // The source writes until Stop.
  void StartSource() {
    writer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "source");
      const int fd = source_.native_handle();
      while (::send(fd, buf_.data(), buf_.size(), MSG_NOSIGNAL) > 0) {
      }
    });
  }

  // Waits for the node's Relay to dial the sink.
  bool AcceptSink(std::chrono::milliseconds within) {
    pollfd p{sinkListener_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
    boost::system::error_code ec;
    sinkListener_.accept(sink_, ec);
    return !ec;
  }

  // Reads n bytes from the sink.
  bool Read(int64_t n) {
    std::vector<uint8_t>& in = sinkBuf_;
    if (in.empty()) in.resize(1 << 20);
    while (n > 0) {
      const auto want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(in.size())));
      const ssize_t got = ::recv(sink_.native_handle(), in.data(), want, 0);
      if (got <= 0) return false;
      n -= got;
    }
    return true;
  }

  // The source's thread's CPU seconds so far.
  double SourceCPU() {
    clockid_t id;
    timespec t{};
    if (!writer_.joinable() || pthread_getcpuclockid(writer_.native_handle(), &id) != 0 ||
        clock_gettime(id, &t) != 0)
      return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  // Ends both connections: the source's write fails and its thread ends.
  void Stop() {
    boost::system::error_code ec;
    if (source_.is_open()) (void)::shutdown(source_.native_handle(), SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    source_.close(ec);
    sink_.close(ec);
  }

 private:
  asio::io_context io_;  // never run: the ends block
  tcp::acceptor sinkListener_, sourceListener_;
  tcp::socket source_, sink_;
  std::vector<uint8_t> buf_, sinkBuf_;
  std::thread writer_;
};

// The node's side of a relayed stream, as the node serves one: it dials the
// destination, establishes the stream and relays.
asio::awaitable<void> relayToSink(safe::Group* g, StreamPtr st, std::string sink) {
  auto c = co_await netconn::DialTCP(Context(), sink);
  if (!c) {
    st->Reset(wire::CodeDialRefused);
    co_return;
  }
  st->Establish();
  co_await Relay(Context(), *g, st, *c, wire::CodeConnectionReset);
}

asio::awaitable<void> relayFromSource(safe::Group* g, StreamPtr st, netconn::ConnPtr c) {
  co_await Relay(Context(), *g, st, c, wire::CodeCancelled);
}

// One stream from a client to a node session over carriers pairs, the
// client's session on clientEx and the node's on nodeEx, where the stream's
// writer and reader run too. A bulk stream is pushed for warm before the
// timing starts, long enough for it to be striped over every carrier. With
// ends, a Relay on each session's loop carries the stream between it and a
// TCP connection instead, the source's bytes in and the sink's out.
void streamOver(benchmark::State& state, rt::Loops& loops, size_t clientLoop, size_t nodeLoop,
                const std::function<Result<sessiontest::CarrierPair>(uint64_t)>& make, int carriers, bool bulk,
                std::chrono::milliseconds warm, relayEnds* ends = nullptr) {
  safe::Group relays("bench relays");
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
  n.Handlers.StreamOpened = [&](StreamPtr st) {
    opened.set_value(st);
    if (ends == nullptr) return;
    auto fn = [&relays, st, sink = ends->SinkAddress()] { return relayToSink(&relays, st, sink); };
    relays.Go("sink relay", loops.At(nodeLoop).get_executor(), std::move(fn));
  };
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
    StreamPtr down;
    bool ok = true;
    if (ends != nullptr) {
      auto conn = ends->ConnectSource(loops.At(clientLoop));
      auto fn = [&relays, up, conn] { return relayFromSource(&relays, up, conn); };
      relays.Go("source relay", loops.At(clientLoop).get_executor(), std::move(fn));
      ends->StartSource();
      ok = ends->AcceptSink(std::chrono::seconds(10));
      // The node's Relay dials the sink once the stream is open.
      if (ok) down = opened.get_future().get();
    } else {
      auto first = asio::co_spawn(loops.At(clientLoop), writeBytes(up, 1), asio::use_future);
      first.get();
      down = opened.get_future().get();
      auto firstRead = asio::co_spawn(loops.At(nodeLoop), readBytes(down, 1), asio::use_future);
      firstRead.get();
      // The writer keeps the stream full for the whole run, as a relayed
      // download does; a round is what the reader takes. Rounds of a writer
      // and a reader that both finish would drain the pipe every megabyte.
      writer = asio::co_spawn(loops.At(clientLoop), writeBytes(up, INT64_MAX), asio::use_future);
    }
    auto round = [&] {
      if (ends != nullptr) return ends->Read(bytesPerRound);
      auto got = asio::co_spawn(loops.At(nodeLoop), readBytes(down, bytesPerRound), asio::use_future);
      return !got.get();
    };
    for (auto until = std::chrono::steady_clock::now() + warm; ok && std::chrono::steady_clock::now() < until;)
      ok = round();
    const double client0 = bench::loopCPU(loops.At(clientLoop)), node0 = bench::loopCPU(loops.At(nodeLoop));
    const double clientQ0 = bench::loopQueued(loops.At(clientLoop)), nodeQ0 = bench::loopQueued(loops.At(nodeLoop));
    // Carriers on loops of their own: the busiest of those loops.
    std::vector<double> carrier0;
    for (size_t i = 0; i < loops.Size(); i++) {
      if (i != clientLoop && i != nodeLoop) carrier0.push_back(bench::loopCPU(loops.At(i)));
    }
    // Each carrier's acknowledged bytes when the timing starts: its share of
    // what the timed part delivered tells whether the striping spread it.
    std::vector<std::pair<CarrierPtr, uint64_t>> delivered0;
    for (auto& ci : client->CarrierInfo()) delivered0.emplace_back(ci.Carrier, ci.Delivered);
    auto loopsSwitches = [&loops] {
      bench::Switches s;
      for (size_t i = 0; i < loops.Size(); i++) s = s + bench::loopSwitches(loops.At(i));
      return s;
    };
    const bench::Switches switches0 = loopsSwitches();
    // The return carrier's loops (see nameLoops) and the records it carried
    // both ways: mostly the acknowledgements of the others' data.
    const bool ownLoops = carriers > 1 && loops.Size() == 2 + 2 * static_cast<size_t>(carriers);
    auto returnSwitches = [&] {
      return ownLoops ? bench::loopSwitches(loops.At(2)) + bench::loopSwitches(loops.At(2 + carriers))
                      : bench::Switches{};
    };
    auto returnRecords = [&] {
      uint64_t n = 0;
      for (auto& ci : client->CarrierInfo()) {
        auto* sc = dynamic_cast<StreamCarrier*>(ci.Carrier.get());
        if ((ci.Return || ci.PeerReturn) && sc != nullptr) n += sc->Conn()->Sent() + sc->Conn()->Received();
      }
      return n;
    };
    // How deep the node's receive buffer runs while timed, and the buffers
    // the pools had to allocate meanwhile.
    if (down) down->TakeReceiveDepth();
    const size_t freshRecords0 = bufpool::detail::Fresh(bufpool::RecordSize);
    const size_t freshChunks0 = bufpool::detail::Fresh(bufpool::ChunkSize);
    const bench::Switches returnSwitches0 = returnSwitches();
    const uint64_t returnRecords0 = returnRecords();
    const double process0 = bench::cpuSeconds(RUSAGE_SELF);
    const double ends0 = ends != nullptr ? ends->SourceCPU() + bench::cpuSeconds(RUSAGE_THREAD) : 0;
    const auto wall0 = std::chrono::steady_clock::now();
    perfEnable(loops);
    for (auto _ : state) {
      if (!ok || !(ok = round())) {
        state.SkipWithError("stream exchange failed");
        break;
      }
    }
    perfControl("disable\n");
    state.SetBytesProcessed(state.iterations() * bytesPerRound);
    int striping = 0;
    // How far apart the carriers' queues ran: the skew of the striped data.
    double srttMin = 0, srttMax = 0;
    for (auto& ci : client->CarrierInfo()) {
      striping += ci.Delivered > 0 ? 1 : 0;
      if (ci.Delivered == 0) continue;
      const double us = std::chrono::duration<double, std::micro>(ci.SRTT).count();
      srttMin = srttMin == 0 ? us : std::min(srttMin, us);
      srttMax = std::max(srttMax, us);
    }
    // Each carrier's share of the bytes delivered while timed, in the order
    // they were attached, and its idle round trip: a carrier the rule that
    // keeps bulk data off slow carriers takes for slow shows a small share.
    double deliveredSum = 0;
    struct carrierShare {
      double delivered, minRTT, rate;  // bytes, us, MB/s
    };
    std::vector<carrierShare> shares;
    for (auto& ci : client->CarrierInfo()) {
      auto at = std::find_if(delivered0.begin(), delivered0.end(), [&](auto& d) { return d.first == ci.Carrier; });
      const double d = static_cast<double>(ci.Delivered - (at == delivered0.end() ? 0 : at->second));
      deliveredSum += d;
      shares.push_back({d, std::chrono::duration<double, std::micro>(ci.MinRTT).count(),
                        static_cast<double>(ci.Rate) / 1e6});
    }
    double shareMin = 1, shareMax = 0;
    for (size_t i = 0; i < shares.size() && deliveredSum > 0; i++) {
      const double share = shares[i].delivered / deliveredSum;
      shareMin = std::min(shareMin, share);
      shareMax = std::max(shareMax, share);
      if (shares.size() > 1) {
        state.counters["share" + std::to_string(i)] = share;
        state.counters["min_rtt_us" + std::to_string(i)] = shares[i].minRTT;
        state.counters["rate_MBps" + std::to_string(i)] = shares[i].rate;
      }
    }
    if (shares.size() > 1) {
      state.counters["share_min"] = shareMin;
      state.counters["share_max"] = shareMax;
    }
    state.counters["srtt_min_us"] = srttMin;
    state.counters["srtt_max_us"] = srttMax;
    state.counters["carriers_used"] = striping;
    if (down) {
      const Stream::ReceiveDepth depth = down->TakeReceiveDepth();
      state.counters["held_MB_max"] = static_cast<double>(depth.Held) / 1e6;
      state.counters["pieces_max"] = static_cast<double>(depth.Pieces);
    }
    // Each loop's share of the wall time it was busy, and the rate the busier
    // loop could carry on a core of its own: a low share is time spent
    // waiting rather than computing.
    const double bytes = static_cast<double>(state.iterations() * bytesPerRound);
    const double clientCPU = bench::loopCPU(loops.At(clientLoop)) - client0;
    const double nodeCPU = bench::loopCPU(loops.At(nodeLoop)) - node0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    // Every thread's CPU, carriers and kernel work included: the figure a
    // loaded machine disturbs least.
    const double process = bench::cpuSeconds(RUSAGE_SELF) - process0;
    state.counters["process_MB_per_cpu_s"] = bytes / process / 1e6;
    if (ends != nullptr) {
      // Without the source's and the sink's threads: what a tunnel between
      // the same two programs spends.
      const double endsCPU = ends->SourceCPU() + bench::cpuSeconds(RUSAGE_THREAD) - ends0;
      state.counters["path_MB_per_cpu_s"] = bytes / (process - endsCPU) / 1e6;
    }
    state.counters["client_MB_per_cpu_s"] = bytes / clientCPU / 1e6;
    state.counters["node_MB_per_cpu_s"] = bytes / nodeCPU / 1e6;
    state.counters["client_busy"] = clientCPU / wall;
    state.counters["node_busy"] = nodeCPU / wall;
    // Every loop's waits for work per MB: on a virtual machine each wake
    // costs tens of microseconds of CPU, so a loop woken for little (a
    // carrier that only carries acknowledgements) costs as much as one that
    // moves data.
    state.counters["loop_waits_per_MB"] = (loopsSwitches() - switches0).Waits / (bytes / 1e6);
    state.counters["fresh_records_per_MB"] =
        static_cast<double>(bufpool::detail::Fresh(bufpool::RecordSize) - freshRecords0) / (bytes / 1e6);
    state.counters["fresh_chunks_per_MB"] =
        static_cast<double>(bufpool::detail::Fresh(bufpool::ChunkSize) - freshChunks0) / (bytes / 1e6);
    if (ownLoops) {
      state.counters["return_waits_per_MB"] = (returnSwitches() - returnSwitches0).Waits / (bytes / 1e6);
      state.counters["return_records_per_MB"] = static_cast<double>(returnRecords() - returnRecords0) / (bytes / 1e6);
    }
    double carrierBusy = 0, carriersCPU = 0, returnCPU = 0;
    for (size_t i = 0, k = 0; i < loops.Size(); i++) {
      if (i == clientLoop || i == nodeLoop) continue;
      const double cpu = bench::loopCPU(loops.At(i)) - carrier0[k++];
      carrierBusy = std::max(carrierBusy, cpu / wall);
      carriersCPU += cpu;
      // Carrier 0's two ends (see nameLoops): the return carrier, which
      // carries the others' acknowledgements and no striped data.
      if (ownLoops && (i == 2 || i == 2 + static_cast<size_t>(carriers))) returnCPU += cpu;
    }
    if (returnCPU > 0) state.counters["return_carrier_cpu_share"] = returnCPU / process;
    if (!carrier0.empty()) {
      state.counters["carrier_busy_max"] = carrierBusy;
      state.counters["carrier_MB_per_cpu_s"] = bytes / (carrierBusy * wall) / 1e6;
      // Both ends of every carrier: what the carriers spend per byte in all.
      state.counters["carriers_MB_per_cpu_s"] = bytes / carriersCPU / 1e6;
    }
    state.counters["client_queued"] = (bench::loopQueued(loops.At(clientLoop)) - clientQ0) / wall;
    state.counters["node_queued"] = (bench::loopQueued(loops.At(nodeLoop)) - nodeQ0) / wall;
  }
  if (ends != nullptr) ends->Stop();
  client->Close(wire::CodeNoError, "");
  // The closed session fails the writer's last write.
  if (writer.valid()) writer.wait();
  client->WaitBlocking();
  node->WaitBlocking();
  relays.WaitBlocking();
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

// Names each loop's thread for its part: client and node for the sessions'
// loops, carrier<i>c and carrier<i>n for carrier i's client and node ends,
// so that a per-thread view of a run (top -H, /proc/<pid>/task/*/stat) tells
// which loop was busy, waiting or sharing a core with another.
void nameLoops(rt::Loops& loops, size_t carriers) {
  for (size_t i = 0; i < loops.Size(); i++) {
    std::string name = i == 0 ? "client" : i == 1 ? "node" : "carrier" + std::to_string((i - 2) % carriers);
    if (i >= 2) name += i < 2 + carriers ? "c" : "n";
    auto set = [name] { pthread_setname_np(pthread_self(), name.c_str()); };
    asio::post(loops.At(i), asio::use_future(set)).get();
  }
}

// One bulk stream striped over state.range(0) TLS carriers, each end of
// each carrier on a loop of its own, the sessions on two more; the stream
// turns bulk after a backlog of a few seconds, spent before the timing.
void stripedOver(benchmark::State& state, relayEnds* ends) {
  const auto carriers = static_cast<size_t>(state.range(0));
  rt::Loops loops(2 + 2 * carriers);
  nameLoops(loops, carriers);
  std::vector<std::unique_ptr<sessiontest::Pairs>> pairs;
  for (size_t i = 0; i < carriers; i++)
    pairs.push_back(std::make_unique<sessiontest::Pairs>(loops, 2 + i, 2 + carriers + i));
  auto make = [&](uint64_t num) { return pairs[num - 1]->Make(link::TLS, num); };
  streamOver(state, loops, 0, 1, make, static_cast<int>(carriers), true, std::chrono::milliseconds(4000), ends);
}

void BM_SessionStriped(benchmark::State& state) { stripedOver(state, nullptr); }
BENCHMARK(BM_SessionStriped)->Arg(1)->Arg(4)->UseRealTime();

// The same stream relayed end to end: a TCP source, the client's Relay, the
// sessions over state.range(0) TLS carriers, the node's Relay, a TCP sink.
void BM_RelayPath(benchmark::State& state) {
  relayEnds ends;
  stripedOver(state, &ends);
}
BENCHMARK(BM_RelayPath)->Arg(1)->Arg(4)->UseRealTime();

// Losses in a flight of 32768 records of 1200 bytes, every other record
// lost in turn: with nothing else acknowledged (the reference) and with the
// records between them acknowledged, as a peer that acknowledges so leaves
// the send buffer, a span per record. The session lock is held for each.
void BM_SendBufferLosses(benchmark::State& state) {
  constexpr uint64_t records = 32768, rec = 1200;
  sendBuffer b;
  b.next = records * rec;
  if (state.range(0) != 0) {
    for (uint64_t k = 1; k < records; k += 2) b.ack(k * rec, (k + 1) * rec);
  }
  for (auto _ : state) {
    for (uint64_t k = 0; k < records; k += 2) b.markLost(k * rec, (k + 1) * rec);
    benchmark::DoNotOptimize(b.lost.size());
    b.lost.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records / 2));
}
BENCHMARK(BM_SendBufferLosses)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
