// vrx-node as a person runs it: init prints the link, run serves it, and a
// device made from that link (the client's carrier, handshake and session)
// reaches a local web server through the node over TLS and TCP and a local
// UDP echo server through datagram flows; the node's UDP port answers the
// handshake; revoking the device ends its session, and SIGTERM stops the
// node in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/carrier/stream.h"
#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/link/link.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/node/testutil.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/streamcarrier.h"
#include "tests/nodeproc.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace nodeproc;

// The service manager's end of the notification socket.
struct notifySocket {
  int fd = -1;
  explicit notifySocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~notifySocket() {
    if (fd >= 0) ::close(fd);
  }
  // Every state received so far, in order.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, size_t(n));
    return out;
  }
};

// Whether the session ends within the limit.
bool ends(session::Session& s, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (s.Err()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What a child process saw of its parent's picked port, and a port it
// reserved for itself.
struct portsChildSaw {
  bool picked = false;
  uint16_t own = 0;
};

// A port picked for a node is held against every other test process from
// the pick on, so that two of them running at once never start their nodes
// on the same port; a process that ends lets its ports go.
TEST(NodeRun, PickedPortsAreHeldAgainstOtherProcesses) {
  asio::io_context io;
  const uint16_t picked = freePort(io);
  EXPECT_FALSE(reservePort(picked)) << "picked twice in one process";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    portsChildSaw seen{reservePort(picked), 0};
    for (int p = 1024; p < 65536 && !seen.own; p++)
      if (p != picked && reservePort(uint16_t(p))) seen.own = uint16_t(p);
    ::_exit(::write(fds[1], &seen, sizeof seen) == ssize_t(sizeof seen) ? 0 : 1);
  }
  ::close(fds[1]);
  portsChildSaw seen;
  const ssize_t n = ::read(fds[0], &seen, sizeof seen);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_EQ(n, ssize_t(sizeof seen));
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(seen.picked) << "another process took the picked port " << picked;
  ASSERT_NE(seen.own, 0) << "the other process could reserve no port";
  EXPECT_TRUE(reservePort(seen.own)) << "port " << seen.own << " still held after its process ended";
}

TEST(NodeRun, DeviceFromThePrintedLinkReachesLocalServers) {
  testutil::TempDir dir;
  rt::Loops loops(3);
  tcp::acceptor web(loops.At(2), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(loops.At(2), serveWeb(&web), asio::detached);
  udp::socket echo(loops.At(2), {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(loops.At(2), serveEcho(&echo), asio::detached);
  const auto tcpPorts = freePorts(loops.At(2), 2);
  const uint16_t tlsPort = tcpPorts[0], tcpPort = tcpPorts[1], udpPort = freePort(loops.At(2));
  const std::string cfg = dir.file("etc/node.json"), sock = dir.file("run/control.sock");
  const std::string ports = "tls:" + std::to_string(tlsPort) + ",tcp:" + std::to_string(tcpPort) +
                            ",udp:" + std::to_string(udpPort);

  // Loopback is a forbidden destination unless private destinations are
  // allowed.
  auto init = program(dir.path(), {"init", "--host", "127.0.0.1", "--ports", ports, "--allow-private", "--config", cfg});
  ASSERT_EQ(init.status, 0) << init.err;
  auto l = link::Parse(init.out.substr(0, init.out.find('\n')));
  ASSERT_TRUE(l) << init.out;

  notifySocket manager(dir.file("notify.sock"));
  ASSERT_GE(manager.fd, 0);
  auto node = program(dir.path(), {"run", "--debug", "--config", cfg, "--control", sock}, false,
                      dir.file("notify.sock"));
  pid_t pid = node.status;
  // A failed assertion must not leave the node running.
  struct reaper {
    pid_t& pid;
    ~reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(waitFor(sock)) << testutil::readFile(node.err);

  // What is not a device gets a web server's answer on a stream port.
  {
    tcp::socket probe(loops.At(2));
    probe.connect({asio::ip::address_v4::loopback(), tcpPort});
    asio::write(probe, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: node\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    asio::read(probe, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  }

  std::vector<nodeproc::device> devices(2);
  const std::pair<link::Kind, uint16_t> carriers[] = {{link::TLS, tlsPort}, {link::TCP, tcpPort}};
  for (size_t d = 0; d < 2; d++) {
    Error err = devices[d].connect(loops, *l, carriers[d].first, carriers[d].second);
    ASSERT_FALSE(err) << err.Message() << "\n" << testutil::readFile(node.err);
    std::vector<std::future<Result<size_t>>> got;
    for (size_t i = 0; i < 8; i++)
      got.push_back(asio::co_spawn(loops.At(1), fetch(devices[d].sess, web.local_endpoint().port(), 50000 + i * 977),
                                   asio::use_future));
    for (size_t i = 0; i < 8; i++) {
      auto r = within(got[i]);
      ASSERT_TRUE(r) << r.error().Message() << "\n" << testutil::readFile(node.err);
      ASSERT_EQ(*r, 50000 + i * 977);
    }
  }

  // Datagram flows of the TCP device to the echo server and back. A flow
  // may lose datagrams (one whose socket could not be bound drops what it
  // carries), so each is sent again until its echo came back; every echo
  // must be one of the datagrams sent, byte for byte.
  {
    nodeproc::device& d = devices[1];
    auto dst = *wire::HostAddr("127.0.0.1", echo.local_endpoint().port());
    constexpr uint64_t flows = 4, rounds = 20;
    for (uint64_t k = 0; k < rounds; k++) {
      bool all = false;
      for (int attempt = 0; attempt < 40 && !all; attempt++) {
        for (uint64_t f = 1; f <= flows; f++)
          if (!d.echoed(f, datagramOf(f, k))) ASSERT_TRUE(d.sess->SendDatagram(f, dst, datagramOf(f, k)));
        for (int i = 0; i < 100 && !all; i++) {
          all = true;
          for (uint64_t f = 1; f <= flows; f++) all = all && d.echoed(f, datagramOf(f, k));
          if (!all) std::this_thread::sleep_for(5ms);
        }
      }
      ASSERT_TRUE(all) << "round " << k << "\n" << testutil::readFile(node.err);
    }
    std::lock_guard lock(d.mu);
    for (uint64_t f = 1; f <= flows; f++) {
      for (const auto& got : d.back[f]) {
        bool sent = false;
        for (uint64_t k = 0; k < rounds && !sent; k++) sent = got == datagramOf(f, k);
        EXPECT_TRUE(sent) << "flow " << f << ": an echo of " << got.size() << " bytes that was never sent";
      }
    }
  }

  // The UDP port answers a device's handshake. Sessions take no UDP carrier
  // yet, so the carrier goes no further than its Welcome.
  {
    handshake::KeyPair key = *handshake::GenerateKeyPair();
    carrier::UDPTarget t;
    t.Addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), udpPort);
    t.Keys = std::make_shared<const carrier::UDPKeys>(
        carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(l->NodeKey)).value());
    t.Config.Device = key;
    t.Config.NodeKey = l->NodeKey;
    t.Config.Secret = l->Secret;
    t.Config.Timestamp = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    t.Config.Ciphers = {record::ChaCha20Poly1305, record::AES256GCM};
    t.Config.DeviceName = "e2e udp device";
    t.Config.Transport = handshake::TransportUDP;
    auto dialUDP = [](carrier::UDPTarget t) -> asio::awaitable<Result<handshake::Welcome>> {
      auto a = co_await carrier::StartUDP({}, t);
      if (!a) co_return a.error();
      auto w = co_await (*a)->Wait({});
      if (!w) co_return w.error();
      (void)w->first->Close();
      co_return w->second;
    };
    auto wf = asio::co_spawn(loops.At(0), dialUDP(t), asio::use_future);
    auto w = within(wf);
    ASSERT_TRUE(w) << w.error().Message() << "\n" << testutil::readFile(node.err);
    EXPECT_NE(w->Transports.find("udp:" + std::to_string(udpPort)), std::string::npos) << w->Transports;
  }

  auto list = program(dir.path(), {"devices", "list", "--config", cfg, "--control", sock});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("3/64 devices"), std::string::npos) << list.out;

  // Revoking the first device ends its session with REVOKED.
  // "--": an id may start with a dash.
  auto revoke = program(dir.path(), {"devices", "revoke", "--config", cfg, "--control", sock, "--",
                                     keyText(devices[0].key.Public)});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  ASSERT_TRUE(ends(*devices[0].sess)) << testutil::readFile(node.err);
  const auto* ce = errs::As<session::CloseError>(devices[0].sess->Err());
  ASSERT_NE(ce, nullptr) << devices[0].sess->Err().Message();
  EXPECT_EQ(ce->Code, wire::CodeRevoked);
  // ... and refuses it from then on. The revocation replaced the secret
  // the device holds, so it meets the silence that any stranger meets.
  auto againf = asio::co_spawn(loops.At(0), deviceHandshake(devices[0].key, *l, link::TCP, tcpPort), asio::use_future);
  auto again = within(againf);
  EXPECT_FALSE(again) << "a revoked device got a carrier";

  // SIGTERM: the node says it is going away and stops in order.
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = 0;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testutil::readFile(node.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The service manager heard the node get ready, its watchdog's beats
  // while the registry and admission answered, and its stop.
  auto states = manager.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "READY=1");
  EXPECT_EQ(states.back(), "STOPPING=1");
  EXPECT_NE(std::find(states.begin(), states.end(), "WATCHDOG=1"), states.end());
  ASSERT_TRUE(ends(*devices[1].sess));
  ce = errs::As<session::CloseError>(devices[1].sess->Err());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Code, wire::CodeShutdown);

  boost::system::error_code ec;
  web.close(ec);
  echo.close(ec);
  loops.Stop();
}

// One address floods the stream port with 1,500 silent connections in
// about 0.1 s while the node was started with a soft limit of 1,024 open
// files. With a higher hard limit the node takes it all and holds the
// flood; with a hard limit of 1,024 too, its admission holds strangers to
// half of that. Either way no accept fails for want of descriptors, a
// device connects and the control socket answers.
TEST(NodeRun, FloodFromOneAddressLeavesRoomForDevicesAndCommands) {
  constexpr int floodSize = 1500;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "the flood needs 4,096 open files here";
  rlimit raised{std::max<rlim_t>(own.rlim_cur, 4096), own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct test {
    const char* name;
    rlim_t hard;
  };
  for (const test c : {test{"hard limit 4096", 4096}, test{"hard limit 1024", 1024}}) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    rt::Loops loops(1);
    const uint16_t port = freePort(loops.At(0));
    const std::string cfg = dir.file("etc/node.json"), sock = dir.file("run/control.sock");
    auto l = initTCPNode(dir.path(), port);
    ASSERT_TRUE(l) << l.error().Message();
    running node;
    auto started = program(dir.path(), {"run", "--config", cfg, "--control", sock}, false, "", rlimit{1024, c.hard});
    node.pid = started.status;
    ASSERT_TRUE(waitFor(sock)) << testutil::readFile(started.err);
    const uint64_t soft = softFileLimit(node.pid);
    EXPECT_EQ(soft, c.hard) << "the node did not take its hard limit";

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int> fds = flood("127.0.0.3", port, floodSize);
    const auto took = std::chrono::steady_clock::now() - t0;
    struct closer {
      std::vector<int>& fds;
      ~closer() {
        for (int fd : fds) ::close(fd);
      }
    } closeFlood{fds};
    ASSERT_EQ(fds.size(), size_t(floodSize));
    RecordProperty("floodMillis", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    auto hf = asio::co_spawn(loops.At(0), deviceHandshake(*handshake::GenerateKeyPair(), *l, link::TCP, port),
                             asio::use_future);
    auto list = program(dir.path(), {"devices", "list", "--config", cfg, "--control", sock});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("enrolment open"), std::string::npos) << list.out;
    auto h = within(hf, 30s);
    ASSERT_TRUE(h) << h.error().Message() << "\n" << testutil::readFile(started.err);
    (void)h->Conn->Close();

    // The node's descriptors while it holds the flood: strangers never take
    // more than their share, so a good part of the limit stays free.
    int peak = 0;
    for (int i = 0; i < 50; i++) {
      peak = std::max(peak, openFiles(node.pid));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(peak, int(soft) - 256) << "descriptors in use";
    if (c.hard == 4096) EXPECT_GT(peak, floodSize / 2) << "the flood was not held";
    auto list2 = program(dir.path(), {"devices", "list", "--config", cfg, "--control", sock});
    EXPECT_EQ(list2.status, 0) << list2.err;
    EXPECT_NE(list2.out.find("1/64 devices"), std::string::npos) << list2.out;

    EXPECT_EQ(node.stop(), 0);
    const std::string log = testutil::readFile(started.err);
    EXPECT_EQ(log.find("too many open files"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    if (c.hard == 1024) EXPECT_NE(log.find("admission limits lowered"), std::string::npos) << log;
    loops.Stop();
  }
}

// kill -9 while devices enrol: devices.json stays whole, and every device
// whose handshake finished (its enrolment was written before the node
// answered) is known to the restarted node, which lets it in with
// enrolment locked.
TEST(NodeRun, KilledWhileEnrollingKeepsEveryFinishedEnrolment) {
  testutil::TempDir dir;
  rt::Loops loops(3);
  const uint16_t tcpPort = freePort(loops.At(0));
  const std::string cfg = dir.file("etc/node.json"), sock = dir.file("run/control.sock");
  auto l = initTCPNode(dir.path(), tcpPort);
  ASSERT_TRUE(l) << l.error().Message();

  std::mutex mu;
  std::vector<handshake::KeyPair> enrolled;
  for (int round = 0; round < 2; round++) {
    auto node = program(dir.path(), {"run", "--config", cfg, "--control", sock}, false);
    pid_t pid = node.status;
    ASSERT_TRUE(waitFor(sock)) << testutil::readFile(node.err);
    // Three devices enrol at a time, new ones until the node is gone, at
    // most 20 a round: the node takes 64.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    auto enrol = [&]() -> asio::awaitable<void> {
      while (!stop.load() && started.fetch_add(1) < 20) {
        handshake::KeyPair key = *handshake::GenerateKeyPair();
        auto h = co_await deviceHandshake(key, *l, link::TCP, tcpPort);
        if (!h) continue;
        (void)h->Conn->Close();
        std::lock_guard lock(mu);
        enrolled.push_back(key);
      }
    };
    std::vector<std::future<void>> running;
    size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = enrolled.size();
    }
    for (int i = 0; i < 3; i++) running.push_back(asio::co_spawn(loops.At(i), enrol(), asio::use_future));
    std::this_thread::sleep_for(300ms + round * 200ms);
    // On a loaded machine no enrolment may have finished yet: the kill waits
    // for one, while the others are still on their way.
    for (int i = 0; i < 600; i++) {
      {
        std::lock_guard lock(mu);
        if (enrolled.size() > before) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    stop = true;
    for (auto& r : running) ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    ::unlink(sock.c_str());

    auto devices = loadDeviceMap(cfg);
    ASSERT_TRUE(devices) << devices.error().Message();
    std::lock_guard lock(mu);
    for (const auto& k : enrolled) EXPECT_TRUE(devices->contains(k.Public)) << keyText(k.Public);
  }
  ASSERT_FALSE(enrolled.empty()) << "no device enrolled before the kill";

  auto lock = program(dir.path(), {"devices", "lock", "--config", cfg, "--control", sock});
  ASSERT_EQ(lock.status, 0) << lock.err;
  auto node = program(dir.path(), {"run", "--config", cfg, "--control", sock}, false);
  pid_t pid = node.status;
  ASSERT_TRUE(waitFor(sock)) << testutil::readFile(node.err);
  for (const auto& k : enrolled) {
    auto hf = asio::co_spawn(loops.At(0), deviceHandshake(k, *l, link::TCP, tcpPort), asio::use_future);
    auto h = within(hf);
    EXPECT_TRUE(h) << keyText(k.Public) << ": " << h.error().Message();
    if (h) (void)h->Conn->Close();
  }
  auto stranger = asio::co_spawn(loops.At(0), deviceHandshake(*handshake::GenerateKeyPair(), *l, link::TCP, tcpPort),
                                 asio::use_future);
  EXPECT_FALSE(within(stranger)) << "enrolment is locked";
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testutil::readFile(node.err);
  loops.Stop();
}

}  // namespace
}  // namespace vrx::node
