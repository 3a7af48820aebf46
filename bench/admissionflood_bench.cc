// A device's connect time while thousands of unauthenticated TCP
// connections hold the node's stream port: the node's accept path (the
// admission in front of the stream acceptor, as the node server runs it)
// on loopback, flooded from many source addresses and ports that connect
// and send nothing, and a device from an address of its own that dials and
// completes the handshake each iteration. The flood's size comes from
// VRX_FLOOD (default 4000 connections).
//
// BM_NodeProcess does the same against the vrx-node program itself,
// started with a soft limit of 1,024 open files and the hard limit of its
// first argument: flooded (second argument 1) with VRX_NODE_FLOOD
// connections (default 1,500) from one address in one go, or quiet (0).
// Each iteration a new device connects and the control socket is asked for
// the device list; the counters give the node's descriptors in use, the
// device's connect time and the control socket's answer time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/acceptor.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/handshake/testutil.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/node/admission.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/safe.h"
#ifdef VRX_NODE_PROCESS
#include <filesystem>

#include "engine/internal/node/command.h"
#include "tests/nodeproc.h"
#endif

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrx {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Stands in for the node's device store, in memory. A key that was not enrolled gets a default
// DeviceRecord from Device; after Enroll the same key gets its stored replay filter back. No
// co_await happens while the mutex is held, so the thread that locked it also unlocks it.
struct registry final : handshake::Admission {
  std::mutex mu;
  std::map<handshake::PublicKey, handshake::ReplayFilterPtr> filters;
  // Admits whatever key asks, with the same fixed session, since the benchmark measures connecting
  // and not device policy.
  asio::awaitable<Result<handshake::Attachment>> Attach(Context, handshake::PublicKey, handshake::Hello) override {
    co_return handshake::Attachment{handshake::SessionID{7}, true, false, 1};
  }
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context, handshake::PublicKey k) override {
    std::lock_guard lock(mu);
    auto it = filters.find(k);
    if (it == filters.end()) co_return handshake::DeviceRecord{};
    co_return handshake::DeviceRecord{handshake::DeviceEnrolled, it->second};
  }
  asio::awaitable<Result<handshake::ReplayFilterPtr>> Enroll(Context, handshake::PublicKey k, std::string) override {
    std::lock_guard lock(mu);
    // Enrolling a key again replaces its earlier filter.
    co_return filters[k] = handshake::NewReplayFilter();
  }
};

// The node's accept path for one tcp port.
struct nodeSide {
  rt::Loops loops{2, 1};
  // Port 0 lets the kernel pick a free port; the benchmarks read it back through local_endpoint.
  tcp::acceptor acc{loops.At(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  handshake::testutil::Fixture f;
  std::shared_ptr<handshake::Responder> responder = std::make_shared<handshake::Responder>();
  carrier::Acceptor acceptor;
  node::admission adm{{}};
  // Zero point for the times given to the admission. Its run loop and the accept path both measure
  // from here, so their values can be compared.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  safe::Group group{"flood node"};
  Context ctx;
  rt::CancelFunc cancel;
  // Guards carriers: handshakes finish on either loop, and the destructor walks the list from the
  // benchmark's thread.
  std::mutex mu;
  std::vector<carrier::ConnPtr> carriers;

  // The responder, acceptor and context are set before the first group.Go, because the coroutines
  // may start on the loop threads at once and read them.
  nodeSide() {
    responder->Key = f.node;
    responder->Secrets = [s = f.secret] { return std::vector<secret::Key>{s}; };
    responder->Admission = std::make_shared<registry>();
    acceptor.Responder = responder;
    std::tie(ctx, cancel) = rt::WithCancel(rt::Background());
    auto now = [this] { return rt::Duration(std::chrono::steady_clock::now() - start); };
    group.Go("node admission", loops.At(0).get_executor(),
             [this, now]() -> asio::awaitable<void> { co_await adm.run(ctx, now, rt::RealClock()); });
    group.Go("accept", loops.At(1).get_executor(), [this]() -> asio::awaitable<void> { co_await acceptLoop(); });
  }

  // Shuts down in an order that lets the coroutines finish: end accepting, close what the
  // admission holds, cancel the context, close the finished carriers, then wait.
  ~nodeSide() {
    boost::system::error_code ec;
    // The accept coroutine uses the acceptor on loop 1, and an asio acceptor must not be used from
    // two threads at once, so the close is posted there.
    asio::post(loops.At(1), [this] {
      boost::system::error_code ec;
      acc.close(ec);
    });
    adm.closeAll();
    cancel();
    {
      std::lock_guard lock(mu);
      for (auto& c : carriers) c->Close();
    }
    // The group's coroutines run on these loops, so the wait comes before the stop; with the loops
    // stopped first, they could not run to their end.
    group.WaitBlocking();
    loops.Stop();
  }

  rt::Duration now() const { return std::chrono::steady_clock::now() - start; }

  asio::awaitable<void> acceptLoop() {
    for (int i = 0;; i++) {
      boost::system::error_code ec;
      // Accepting stays on loop 1, but new sockets alternate between the loops: i = 0 goes to loop
      // 0, i = 1 to loop 1, i = 2 to loop 0 again. The handshake then runs on its socket's own
      // executor.
      tcp::socket sock = co_await acc.async_accept(loops.At(i % 2), asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor aborts a pending accept; the is_open check also ends the loop when
      // the close came just after an accept had completed.
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      if (ec) continue;
      auto raw = netconn::TCPConn::New(std::move(sock));
      auto pc = node::preAuthTCP(raw);
      auto [e, ok] = adm.accept(pc, now());
      if (!ok) continue;
      // The init-capture e = e copies the structured binding into the lambda, because the loop's
      // own e is gone by the next round.
      group.Go("carrier handshake", raw->Executor(), [this, raw, pc, e = e]() -> asio::awaitable<void> {
        auto [hctx, hcancel] = rt::WithTimeout(ctx, 10s);
        // Lets the acceptor call back into the admission in the middle of the handshake and get
        // its verdict for this entry.
        auto gate = [this, e] { return adm.gotMessage1(e); };
        auto r = co_await acceptor.AcceptGated(hctx, raw, link::TCP, gate);
        hcancel();
        // These two errors hand the entry to answered, with a flag telling a TLS failure from the
        // other case, and return without calling leave.
        if (!r && (errs::Is(r.error(), carrier::ErrAnswered) || errs::Is(r.error(), carrier::ErrTLSHandshake))) {
          adm.answered(e, errs::Is(r.error(), carrier::ErrTLSHandshake));
          co_return;
        }
        // When leave returns true, the coroutine ends without touching the connection. Otherwise
        // the result decides: silence goes back to the admission, another error closes the
        // connection here, and success keeps the carrier.
        if (adm.leave(e)) co_return;
        if (!r && errs::Is(r.error(), handshake::ErrSilence)) {
          adm.silence(pc, now());
        } else if (!r) {
          raw->Close();
        } else {
          std::lock_guard lock(mu);
          // Keeps the node's end of the carrier referenced until the destructor closes it.
          carriers.push_back(r->Conn);
        }
      });
    }
  }
};

// Connects without waiting; the sockets stay open and silent.
std::vector<int> flood(uint16_t port, int n) {
  std::vector<int> fds;
  // Stops at the first socket that cannot be opened, for instance at the descriptor limit, so the
  // result may hold fewer than n. The caller owns the descriptors and must close them.
  for (int i = 0; i < n; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // Half from one address over many ports, half from many addresses.
    src.sin_addr.s_addr = htonl(i % 2 == 0 ? 0x7f000001 : 0x7f010000 + static_cast<uint32_t>(i));
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    // Results of bind and connect are ignored, so the list counts sockets opened, not connections
    // established.
    fds.push_back(fd);
  }
  return fds;
}

// The device's dial from 127.0.0.2, with the client's own handshake.
asio::awaitable<Result<carrier::Handshaken>> device(tcp::endpoint node, handshake::Config cfg) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  sock.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0), ec);
  co_await sock.async_connect(node, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return errs::FromCode(ec);
  netconn::ConnPtr nc = netconn::TCPConn::New(std::move(sock));
  auto h = co_await carrier::Handshake(Context(), nc, link::TCP, rt::Duration(0), std::move(cfg));
  // On failure the connection is closed here; on success the caller gets it and has to close it.
  if (!h) nc->Close();
  co_return h;
}

void BM_DeviceConnectUnderFlood(benchmark::State& state) {
  // Both ends of the flood live in this process, so 4000 connections can take about 8000
  // descriptors. The soft limit is raised to the hard one before any socket is opened.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const char* size = std::getenv("VRX_FLOOD");
  const int n = size ? std::atoi(size) : 4000;

  nodeSide node;
  std::vector<int> fds = flood(node.acc.local_endpoint().port(), n);
  // Let the node take in the flood before the device starts.
  std::this_thread::sleep_for(1s);
  rt::Loops client(1, 1);
  uint64_t stamp = 1700000000000000000;
  int failed = 0;
  for (auto _ : state) {
    handshake::Config cfg = node.f.config();
    // The registry holds a replay filter per device key, so each dial carries a timestamp one
    // higher than the last.
    cfg.Timestamp = ++stamp;
    cfg.Transport = handshake::TransportTCP;
    const auto t0 = std::chrono::steady_clock::now();
    auto h = rt::testing::RunOn(client.At(0).get_executor(), device(node.acc.local_endpoint(), cfg));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Set before the result is checked, so a failed dial's time is in the average too; read the
    // time together with the failed counter.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!h) {
      failed++;
      continue;
    }
    h->Conn->Close();
  }
  // Taken while the flood's sockets are still open, so the counts describe the node under load.
  auto s = node.adm.stats();
  state.counters["flood"] = static_cast<double>(fds.size());
  state.counters["failed"] = failed;
  state.counters["preAuth"] = static_cast<double>(s.PreAuth);
  state.counters["lingering"] = static_cast<double>(s.Lingering);
  state.counters["overRate"] = static_cast<double>(s.OverRate);
  state.counters["evicted"] = static_cast<double>(s.EvictedPool + s.EvictedPrefix);
  state.counters["noRoom"] = static_cast<double>(s.NoRoom);
  for (int fd : fds) ::close(fd);
  client.Stop();
}
// The fixed iteration count spares the library's trial runs, each of which would build the node
// and the flood again.
BENCHMARK(BM_DeviceConnectUnderFlood)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same device with no flood, for comparison.
void BM_DeviceConnectQuiet(benchmark::State& state) {
  nodeSide node;
  rt::Loops client(1, 1);
  // Starting from the same stamp as the flooded run is fine, because this node has a new registry
  // with no filters in it.
  uint64_t stamp = 1700000000000000000;
  for (auto _ : state) {
    handshake::Config cfg = node.f.config();
    cfg.Timestamp = ++stamp;
    const auto t0 = std::chrono::steady_clock::now();
    auto h = rt::testing::RunOn(client.At(0).get_executor(), device(node.acc.local_endpoint(), cfg));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (h) h->Conn->Close();
  }
  client.Stop();
}
BENCHMARK(BM_DeviceConnectQuiet)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

#ifdef VRX_NODE_PROCESS
// One vrx-node program in a scratch directory, serving TCP on a free port.
struct nodeProcess {
  std::string dir;
  uint16_t port = 0;
  std::string cfg, sock;
  // Empty when setting up the node failed; the benchmark checks it before using the node.
  std::optional<link::Link> l;
  nodeproc::running proc;

  explicit nodeProcess(rlim_t hard) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vrx-flood-XXXXXX";
    dir = ::mkdtemp(tmpl);
    asio::io_context io;
    port = nodeproc::freePort(io);
    cfg = dir + "/etc/node.json";
    sock = dir + "/run/control.sock";
    if (auto p = nodeproc::initTCPNode(dir, port)) l = *p;
    ::unlink(sock.c_str());
    auto run = nodeproc::program(dir, {"run", "--config", cfg, "--control", sock}, false, "", rlimit{1024, hard});
    // For a program left running, status carries its process id, which the stop and the descriptor
    // counts need.
    proc.pid = run.status;
    nodeproc::waitFor(sock);
  }
  ~nodeProcess() {
    // The program is stopped before the directory with its configuration and control socket is
    // removed.
    proc.stop();
    std::filesystem::remove_all(dir);
  }
};

void BM_NodeProcess(benchmark::State& state) {
  // This raises the benchmark's own limit, for the flood's client ends; the node gets its limits
  // separately when it is started.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  setrlimit(RLIMIT_NOFILE, &own);
  const char* size = std::getenv("VRX_NODE_FLOOD");
  const int n = state.range(1) ? (size ? std::atoi(size) : 1500) : 0;

  nodeProcess node(rlim_t(state.range(0)));
  if (!node.l) {
    state.SkipWithError("the node did not start");
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> fds = nodeproc::flood("127.0.0.3", node.port, n);
  const double floodMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  rt::Loops client(1, 1);
  int failed = 0, peak = 0;
  double controlMs = 0, connectMs = 0;
  for (auto _ : state) {
    // The key pair is generated after this reading, so its cost is part of the connect time. A new
    // key each time makes every iteration a new device.
    const auto c0 = std::chrono::steady_clock::now();
    auto h = rt::testing::RunOn(client.At(0).get_executor(),
                                nodeproc::deviceHandshake(*handshake::GenerateKeyPair(), *node.l, link::TCP, node.port));
    const auto took = std::chrono::steady_clock::now() - c0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    connectMs += std::chrono::duration<double, std::milli>(took).count();
    if (h) (void)h->Conn->Close();
    else failed++;
    const auto q0 = std::chrono::steady_clock::now();
    // The deadline is a point in time, ten seconds after the question is asked.
    auto x = node::callControl(node.sock, "devices.list", std::nullopt, q0 + 10s, true);
    controlMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - q0).count();
    // Shares the counter with the handshake above, so one iteration can add two.
    if (x.err) failed++;
    // Sampled once per iteration, so a short rise between samples is missed.
    peak = std::max(peak, nodeproc::openFiles(node.proc.pid));
  }
  const double it = double(state.iterations());
  // Read from the running node, so it shows the limit in force there, which may differ from the
  // 1,024 it was started with.
  state.counters["softLimit"] = double(nodeproc::softFileLimit(node.proc.pid));
  state.counters["flood"] = double(fds.size());
  state.counters["floodMs"] = floodMs;
  state.counters["nodeFDs"] = peak;
  state.counters["connectMs"] = connectMs / it;
  state.counters["controlMs"] = controlMs / it;
  state.counters["failed"] = failed;
  for (int fd : fds) ::close(fd);
  client.Stop();
}
// Four runs: hard limits of 4096 and 1024, each flooded and quiet. The default 1,500 connections
// fit under the first limit but exceed the second.
BENCHMARK(BM_NodeProcess)
    ->ArgNames({"hard", "flood"})
    ->ArgsProduct({{4096, 1024}, {1, 0}})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace vrx

BENCHMARK_MAIN();
