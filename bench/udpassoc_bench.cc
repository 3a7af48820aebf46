// CPU per datagram of a SOCKS5 UDP association through the engine (the
// local proxy's relay, the datagram router and the association's direct
// socket, or a node connection to a vrx-node) to a UDP echo and back,
// beside dante's UDP associate in the same run. A client and the echo run
// on threads of their own; what is measured is the engine's loops (for
// dante: every process of its group; the vrx-node's own CPU apart, as
// node_cpu_us_per_datagram). One round trip is one datagram each way
// through the proxy. The rows alternate: each runs an iteration in turn.
//
//   taskset -c 2-7 build/release/bench/bench_udpassoc --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/e2e.h"
#include "bench/loopcpu.h"
#include "engine/internal/engine/conns.h"
#include "engine/internal/engine/router.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/rt/loops.h"

namespace {

using namespace vrx;
using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr int roundsPerIteration = 2000;
constexpr size_t payloadSize = 64;

// Takes the port in host order. Port 0 lets the kernel pick a free one at bind, which portOf then
// reads back.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Sends every datagram back until stopped.
struct echoServer {
  echoServer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 100 ms timeout makes recvfrom return now and then with no traffic, so the thread sees
    // stop. Without it the join in the destructor could wait forever.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    port = portOf(fd);
    th = std::thread([this] {
      std::array<char, 2048> buf;
      while (!stop) {
        sockaddr_in from{};
        // recvfrom overwrites n with the sender's address length, so it is set again on every
        // pass.
        socklen_t n = sizeof from;
        auto got = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        // A timeout returns -1 and is skipped, and so is an empty datagram, which gets no echo.
        if (got > 0) sendto(fd, buf.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    });
  }
  ~echoServer() {
    // The thread uses fd until it has been joined, so the socket is closed last. The join can take
    // up to one receive timeout.
    stop = true;
    th.join();
    close(fd);
  }
  int fd;
  uint16_t port;
  std::atomic<bool> stop{false};
  std::thread th;
};

// One association with a SOCKS5 server on 127.0.0.1:port; false when it
// could not be opened.
struct socksClient {
  bool open(uint16_t port) {
    ctl = socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    // The server may still be starting, so connecting is tried up to 200 times, 10 ms apart, about
    // 2 s in all. Each retry uses a new socket, because one whose connect failed can't be relied
    // on for another try.
    for (int i = 0; i < 200 && connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; i++) {
      close(ctl);
      ctl = socket(AF_INET, SOCK_STREAM, 0);
      std::this_thread::sleep_for(10ms);
    }
    udp = socket(AF_INET, SOCK_DGRAM, 0);
    // The UDP socket is bound before the request is written, since the request names its port.
    auto u = loopback(0);
    bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u);
    // A lost datagram makes recv fail after 1 s, so rounds returns false instead of hanging.
    timeval tv{1, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // SOCKS version 5 offering one method, 0, which is no authentication. The second byte of the
    // answer is the method chosen, and anything but 0 ends the attempt.
    uint8_t hello[] = {5, 1, 0};
    uint8_t rep[10];
    if (write(ctl, hello, 3) != 3 || read(ctl, rep, 2) != 2 || rep[1] != 0) return false;
    uint16_t up = htons(portOf(udp));
    uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0};
    std::memcpy(req + 8, &up, 2);
    if (write(ctl, req, 10) != 10) return false;
    size_t got = 0;
    // TCP may deliver the reply in pieces, so it is read until all 10 bytes are in: 4 fixed, 4 of
    // address and 2 of port.
    while (got < 10) {
      auto n = read(ctl, rep + got, 10 - got);
      if (n <= 0) return false;
      got += size_t(n);
    }
    // Reply code 0 means success. Only an IPv4 relay address (type 1) fits the 10-byte layout read
    // here.
    if (rep[1] != 0 || rep[3] != 1) return false;
    // Address and port arrive in network order, as sockaddr_in holds them, so they are copied
    // without conversion.
    std::memcpy(&relay.sin_addr, rep + 4, 4);
    std::memcpy(&relay.sin_port, rep + 8, 2);
    relay.sin_family = AF_INET;
    return true;
  }
  // Round trips to the echo; false at the first that does not come back.
  bool rounds(uint16_t echo, int n) {
    std::array<uint8_t, 10 + payloadSize> out{0, 0, 0, 1, 127, 0, 0, 1};
    uint16_t p = htons(echo);
    std::memcpy(out.data() + 8, &p, 2);
    std::array<uint8_t, 2048> in;
    for (int i = 0; i < n; i++) {
      // The round's number opens the payload, so a stale reply from another round fails the
      // comparison below.
      std::memcpy(out.data() + 10, &i, sizeof i);
      if (sendto(udp, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) < 0) return false;
      auto got = recv(udp, in.data(), in.size(), 0);
      // The relay puts a header of the same 10 bytes before the echoed payload, so a good reply is
      // as long as the request and has its number at offset 10.
      if (got != static_cast<ssize_t>(out.size()) || std::memcmp(in.data() + 10, &i, sizeof i) != 0) return false;
    }
    return true;
  }
  // The control connection stays open as long as the client does, because a SOCKS5 server ends the
  // UDP association when that connection closes.
  ~socksClient() {
    if (ctl >= 0) close(ctl);
    if (udp >= 0) close(udp);
  }
  int ctl = -1, udp = -1;
  sockaddr_in relay{};
};

// CPU seconds of every process in a process group, the reaped children's
// included.
double groupCPU(pid_t pgid) {
  double ticks = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (auto* e = readdir(d)) {
    // Only entries with numeric names are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can exit between the directory read and this open; it is then left out of the sum.
    if (!std::getline(f, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts after the last one.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string v;
    while (rest >> v) fields.push_back(v);
    // From the state on: state ppid pgrp ... utime(12) stime(13) cutime cstime.
    if (fields.size() < 15 || std::stol(fields[2]) != pgid) continue;
    // Indexes count from zero with the state at 0, so 11 to 14 are utime, stime, cutime and
    // cstime.
    for (int i : {11, 12, 13, 14}) ticks += std::stod(fields[size_t(i)]);
  }
  closedir(d);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A round trip is two datagrams: 0.4 s of CPU over 40000 round trips gives 10 us per round trip
// and 5 us per datagram.
void report(benchmark::State& state, double cpu, int64_t rounds) {
  double r = static_cast<double>(rounds);
  state.counters["cpu_us_per_round_trip"] = cpu / r * 1e6;
  state.counters["cpu_us_per_datagram"] = cpu / (2 * r) * 1e6;
}

// The engine's path, direct or through a node connection to a vrx-node
// started for the run; the node's own CPU is reported apart.
void engineAssociation(benchmark::State& state, bool viaNode) {
  echoServer echo;
  rt::Loops loops{viaNode ? 2u : 1u, 1};
  logx::Logger& log = logx::Discard();
  engine::selector sel{log, 30s};
  policy::Holder rules;
  // No rules are given, so all traffic falls to the default: the node n1 or a direct socket.
  auto set = policy::Compile({}, viaNode ? policy::Default{"node", "n1"} : policy::Default{"direct", ""}, nullptr);
  rules.Store(std::move(*set));
  engine::dispatcherOptions d;
  d.Rules = &rules;
  d.Selector = &sel;
  engine::dispatcher disp(std::move(d));
  disp.setStats(stats::Collector::New());
  std::unique_ptr<inbound::Server> srv;
  engine::routerOptions ro;
  ro.Dispatcher = &disp;
  ro.Budget = std::make_shared<bufpool::Budget>(64 << 20);
  // The router needs the server here and the server needs r.func() below. Capturing srv by
  // reference breaks the circle: the pointer is filled in later, before any client connects.
  ro.IsRelay = [&srv](const asio::ip::udp::endpoint& ep) { return srv->IsRelay(ep); };
  ro.Executor = loops.At(0).get_executor();
  engine::router r(std::move(ro));
  auto [ctx, cancel] = rt::WithCancel(rt::Context());

  // The node and the engine's connection to it, on a loop of its own.
  std::string dir;
  nodeproc::running node;
  engine::nodeConnPtr conn;
  std::future<void> connRan;
  bool nodeUp = true;
  if (viaNode) {
    char tmpl[] = "/tmp/vrx-benchudpassoc-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "";
    asio::io_context io;
    auto l = dir.empty() ? Result<link::Link>(errs::New("no temporary folder"))
                         : benche2e::startBenchNode(dir, "tcp:" + std::to_string(nodeproc::freePort(io)), node);
    if (!l) {
      nodeUp = false;
      state.SkipWithError(("no vrx-node: " + l.error().Message()).c_str());
    } else {
      auto o = benche2e::deviceOptions(*l, loops.At(1).get_executor(), loops);
      // conn is captured by reference because it is assigned only after these options have been
      // built.
      o.OnDatagram = [&r, &conn](uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> data) {
        r.receive(*conn, "n1", flow, src, data);
      };
      o.OnFlowClosed = [&r](uint64_t flow) { r.flowClosed(flow); };
      conn = engine::newClientConn(std::move(o));
      // The name must match the n1 of the default policy above, or the dispatcher's choice would
      // not lead to this connection.
      sel.use({{"n1", conn}}, {{"n1", conn}});
      conn->SetWanted(true);
      connRan = asio::co_spawn(loops.At(1), conn->Run(ctx), asio::use_future);
      nodeUp = nodeproc::eventually([&] { return conn->Status().State == "connected"; }, 30s);
      if (!nodeUp) state.SkipWithError(("no node connection: " + conn->Status().Reason).c_str());
    }
  }

  inbound::Options po;
  po.Addr = "127.0.0.1:0";
  po.Dispatch = disp.func();
  po.Associate = r.func();
  srv = std::make_unique<inbound::Server>(std::move(po));
  auto running = asio::co_spawn(loops.At(0), srv->Run(ctx), asio::use_future);
  // The server binds port 0 on its own loop, so its real port is awaited here, for up to 5 s.
  for (int i = 0; i < 500 && !srv->Listening().Bound; i++) std::this_thread::sleep_for(10ms);
  // Sums the loop threads only, which keeps the client's and the echo's threads out of the figure.
  auto engineCPU = [&loops] {
    double s = 0;
    for (size_t i = 0; i < loops.Size(); i++) s += bench::loopCPU(loops.At(i));
    return s;
  };
  socksClient c;
  // The error has already been set, so only the teardown is left. Otherwise 100 unmeasured round
  // trips come first, which keeps the association's setup out of the figures.
  if (!nodeUp) {
  } else if (!srv->Listening().Bound || !c.open(srv->Listening().Bound->port()) || !c.rounds(echo.port, 100)) {
    state.SkipWithError("no association through the engine");
  } else {
    double cpu = 0, nodeCPU = 0;
    for (auto _ : state) {
      double before = engineCPU(), nodeBefore = benche2e::processCPU(node.pid);
      if (!c.rounds(echo.port, roundsPerIteration)) {
        state.SkipWithError("a datagram was lost");
        break;
      }
      cpu += engineCPU() - before;
      nodeCPU += benche2e::processCPU(node.pid) - nodeBefore;
    }
    report(state, cpu, state.iterations() * roundsPerIteration);
    if (viaNode)
      state.counters["node_cpu_us_per_datagram"] =
          nodeCPU / (2 * static_cast<double>(state.iterations() * roundsPerIteration)) * 1e6;
  }
  // The server and the node connection must finish before the router and dispatcher they call into
  // are closed. Both closes run on loop 0, which is still turning, and the node is killed only
  // once nothing uses it.
  cancel();
  running.wait();
  if (connRan.valid()) connRan.wait();
  asio::co_spawn(loops.At(0), r.close(), asio::use_future).wait();
  asio::co_spawn(loops.At(0), disp.close(), asio::use_future).wait();
  node.kill();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

void BM_EngineAssociation(benchmark::State& state) { engineAssociation(state, false); }
void BM_NodeAssociation(benchmark::State& state) { engineAssociation(state, true); }

void BM_DanteAssociation(benchmark::State& state) {
  if (access("/usr/sbin/danted", X_OK) != 0) {
    state.SkipWithError("needs dante-server (scripts/setup installs it)");
    return;
  }
  echoServer echo;
  // Binding port 0 and closing the socket yields a free port number to write into dante's
  // configuration.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t port = portOf(probe);
  close(probe);
  char dir[] = "/tmp/vrx-dante-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string conf = std::string(dir) + "/danted.conf";
  {
    std::ofstream f(conf);
    f << "logoutput: /dev/null\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\nsocksmethod: none\n"
      << "user.privileged: root\nuser.unprivileged: nobody\n"
      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpassociate udpreply }\n";
  }
  std::string pidfile = std::string(dir) + "/danted.pid";
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads a new process group whose id is its pid, so groupCPU(pid) and kill(-pid)
    // reach the processes dante forks as well.
    setsid();
    execl("/usr/sbin/danted", "danted", "-f", conf.c_str(), "-p", pidfile.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit leaves without running the parent's exit handlers in the
    // child.
    _exit(127);
  }
  socksClient c;
  if (!c.open(port) || !c.rounds(echo.port, 100)) {
    state.SkipWithError("no association through dante");
  } else {
    double cpu = 0;
    for (auto _ : state) {
      double before = groupCPU(pid);
      if (!c.rounds(echo.port, roundsPerIteration)) {
        state.SkipWithError("a datagram was lost");
        break;
      }
      cpu += groupCPU(pid) - before;
    }
    report(state, cpu, state.iterations() * roundsPerIteration);
  }
  // The negative pid signals the whole group, while waitpid reaps only the direct child.
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // rmdir removes only an empty folder, so the files go first.
  unlink(conf.c_str());
  unlink(pidfile.c_str());
  rmdir(dir);
}

// A fixed count gives each row the same work: 20 iterations of 2000 round trips, 40000 in all.
BENCHMARK(BM_EngineAssociation)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeAssociation)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DanteAssociation)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
