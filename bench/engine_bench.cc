// The engine's local proxy measured as a person's programs use it, beside
// references in the same run:
//
// 1. TCP flows per second: SOCKS5 CONNECT to a loopback server that sends
//    one byte, read it, close. Through the engine's proxy (the engine's
//    dispatcher deciding among 1,000 rule conditions, then dialling direct), through
//    the same proxy with a bare dispatcher that only dials, and through
//    microsocks. Then the connect latency one flow at a time (CONNECT sent
//    to first byte received), whose p99 beside the bare proxy's is the cost
//    the engine adds.
// 2. Bytes of one download through the engine's proxy and a vrx-node to a
//    loopback web server, beside the same download through a node
//    connection alone (its stream opened bulk, and opened as the engine
//    opens a flow's) and over plain loopback.
//
//   bench_engine [--seconds S] [--clients C] [--latency N] [--bytes B] [--rounds R] [--only flows|bytes]
//                [--rows engine,bulk,alike,plain]
//
// The download rows take turns in a rotated order each round, and every
// round's figure is printed beside the median: on a shared machine the
// spread tells which row moved.
//
// Needs vrx-node (built beside it) and microsocks on PATH (scripts/setup);
// the microsocks row is skipped without it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/e2e.h"
#include "bench/loopcpu.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/parts.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/secret/seal.h"
#include "tests/nodeproc.h"

namespace vrx::benchengine {

using namespace std::chrono_literals;
using namespace nodeproc;
using namespace benche2e;
using clk = std::chrono::steady_clock;

// Sends one byte to every connection and reads it to its end.
asio::awaitable<void> serveByte(tcp::acceptor* a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto one = [](tcp::socket s) -> asio::awaitable<void> {
      uint8_t b = 'x', sink[64];
      auto [wec, n] = co_await asio::async_write(s, asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (;;) {
        auto [rec, k] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
    };
    asio::co_spawn(a->get_executor(), one(std::move(s)), asio::detached);
  }
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy at proxyPort, without
// a login; false when any step fails.
bool socksConnect(tcp::socket& s, uint16_t proxyPort, uint16_t port) {
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), proxyPort}, ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t got[22];
  if (asio::write(s, asio::buffer(hello), ec) != 3 || asio::read(s, asio::buffer(got, 2), ec) != 2 || got[1] != 0)
    return false;
  const uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (asio::write(s, asio::buffer(req), ec) != 10 || asio::read(s, asio::buffer(got, 4), ec) != 4 || got[1] != 0)
    return false;
  size_t rest = got[3] == 4 ? 18 : 6;
  return asio::read(s, asio::buffer(got, rest), ec) == rest;
}

// One flow: through the proxy when proxyPort is not 0, else straight to
// the server; true when the server's byte arrived.
bool oneFlow(asio::io_context& io, uint16_t proxyPort, uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  if (proxyPort) {
    if (!socksConnect(s, proxyPort, port)) return false;
  } else {
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return false;
  }
  uint8_t b;
  return asio::read(s, asio::buffer(&b, 1), ec) == 1;
}

struct flowFigures {
  std::vector<double> rates;
  std::vector<double> p50, p99;  // milliseconds
  int failed = 0;
};

void flowRound(flowFigures& f, uint16_t proxyPort, uint16_t port, int clients, double seconds, int latencyFlows) {
  std::atomic<long> flows{0};
  std::atomic<int> failed{0};
  auto until = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
  auto t0 = clk::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; i++) {
    ts.emplace_back([&] {
      asio::io_context io;
      while (clk::now() < until) {
        if (oneFlow(io, proxyPort, port)) flows++;
        else failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  f.rates.push_back(double(flows) / std::chrono::duration<double>(clk::now() - t0).count());
  f.failed += failed;

  asio::io_context io;
  std::vector<double> ms;
  for (int i = 0; i < latencyFlows; i++) {
    auto s0 = clk::now();
    if (!oneFlow(io, proxyPort, port)) {
      f.failed++;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - s0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  f.p50.push_back(ms[ms.size() / 2]);
  f.p99.push_back(ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
}

// The proxy's dispatcher reduced to the dial.
inbound::Dispatch bareDirect() {
  return [](Context ctx, flow::Meta m, inbound::LookupPtr) -> asio::awaitable<std::pair<inbound::Upstream, Error>> {
    auto d = outbound::New();
    auto c = co_await d.DialContext(ctx, "tcp", m.Dest.String());
    inbound::Upstream up;
    if (!c) co_return std::pair{up, inbound::NewDialError(outbound::Classify(c.error()), c.error())};
    up.Conn = std::move(*c);
    co_return std::pair{up, Error{}};
  };
}

// A proxy placed as the engine places its own: the listener on the actor's
// loop (loop 0), each connection on another loop in turn.
struct proxyRun {
  std::unique_ptr<inbound::Server> srv;
  std::future<void> ran;
  uint16_t port = 0;
  bool start(rt::Loops& loops, inbound::Dispatch d, Context ctx) {
    inbound::Options o;
    o.Addr = "127.0.0.1:0";
    o.Dispatch = std::move(d);
    o.ConnLoop = [&loops, actor = asio::any_io_executor(loops.At(0).get_executor())] { return loops.NextOtherThan(actor); };
    srv = std::make_unique<inbound::Server>(std::move(o));
    ran = asio::co_spawn(loops.At(0), srv->Run(ctx), asio::use_future);
    if (!eventually([&] { return bool(srv->Listening().Bound); }, 10s)) return false;
    port = srv->Listening().Bound->port();
    return true;
  }
};

struct microsocks {
  pid_t pid = 0;
  uint16_t port = 0;
  ~microsocks() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool start(asio::io_context& io) {
    if (std::system("command -v microsocks >/dev/null") != 0) return false;
    port = freePort(io);
    pid = ::fork();
    if (pid == 0) {
      // It reports every connection on its output.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::string p = std::to_string(port);
      ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr);
      ::_exit(127);
    }
    return eventually(
        [&] {
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::address_v4::loopback(), port}, ec);
          return !ec;
        },
        10s);
  }
};

// 1,000 rule conditions that none of the benchmark's flows match, domains
// and address prefixes in 250 rules (engine.json allows 256 rules), and a
// rule sending downloads from the web server through the node.
std::vector<policy::Rule> manyRules(uint16_t webPort) {
  std::vector<policy::Rule> rs;
  const char* actions[] = {"node", "direct", "block"};
  for (int i = 0; i < 250; i++) {
    policy::Rule r;
    r.ID = "r" + std::to_string(i);
    r.Order = 100 + i;
    for (int k = 0; k < 2; k++) {
      int n = 4 * i + k;
      r.Domains.push_back("site" + std::to_string(n) + ".example");
      r.IPs.push_back("100." + std::to_string(64 + n / 256) + "." + std::to_string(n % 256) + ".0/24");
    }
    r.Action = actions[i % 3];
    if (r.Action == "node") r.Node = "n1";
    rs.push_back(std::move(r));
  }
  policy::Rule dl;
  dl.ID = "downloads";
  dl.Order = 10;
  dl.IPs = {"127.0.0.1/32"};
  dl.Ports = {std::to_string(webPort)};
  dl.Action = "node";
  dl.Node = "n1";
  rs.push_back(std::move(dl));
  return rs;
}

template <class T>
T await(asio::io_context& loop, asio::awaitable<T> a) {
  return asio::co_spawn(loop, std::move(a), asio::use_future).get();
}

// 1. Flows through each proxy and straight to the server, the rows in a
// rotated order each round. microsocksPort 0 leaves its row out.
void flowRows(uint16_t enginePort, uint16_t barePort, uint16_t microsocksPort, uint16_t bytePort, int clients,
              double seconds, int latencyFlows, int rounds) {
  struct row {
    const char* name;
    uint16_t port;
    flowFigures f;
  };
  std::vector<row> rows = {{"engine proxy, 1,000 conditions", enginePort, {}},
                           {"bare proxy, direct dial only", barePort, {}},
                           {"microsocks", microsocksPort, {}},
                           {"no proxy (plain connect)", 0, {}}};
  if (!microsocksPort) rows.erase(rows.begin() + 2);
  std::printf("TCP flows to a loopback server through a SOCKS5 proxy: %d clients for %.1f s, then %d flows one at a "
              "time; median of %d rounds, order rotated each round\n",
              clients, seconds, latencyFlows, rounds);
  for (int r = 0; r < rounds; r++)
    for (size_t k = 0; k < rows.size(); k++) {
      auto& w = rows[(k + r) % rows.size()];
      flowRound(w.f, w.port, bytePort, clients, seconds, latencyFlows);
    }
  std::printf("%-32s %10s %10s %10s %8s\n", "", "flows/s", "p50 ms", "p99 ms", "failed");
  for (auto& w : rows)
    std::printf("%-32s %10.0f %10.3f %10.3f %8d\n", w.name, medianOf(w.f.rates), medianOf(w.f.p50),
                medianOf(w.f.p99), w.f.failed);
  std::printf("engine / bare proxy: %.2fx flows/s; added p99 connect latency %.3f ms\n",
              medianOf(rows[0].f.rates) / medianOf(rows[1].f.rates), medianOf(rows[0].f.p99) - medianOf(rows[1].f.p99));
  if (microsocksPort)
    std::printf("engine / microsocks: %.2fx flows/s\n", medianOf(rows[0].f.rates) / medianOf(rows[2].f.rates));
  else
    std::printf("microsocks: skipped (not installed)\n");
}

// 2. One download per row and round, the rows in a rotated order each round.
// Beside the rate, the CPU time per GB of this process (the engine or the
// node connection, the reader and the web server) and of vrx-node, and the
// waits for work per MB of the client's loops (the engine's, which also run
// the node connection alone and its reader): on a busy machine the rate
// mostly tells how often the threads got a core.
void byteRows(asio::io_context& io, client::Node& alone, pid_t nodePid, uint16_t proxyPort, uint16_t webPort,
              size_t size, int rounds, rt::Loops& loops, const std::string& wanted) {
  struct row {
    const char* key;
    const char* name;
    std::function<size_t()> download;
    std::vector<double> rates, selfCPU, nodeCPU, waits;
  };
  auto loopWaits = [&] {
    bench::Switches all;
    for (size_t i = 0; i < loops.Size(); i++) all = all + bench::loopSwitches(loops.At(i));
    return all.Waits;
  };
  auto throughNode = [&](bool bulk) {
    auto f = asio::co_spawn(loops.At(3), nodeDownload(&alone, webPort, size, bulk), asio::use_future);
    auto n = within(f, 600s);
    return n ? *n : size_t{0};
  };
  std::vector<row> rows;
  rows.push_back({"engine", "proxy -> engine -> vrx-node -> server", [&] {
                    tcp::socket s(io);
                    if (!socksConnect(s, proxyPort, webPort)) return size_t{0};
                    asio::write(s, asio::buffer(webRequest(size)));
                    return readAll(s);
                  }});
  rows.push_back({"bulk", "Node -> vrx-node -> server, bulk", [&] { return throughNode(true); }});
  rows.push_back({"alike", "  the same, opened as the engine opens", [&] { return throughNode(false); }});
  rows.push_back({"plain", "plain loopback TCP", [&] { return plainDownload(io, webPort, size); }});
  auto skipped = [&](const row& w) {
    return ("," + wanted + ",").find(std::string(",") + w.key + ",") == std::string::npos;
  };
  for (int r = 0; r < rounds; r++)
    for (size_t k = 0; k < rows.size(); k++) {
      auto& w = rows[(k + r) % rows.size()];
      if (skipped(w)) continue;
      const double waits0 = loopWaits(), self0 = bench::cpuSeconds(RUSAGE_SELF), node0 = processCPU(nodePid);
      auto t0 = clk::now();
      size_t got = w.download();
      w.rates.push_back(mbps(got, clk::now() - t0));
      const double gb = std::max(double(got), 1.0) / 1e9;
      w.selfCPU.push_back((bench::cpuSeconds(RUSAGE_SELF) - self0) / gb);
      w.nodeCPU.push_back((processCPU(nodePid) - node0) / gb);
      w.waits.push_back((loopWaits() - waits0) / (gb * 1e3));
    }
  std::printf("\ndownload of %zu bytes from a loopback web server, median of %d rounds, order rotated each round\n",
              size, rounds);
  std::printf("%-40s %10s %9s %9s %9s   %s\n", "", "MB/s", "self s/GB", "node s/GB", "waits/MB", "MB/s each round");
  for (auto& w : rows) {
    if (skipped(w)) continue;
    std::printf("%-40s %10.1f %9.2f %9.2f %9.1f  ", w.name, medianOf(w.rates), medianOf(w.selfCPU),
                medianOf(w.nodeCPU), medianOf(w.waits));
    for (double x : w.rates) std::printf(" %.0f", x);
    std::printf("\n");
  }
  if (!rows[0].rates.empty() && !rows[1].rates.empty() && !rows[2].rates.empty())
    std::printf("engine path / node connection alone: %.2fx opened alike, %.2fx against bulk\n",
                medianOf(rows[0].rates) / medianOf(rows[2].rates), medianOf(rows[0].rates) / medianOf(rows[1].rates));
}

int run(int argc, char** argv) {
  double seconds = 3;
  int clients = 4, latencyFlows = 2000, rounds = 3;
  size_t size = 64 << 20;
  std::string only, wanted = "engine,bulk,alike,plain";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--latency") latencyFlows = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--bytes") size = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--rows") wanted = argv[i + 1];
  }
  const bool doFlows = only != "bytes", doBytes = only != "flows";
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vrx-benchengine-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  secret::SetMachineKeyPath(dir + "/machine.key");
  rt::Loops loops(4);
  rt::Loops servers(2);
  tcp::acceptor byteSrv(servers.At(0), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(servers.At(0), serveByte(&byteSrv), asio::detached);
  tcp::acceptor web(servers.At(1), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(servers.At(1), serveWeb(&web), asio::detached);
  const uint16_t bytePort = byteSrv.local_endpoint().port(), webPort = web.local_endpoint().port();

  // The node.
  const uint16_t tcpPort = freePort(servers.At(1));
  running node;
  auto l = startBenchNode(dir, "tcp:" + std::to_string(tcpPort), node);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }

  // The engine with its node parts, and its proxy.
  auto [ctx, cancel] = rt::WithCancel(Context());
  std::unique_ptr<proxyRun> engineProxy = std::make_unique<proxyRun>();
  engine::partsOptions po;
  po.Loops = &loops;
  po.Bound = [p = engineProxy.get()]() -> std::optional<tcp::endpoint> {
    return p->srv ? p->srv->Listening().Bound : std::nullopt;
  };
  auto parts = std::make_shared<engine::nodeParts>(std::move(po));
  engine::Options eo;
  eo.Dir = dir + "/engine";
  eo.Blocking = &loops.Blocking();
  eo.Version = "bench";
  eo.Components = parts;
  auto made = engine::Engine::New(eo);
  if (!made) {
    std::fprintf(stderr, "engine: %s\n", made.error().Message().c_str());
    return 1;
  }
  auto e = *made;
  auto ran = asio::co_spawn(loops.At(0), e->Run(ctx), asio::use_future);
  if (!eventually([&] { return e->Serving(); }, 10s)) return 1;
  auto doc = config::Defaults();
  auto nc = config::NodeFromLink("n1", *l);
  if (!nc) {
    std::fprintf(stderr, "node: %s\n", nc.error().Message().c_str());
    return 1;
  }
  nc->Enabled = true;
  doc.Nodes = {*nc};
  doc.Rules = manyRules(webPort);
  doc.Settings.DefaultAction = {"direct", ""};
  doc.Desired.Connected = true;
  auto set = [doc](config::Engine& c) -> Result<void> {
    c = doc;
    return {};
  };
  if (auto r = await(servers.At(0), e->Change(Context(), set)); !r) {
    std::fprintf(stderr, "change: %s\n", r.error().Message().c_str());
    return 1;
  }
  if (!eventually([&] {
        auto now = parts->connections().current();
        return !now.conns.empty() && now.conns[0].node->Status().State == "connected";
      })) {
    std::fprintf(stderr, "the engine's node connection did not come up\n");
    return 1;
  }
  proxyRun bare;
  microsocks ms;
  asio::io_context io;
  if (!engineProxy->start(loops, parts->dispatcher().func(), ctx) || !bare.start(loops, bareDirect(), ctx)) {
    std::fprintf(stderr, "a proxy did not listen\n");
    return 1;
  }
  const bool haveMicrosocks = doFlows && ms.start(io);

  // 1. Flows.
  if (doFlows) flowRows(engineProxy->port, bare.port, haveMicrosocks ? ms.port : 0, bytePort, clients, seconds,
                        latencyFlows, rounds);

  // 2. Bytes.
  if (doBytes) {
    client::Options o = deviceOptions(*l, loops.At(2).get_executor(), loops);
    client::Node alone(o);
    auto aloneRan = asio::co_spawn(loops.At(2), alone.Run(ctx), asio::use_future);
    if (!eventually([&] { return alone.Status().State == "connected"; })) {
      std::fprintf(stderr, "the node connection did not come up: %s\n", alone.Status().Reason.c_str());
      return 1;
    }
    byteRows(io, alone, node.pid, engineProxy->port, webPort, size, rounds, loops, wanted);
    // The node connection ends before it goes.
    cancel();
    aloneRan.wait();
  }

  cancel();
  engineProxy->ran.wait();
  bare.ran.wait();
  ran.wait();
  node.stop();
  boost::system::error_code ec;
  web.close(ec);
  byteSrv.close(ec);
  loops.Stop();
  servers.Stop();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}

}  // namespace vrx::benchengine

int main(int argc, char** argv) { return vrx::benchengine::run(argc, argv); }
