// The adapter on a real TUN interface, in a network namespace of the test's
// own.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/tun/tun.h"

namespace vrx::tun {
namespace {

namespace nt = netnstest;
using rt::testing::A;
using rt::testing::RunOn;

Prefix Pfx(const char* s) { return ParsePrefix(s).value(); }

// An IPv4 UDP packet of total length size from src to dst:port.
std::vector<uint8_t> udpPacket(const char* src, const char* dst, uint16_t port, size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  p[24] = static_cast<uint8_t>((size - 20) >> 8);
  p[25] = static_cast<uint8_t>(size - 20);
  return p;
}

sockaddr_in sockaddr4(const char* addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
    auto ns = nt::Namespace::New("tun");
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    in_ = std::make_unique<nt::Enter>(*ns_);
    ASSERT_TRUE(in_->ok());
    loops_ = std::make_unique<rt::Loops>(1, 1);
    dns_ = std::make_shared<RecordingDNS>();
  }
  void TearDown() override {
    if (adapter_) RunOn(loops_->Next(), adapter_->Close());
    adapter_.reset();
    loops_.reset();
    in_.reset();
    ns_.reset();
  }

  Options options(bool v6) {
    Options o;
    o.Name = "vrx0";
    o.MTU = 1400;
    o.Addr4 = Pfx("198.18.0.1/30");
    if (v6) o.Addr6 = Pfx("fd58:a6c2:93d1::1/126");
    o.DNS = {A("198.18.0.2"), A("fd58:a6c2:93d1::2")};
    return o;
  }

  void open(bool v6) {
    auto a = Open(options(v6), loops_->Next(), dns_);
    ASSERT_TRUE(a) << a.error().Message();
    adapter_ = std::move(*a);
  }

  std::string ip(const std::string& args) {
    auto r = ns_->IP(args);
    return r ? *r : "ip " + args + ": " + r.error().Message();
  }

  // Reads one batch; the number of packets handed over.
  int readBatch() {
    int n = 0;
    auto fn = [&n](std::span<const uint8_t>, bool) { n++; };
    Error err = RunOn(loops_->Next(), adapter_->Read(fn));
    EXPECT_FALSE(err) << err.Message();
    return n;
  }

  std::unique_ptr<nt::Namespace> ns_;
  std::unique_ptr<nt::Enter> in_;
  std::unique_ptr<rt::Loops> loops_;
  std::shared_ptr<RecordingDNS> dns_;
  std::unique_ptr<Adapter> adapter_;
};

TEST_F(AdapterTest, OpensConfiguredAndAddsRoutes) {
  open(true);
  EXPECT_TRUE(adapter_->HasIPv6());
  EXPECT_GT(adapter_->Index(), 0u);
  std::string link = ip("-d link show vrx0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("tun type tun pi off"), std::string::npos) << link;
  // Without address detection the kernel's own link-local address still
  // starts tentative, until the kernel's deferred work (at a random delay
  // of up to a second) finds nothing to detect; a detection would hold it
  // a second more. The sysctls below say the rest.
  std::string addrs = ip("-d addr show vrx0");
  for (int i = 0; i < 100 && addrs.find("tentative") != std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    addrs = ip("-d addr show vrx0");
  }
  EXPECT_NE(addrs.find("inet 198.18.0.1/30"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd58:a6c2:93d1::1/126 scope global nodad"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("tentative"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("valid_lft forever preferred_lft forever"), std::string::npos) << addrs;
  for (const char* key : {"accept_ra", "autoconf", "accept_dad"}) {
    std::ifstream f(std::string("/proc/sys/net/ipv6/conf/vrx0/") + key);
    int v = -1;
    f >> v;
    EXPECT_EQ(v, 0) << key;
  }
  EXPECT_EQ(dns_->Servers(adapter_->Index()), (std::vector<Addr>{A("198.18.0.2"), A("fd58:a6c2:93d1::2")}));

  // Host bits are cleared; a route that is there already is no error.
  const Prefix routes[] = {Pfx("10.1.2.3/8"), Pfx("2001:db8::/32"), Pfx("203.0.113.0/24"), Pfx("203.0.113.0/24")};
  auto added = adapter_->AddRoutes(routes);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(*added);
  std::string v4 = ip("route show dev vrx0");
  EXPECT_NE(v4.find("10.0.0.0/8 proto static scope link"), std::string::npos) << v4;
  EXPECT_NE(v4.find("203.0.113.0/24 proto static scope link"), std::string::npos) << v4;
  std::string v6 = ip("-6 route show dev vrx0");
  EXPECT_NE(v6.find("2001:db8::/32 proto static"), std::string::npos) << v6;

  // A bad prefix stops the list where it stands.
  const Prefix mixed[] = {Pfx("192.0.2.0/24"), Pfx("198.51.100.0/24"), Pfx("::ffff:10.0.0.0/104"),
                          Pfx("100.64.0.0/10")};
  auto bad = adapter_->AddRoutes(mixed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errs::Is(bad.error(), ErrInvalidOptions));
  EXPECT_EQ(bad.error().Message(), "tun: invalid options: route ::ffff:10.0.0.0/104");
  v4 = ip("route show dev vrx0");
  EXPECT_NE(v4.find("192.0.2.0/24"), std::string::npos) << v4;
  EXPECT_NE(v4.find("198.51.100.0/24"), std::string::npos) << v4;
  EXPECT_EQ(v4.find("100.64.0.0/10"), std::string::npos) << v4;

  // The name is taken while the adapter is open; nothing of the first is
  // disturbed by the refused second.
  auto again = Open(options(true), loops_->Next(), dns_);
  EXPECT_FALSE(again);
  EXPECT_NE(ip("link show vrx0").find("UP"), std::string::npos);

  RunOn(loops_->Next(), adapter_->Close());
  EXPECT_NE(ip("link show vrx0").find("does not exist"), std::string::npos) << "the interface outlived Close";
  auto after = adapter_->AddRoutes(routes);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrClosed);
}

TEST_F(AdapterTest, WithoutIPv6RoutesSkipIPv6AndDNSKeepsIPv4) {
  open(false);
  EXPECT_FALSE(adapter_->HasIPv6());
  EXPECT_EQ(dns_->Servers(adapter_->Index()), std::vector<Addr>{A("198.18.0.2")});
  const Prefix routes[] = {Pfx("2001:db8::/32"), Pfx("10.0.0.0/8")};
  auto added = adapter_->AddRoutes(routes);
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_FALSE(*added);
  EXPECT_NE(ip("route show dev vrx0").find("10.0.0.0/8"), std::string::npos);
  EXPECT_EQ(ip("-6 route show dev vrx0").find("2001:db8::"), std::string::npos);
}

// A system with IPv6 turned off still gets its adapter, without IPv6.
TEST_F(AdapterTest, IPv6DisabledLeavesTheAdapterWithoutIPv6) {
  ASSERT_TRUE(ns_->Run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  logx::CaptureLogger log;
  Options o = options(true);
  o.Log = &log;
  auto a = Open(o, loops_->Next(), dns_);
  ASSERT_TRUE(a) << a.error().Message();
  adapter_ = std::move(*a);
  EXPECT_FALSE(adapter_->HasIPv6());
  auto warned = log.Find("IPv6 is unavailable on the adapter");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("err"), "tun: RTM_NEWADDR fd58:a6c2:93d1::1/126: IPv6 is disabled on the interface");
  EXPECT_NE(ip("addr show vrx0").find("inet 198.18.0.1/30"), std::string::npos);
  EXPECT_EQ(dns_->Servers(adapter_->Index()), std::vector<Addr>{A("198.18.0.2")});
}

TEST_F(AdapterTest, RefusesMissingDevice) {
  Options o = options(false);
  o.DevicePath = "/nonexistent/tun";
  auto a = Open(o, loops_->Next(), dns_);
  ASSERT_FALSE(a);
  EXPECT_TRUE(errs::Is(a.error(), ErrDLLMissing));
  EXPECT_EQ(a.error().Message(), "tun: /dev/net/tun missing: /nonexistent/tun");
}

TEST_F(AdapterTest, ReadsInBatchesAndWritesWholePackets) {
  // Nothing but the test's own packets may reach the device.
  ASSERT_TRUE(ns_->Run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  open(false);
  const Prefix routes[] = {Pfx("10.9.0.0/24")};
  ASSERT_TRUE(adapter_->AddRoutes(routes));

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to = sockaddr4("10.9.0.1", 9);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << i;
  }
  EXPECT_EQ(readBatch(), 128);
  EXPECT_EQ(readBatch(), 128);
  EXPECT_EQ(readBatch(), 44);
  // That batch ended on an empty queue, so the next Read waits before it
  // reads: a packet queued in between must still wake it.
  ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(s);
  EXPECT_EQ(readBatch(), 1);

  // A packet of exactly the MTU goes up the stack to a socket of the
  // namespace; one byte more is refused before anything is sent.
  int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(r, 0);
  sockaddr_in at = sockaddr4("198.18.0.1", 5353);
  ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  timeval tv{2, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(adapter_->Write(udpPacket("10.9.0.2", "198.18.0.1", 5353, 1401)), ErrTooLarge);
  Error err = adapter_->Write(udpPacket("10.9.0.2", "198.18.0.1", 5353, 1400));
  EXPECT_FALSE(err) << err.Message();
  std::vector<uint8_t> got(2000);
  EXPECT_EQ(::recv(r, got.data(), got.size(), 0), 1400 - 28);
  ::close(r);
  EXPECT_FALSE(adapter_->Write({}));
}

// A Read that waits for the device hands on the packet that woke it whole
// and first, and those queued behind it after it, with and without the
// virtio header in front of each packet.
TEST_F(AdapterTest, AWaitingReadHandsOnThePacketThatWokeIt) {
  ASSERT_TRUE(ns_->Run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    auto o = options(false);
    o.Offload = offload;
    auto a = Open(o, loops_->Next(), dns_);
    ASSERT_TRUE(a) << a.error().Message();
    adapter_ = std::move(*a);
    const Prefix routes[] = {Pfx("10.9.0.0/24")};
    ASSERT_TRUE(adapter_->AddRoutes(routes));

    std::vector<std::string> got;
    int checked = 0;
    auto fn = [&got, &checked](std::span<const uint8_t> p, bool ok) {
      // The UDP payload of an IPv4 packet without options.
      got.emplace_back(p.size() > 28 ? std::string(p.begin() + 28, p.end()) : std::string());
      checked += ok;
    };
    auto reading = asio::co_spawn(loops_->Next(), adapter_->Read(fn), asio::use_future);
    ASSERT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to = sockaddr4("10.9.0.1", 9);
    const std::vector<std::string> sent = {"first", std::string(1000, 'b'), "third"};
    for (const auto& m : sent) {
      ASSERT_EQ(::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(m.size()));
    }
    ::close(s);
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(reading.get());
    while (got.size() < sent.size()) {
      Error err = RunOn(loops_->Next(), adapter_->Read(fn));
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(got, sent);
    // Only the virtio header tells that the kernel vouches for a checksum
    // (it made these datagrams itself).
    EXPECT_EQ(checked, offload ? int(sent.size()) : 0);
    EXPECT_FALSE(RunOn(loops_->Next(), adapter_->Close()));
    adapter_.reset();
  }
}

TEST_F(AdapterTest, CloseWakesAWaitingReadAndLaterCallsFail) {
  open(false);
  auto reading = asio::co_spawn(loops_->Next(), adapter_->Read([](std::span<const uint8_t>, bool) {}), asio::use_future);
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(RunOn(loops_->Next(), adapter_->Close()));
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reading.get(), ErrClosed);

  EXPECT_EQ(RunOn(loops_->Next(), adapter_->Read([](std::span<const uint8_t>, bool) {})), ErrClosed);
  auto packet = udpPacket("10.9.0.2", "198.18.0.1", 9, 100);
  EXPECT_EQ(adapter_->Write(packet), ErrClosed);
  EXPECT_FALSE(adapter_->Write({}));
  EXPECT_EQ(adapter_->Write(std::vector<uint8_t>(1401)), ErrTooLarge);
  EXPECT_FALSE(RunOn(loops_->Next(), adapter_->Close()));
}

// Writers on several threads while Close runs: each write either went out
// or was refused as closed, and Close returned only after they had left.
TEST_F(AdapterTest, CloseWhileWritesRun) {
  open(false);
  auto packet = udpPacket("10.9.0.2", "198.18.0.1", 9, 200);
  std::atomic<int> started{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++) {
    writers.emplace_back([&] {
      started++;
      for (;;) {
        Error err = adapter_->Write(packet);
        if (err == ErrClosed) return;
        if (err && err != ErrRingFull) wrong = true;
      }
    });
  }
  while (started < 4) std::this_thread::yield();
  auto reading = asio::co_spawn(loops_->Next(), adapter_->Read([](std::span<const uint8_t>, bool) {}), asio::use_future);
  EXPECT_FALSE(RunOn(loops_->Next(), adapter_->Close()));
  for (auto& t : writers) t.join();
  EXPECT_FALSE(wrong);
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Error readErr = reading.get();
  EXPECT_TRUE(!readErr || readErr == ErrClosed) << readErr.Message();
}

// A kernel that makes the interface but refuses its offload (here a filter
// on the ioctl stands in for one) is told apart from other failures, so the
// caller can open again without offload.
TEST_F(AdapterTest, RefusedOffloadIsToldApart) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TUNSETOFFLOAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{sizeof filter / sizeof filter[0], filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(2);
    asio::io_context io;
    auto o = options(false);
    o.Offload = true;
    auto refused = Open(o, io.get_executor(), dns_);
    if (refused || !errs::Is(refused.error(), ErrOffloadRefused) ||
        refused.error().Message() != "tun: offload refused: TUNSETOFFLOAD: Invalid argument")
      ::_exit(3);
    // Nothing of the refused attempt is left in the way.
    o.Offload = false;
    auto plain = Open(o, io.get_executor(), dns_);
    ::_exit(plain && !(*plain)->Offload() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: not told apart, 4: no plain adapter";
}

// Creating interfaces takes CAP_NET_ADMIN; without it nothing is tried.
TEST(AdapterAccess, RefusedWithoutNetAdmin) {
  bool refused = nt::WithoutNetAdmin([] {
    asio::io_context io;
    Options o;
    o.Name = "vrx0";
    o.MTU = 1400;
    o.Addr4 = Pfx("198.18.0.1/30");
    auto a = Open(o, io.get_executor(), std::make_shared<RecordingDNS>());
    return !a && errs::Is(a.error(), ErrAccessDenied) &&
           a.error().Message() == "tun: requires administrator: the process lacks CAP_NET_ADMIN";
  });
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vrx::tun
