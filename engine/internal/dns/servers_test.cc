// Answers of real DNS servers, read for the cache and reassembled for a
// client: dnsmasq and unbound, started here on high ports as an
// unprivileged user with configurations of their own. Skips when a server
// is not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>

#include "engine/internal/dns/answer.h"

namespace vrx::dns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

int freeUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One query over UDP to 127.0.0.1:port; empty on timeout.
Bytes exchange(int port, const Bytes& query, std::chrono::milliseconds wait) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Bytes b(4096);
  ssize_t n = recv(fd, b.data(), b.size(), 0);
  close(fd);
  b.resize(n > 0 ? n : 0);
  return b;
}

// A server process started by the test and killed at its end.
class Server {
 public:
  Server(std::vector<std::string> argv, int port) : port_(port) {
    // Everything the child needs is looked up before the fork: another
    // thread may hold the allocator's lock at that moment, so the child
    // calls nothing that allocates.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Unprivileged when started by root.
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    uid_t uid = pw ? pw->pw_uid : 0;
    gid_t gid = pw ? pw->pw_gid : 0;
    pid_ = fork();
    if (pid_ == 0) {
      if (pw) {
        setgroups(0, nullptr);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      }
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the server answers.
  bool ready() {
    Bytes q;
    EXPECT_TRUE(NewQuery(q, 1, "ready.test", TypeA, EDNSSize));
    for (int i = 0; i < 50; ++i) {
      if (!exchange(port_, q, 100ms).empty()) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_;
};

struct Expect {
  const char* name;
  uint16_t type;
  int rcode;
  std::vector<const char*> addrs;
  int64_t cacheTTL;  // -1: not cacheable
};

// Asks the server, reads its answer for the cache and assembles it for a
// client that asked with another id and in upper case.
void ask(const Server& s, const Expect& e) {
  SCOPED_TRACE(e.name);
  Bytes q;
  ASSERT_TRUE(NewQuery(q, 0x2468, e.name, e.type, EDNSSize));
  Bytes a = exchange(s.port(), q, 2000ms);
  ASSERT_FALSE(a.empty()) << "no answer";
  EXPECT_FALSE(CheckAnswer(q, a));
  auto up = readUpstream(a);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->rcode, e.rcode);
  EXPECT_EQ(up->cache, e.cacheTTL > 0);
  if (e.cacheTTL > 0) {
    EXPECT_EQ(up->ttl.count(), e.cacheTTL);
  }
  auto addrs = ParseAnswer(a);
  ASSERT_TRUE(addrs);
  std::vector<ip::address> want;
  for (const char* w : e.addrs) want.push_back(ip::make_address(w));
  // Servers may shuffle the records of a set.
  auto sorted = [](std::vector<ip::address> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(addrs->Addrs), want);

  std::string upper = e.name;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  Bytes client;
  ASSERT_TRUE(NewQuery(client, 0x1357, upper, e.type, 0));
  Query cq;
  ASSERT_FALSE(ParseQuery(client, cq));
  Bytes out;
  ASSERT_TRUE(assemble(out, cq, client, *up, 1s, false));
  EXPECT_FALSE(CheckAnswer(client, out));
  EXPECT_TRUE(std::equal(client.begin() + 12, client.begin() + cq.QEnd, out.begin() + 12));
  auto again = ParseAnswer(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Addrs, addrs->Addrs);
  if (!want.empty()) {
    EXPECT_EQ(again->TTL, addrs->TTL - 1);
  }
  auto re = readUpstream(out);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->rcode, e.rcode);
  EXPECT_EQ(ParseHeader(out)->ARCount, ParseHeader(a)->ARCount - 1) << "the server's OPT left out";
}

std::string tempDir() {
  char dir[] = "/tmp/dns-servers-XXXXXX";
  if (!mkdtemp(dir)) return "";
  chmod(dir, 0755);
  return dir;
}

TEST(RealServers, Dnsmasq) {
  const char* bin = "/usr/sbin/dnsmasq";
  if (access(bin, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  int port = freeUDPPort();
  // --address answers carry TTL 0; host records take --local-ttl.
  Server s({bin, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-dhcp-interface=",
            "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
            "--user=", "--local=/test/", "--local-ttl=300", "--host-record=c.test,192.0.2.10",
            "--host-record=six.test,2001:db8::6", "--cname=a.test,b.test", "--cname=b.test,c.test"},
           port);
  if (!s.ready()) GTEST_SKIP() << "dnsmasq did not start";
  ask(s, {"a.test", TypeA, RcodeSuccess, {"192.0.2.10"}, 300});
  ask(s, {"six.test", TypeAAAA, RcodeSuccess, {"2001:db8::6"}, 300});
  ask(s, {"nx.test", TypeA, RcodeNXDomain, {}, -1});  // no SOA: not cacheable
}

TEST(RealServers, Unbound) {
  const char* bin = "/usr/sbin/unbound";
  if (access(bin, X_OK) != 0) GTEST_SKIP() << "unbound is not installed";
  std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  int port = freeUDPPort();
  {
    std::ofstream zone(dir + "/test.zone");
    zone << "$ORIGIN test.\n"
            "@ 3600 IN SOA ns.test. admin.test. 1 7200 900 1209600 300\n"
            "@ 3600 IN NS ns.test.\n"
            "ns 600 IN A 192.0.2.53\n"
            "a 600 IN CNAME b.test.\n"
            "b 500 IN CNAME c.test.\n"
            "c 400 IN A 192.0.2.10\n"
            "c 400 IN A 192.0.2.11\n";
    std::ofstream conf(dir + "/unbound.conf");
    conf << "server:\n"
            "  interface: 127.0.0.1\n"
            "  port: " << port << "\n"
            "  do-ip6: no\n  do-tcp: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
            "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" << dir << "\"\n"
            // "test." is one of the names unbound answers itself by default.
            "  local-zone: \"test.\" nodefault\n"
            "  access-control: 127.0.0.0/8 allow\n  num-threads: 1\n  module-config: \"iterator\"\n"
            "auth-zone:\n  name: \"test.\"\n  zonefile: \"" << dir << "/test.zone\"\n"
            "  for-downstream: yes\n  for-upstream: no\n";
  }
  chmod((dir + "/test.zone").c_str(), 0644);
  chmod((dir + "/unbound.conf").c_str(), 0644);
  {
    Server s({bin, "-d", "-c", dir + "/unbound.conf"}, port);
    if (!s.ready()) GTEST_SKIP() << "unbound did not start";
    ask(s, {"a.test", TypeA, RcodeSuccess, {"192.0.2.10", "192.0.2.11"}, 400});
    // The negative answer carries the zone's SOA: cacheable for
    // min(TTL, MINIMUM).
    ask(s, {"nx.test", TypeA, RcodeNXDomain, {}, 300});
    ask(s, {"c.test", TypeAAAA, RcodeSuccess, {}, 300});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vrx::dns
