// One TCP download from a local web server, three ways in the same run:
// over plain loopback TCP, through a node connection (Node -> vrx-node ->
// the server) and through an stunnel4 tunnel (client -> TLS -> server).
// Prints MB/s for each, and MB per CPU second: of every process together,
// and for the node path of each end on its own (the client's loops and
// reader in this process, the node process).
//
//   bench_e2edownload [--bytes N] [--rounds R]
//
// Needs stunnel4 and openssl on PATH (scripts/setup installs them); the
// stunnel row is skipped without them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "bench/e2e.h"
#include "bench/loopcpu.h"
#include "engine/internal/client/node.h"
#include "engine/internal/link/link.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/stream.h"
#include "tests/nodeproc.h"

namespace vrx::benche2e {

using namespace std::chrono_literals;
using namespace nodeproc;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// perCPU: MB per CPU second of every process of the benchmark (this one, the
// node and the tunnel) in each round: on a busy machine the rate mostly
// tells how often the threads got a core, the CPU per byte does not.
void printRates(const char* name, const std::vector<double>& r, const std::vector<double>& perCPU) {
  std::printf("%-32s %10.1f %10.1f %12.1f\n", name, *std::max_element(r.begin(), r.end()), medianOf(r),
              medianOf(perCPU));
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// An stunnel4 pair: the client end listens on the returned port and tunnels
// over TLS to the server end, which connects to the web server.
struct stunnel {
  pid_t pid = 0;
  uint16_t port = 0;
  ~stunnel() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool start(asio::io_context& io, const std::string& dir, uint16_t web) {
    if (sh("command -v stunnel4 >/dev/null && command -v openssl >/dev/null") != 0) return false;
    std::string pem = dir + "/stunnel.pem";
    if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 1 -keyout " +
           pem + " -out " + pem + " 2>/dev/null") != 0)
      return false;
    const uint16_t mid = freePort(io);
    port = freePort(io);
    std::ofstream c(dir + "/stunnel.conf");
    c << "foreground = yes\npid =\ndebug = 3\noutput = " << dir << "/stunnel.log\n"
      << "[server]\naccept = 127.0.0.1:" << mid << "\nconnect = 127.0.0.1:" << web << "\ncert = " << pem << "\n"
      << "[client]\nclient = yes\naccept = 127.0.0.1:" << port << "\nconnect = 127.0.0.1:" << mid << "\n";
    c.close();
    pid = ::fork();
    if (pid == 0) {
      std::string conf = dir + "/stunnel.conf";
      ::execlp("stunnel4", "stunnel4", conf.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; i++) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::address_v4::loopback(), port}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

int run(int argc, char** argv) {
  size_t size = 256 << 20;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bytes") size = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/vrx-e2e-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  rt::Loops loops(4);
  // The web server has a thread of its own, as it would on a host of its
  // own, so that its CPU is not counted to the client's end and it does
  // not take turns with a carrier on one of the client's loops.
  rt::Loops webLoop(1);
  tcp::acceptor web(webLoop.At(0), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(webLoop.At(0), serveWeb(&web), asio::detached);
  const uint16_t webPort = web.local_endpoint().port();
  const uint16_t tlsPort = freePort(loops.At(3)), tcpPort = freePort(loops.At(3));
  running node;
  auto l = startBenchNode(dir, "tls:" + std::to_string(tlsPort) + ",tcp:" + std::to_string(tcpPort), node);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  client::Options o = deviceOptions(*l, loops.At(0).get_executor(), loops);
  client::Node n(o);
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto ran = asio::co_spawn(loops.At(0), n.Run(ctx), asio::use_future);
  if (!eventually([&] { return n.Status().Carriers >= 3; })) {
    std::fprintf(stderr, "the node connection did not come up: %s\n", n.Status().Reason.c_str());
    return 1;
  }

  stunnel tunnel;
  const bool haveStunnel = tunnel.start(loops.At(3), dir, webPort);
  asio::io_context io;
  std::printf("download of %zu bytes from a loopback web server, best and median of %d rounds\n", size, rounds);
  std::vector<double> rates[3], perCPU[3], clientPerCPU, nodePerCPU;
  auto cpu = [&] { return bench::cpuSeconds(RUSAGE_SELF) + processCPU(node.pid) + processCPU(tunnel.pid); };
  double c0 = 0;
  auto webCPU = [&] { return bench::loopCPU(webLoop.At(0)); };
  auto note = [&](int row, size_t bytes, std::chrono::steady_clock::time_point t0) {
    rates[row].push_back(mbps(bytes, std::chrono::steady_clock::now() - t0));
    perCPU[row].push_back(double(bytes) / 1e6 / std::max(cpu() - c0, 1e-3));
  };
  for (int r = 0; r < rounds; r++) {
    c0 = cpu();
    auto t0 = std::chrono::steady_clock::now();
    size_t got = plainDownload(io, webPort, size);
    note(0, got, t0);

    c0 = cpu();
    const double self0 = bench::cpuSeconds(RUSAGE_SELF), web0 = webCPU(), node0 = processCPU(node.pid);
    t0 = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(loops.At(1), nodeDownload(&n, webPort, size), asio::use_future);
    auto nr = within(f, 600s);
    if (!nr) {
      std::fprintf(stderr, "download through the node failed: %s\n", nr.error().Message().c_str());
      return 1;
    }
    note(1, *nr, t0);
    const double mb = double(*nr) / 1e6, web1 = webCPU();
    clientPerCPU.push_back(mb / std::max(bench::cpuSeconds(RUSAGE_SELF) - self0 - (web1 - web0), 1e-3));
    nodePerCPU.push_back(mb / std::max(processCPU(node.pid) - node0, 1e-3));

    if (haveStunnel) {
      c0 = cpu();
      t0 = std::chrono::steady_clock::now();
      got = plainDownload(io, tunnel.port, size);
      note(2, got, t0);
    }
  }
  std::printf("%-32s %10s %10s %12s\n", "", "best MB/s", "median", "MB/CPU-s");
  printRates("plain loopback TCP", rates[0], perCPU[0]);
  printRates("Node -> vrx-node -> server", rates[1], perCPU[1]);
  std::printf("%-32s %10s %10s %12.1f\n", "  the client's end alone", "", "", medianOf(clientPerCPU));
  std::printf("%-32s %10s %10s %12.1f\n", "  the node's end alone", "", "", medianOf(nodePerCPU));
  if (haveStunnel) printRates("stunnel4 tunnel", rates[2], perCPU[2]);
  else std::printf("%-32s %10s\n", "stunnel4 tunnel", "skipped (stunnel4 or openssl missing)");

  cancel();
  ran.wait();
  node.stop();
  boost::system::error_code ec;
  web.close(ec);
  webLoop.Stop();
  loops.Stop();
  sh("rm -rf " + dir);
  return 0;
}

}  // namespace vrx::benche2e

int main(int argc, char** argv) { return vrx::benche2e::run(argc, argv); }
