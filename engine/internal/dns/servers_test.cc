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
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>
#include <filesystem>

#include "engine/internal/dns/answer.h"
#include "engine/internal/dns/faketable.h"
#include "engine/internal/dns/packet.h"
#include "engine/internal/dns/testfront.h"
#include "engine/internal/dns/testserver.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::dns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testserver::exchange;
using testserver::freeUDPPort;
using testserver::ServerProcess;

struct Expect {
  const char* name;
  uint16_t type;
  int rcode;
  // In ascending order, because ask sorts the server's addresses but not these.
  std::vector<const char*> addrs;
  int64_t cacheTTL;  // -1: not cacheable
};

// Asks the server, reads its answer for the cache and assembles it for a
// client that asked with another id and in upper case.
void ask(const ServerProcess& s, const Expect& e) {
  SCOPED_TRACE(e.name);
  Bytes q;
  ASSERT_TRUE(NewQuery(q, 0x2468, e.name, e.type, EDNSSize));
  Bytes a = exchange(s.port(), q, 2000ms);
  ASSERT_FALSE(a.empty()) << "no answer";
  // CheckAnswer returns an error, so false means that the answer fits the query.
  EXPECT_FALSE(CheckAnswer(q, a));
  auto up = readUpstream(a);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->rcode, e.rcode);
  EXPECT_EQ(up->cache, e.cacheTTL > 0);
  if (e.cacheTTL > 0) {
    // The lifetime counts for cacheable answers alone; for -1 the test checks just that the cache
    // flag is off.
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

  // Differs from the name sent to the server in case, so a question copied from the server's
  // answer would show up in the byte comparison below.
  std::string upper = e.name;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  Bytes client;
  ASSERT_TRUE(NewQuery(client, 0x1357, upper, e.type, 0));
  Query cq;
  ASSERT_FALSE(ParseQuery(client, cq));
  Bytes out;
  // The 1s is the age of the answer: a record read with TTL 300 must reach the client with 299.
  ASSERT_TRUE(assemble(out, cq, client, *up, 1s, false));
  EXPECT_FALSE(CheckAnswer(client, out));
  // Compares the question byte for byte, from the end of the 12-byte header to QEnd, so the
  // client's own spelling has to come back.
  EXPECT_TRUE(std::equal(client.begin() + 12, client.begin() + cq.QEnd, out.begin() + 12));
  auto again = ParseAnswer(out);
  ASSERT_TRUE(again);
  // Compared unsorted, so assembling must also keep the order in which the server sent the
  // records.
  EXPECT_EQ(again->Addrs, addrs->Addrs);
  // An answer without addresses has no address TTL to compare.
  if (!want.empty()) {
    EXPECT_EQ(again->TTL, addrs->TTL - 1);
  }
  auto re = readUpstream(out);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->rcode, e.rcode);
  // The server was asked with an EDNS size and the client's query has none, so one additional
  // record fewer is expected.
  EXPECT_EQ(ParseHeader(out)->ARCount, ParseHeader(a)->ARCount - 1) << "the server's OPT left out";
}

std::string tempDir() {
  // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/dns-servers-XXXXXX";
  if (!mkdtemp(dir)) return "";
  // mkdtemp creates the directory with mode 0700, which would shut out a server running as another
  // user.
  chmod(dir, 0755);
  return dir;
}

// An unbound configuration serving the zone test. from dir, with extra
// lines for its server section; the configuration's path.
std::string writeUnbound(const std::string& dir, int port, const std::string& extra) {
  {
    // The enclosing block closes both streams, which flushes them before the modes are set and
    // before a server is started on the files.
    std::ofstream zone(dir + "/test.zone");
    // The TTLs fall along the chain a, b, c as 600, 500, 400, so an answer for a.test may be kept
    // for 400 s. The SOA has TTL 3600 and MINIMUM 300, so a negative answer may be kept for 300 s.
    zone << "$ORIGIN test.\n"
            "@ 3600 IN SOA ns.test. admin.test. 1 7200 900 1209600 300\n"
            "@ 3600 IN NS ns.test.\n"
            "ns 600 IN A 192.0.2.53\n"
            "a 600 IN CNAME b.test.\n"
            "b 500 IN CNAME c.test.\n"
            "c 400 IN A 192.0.2.10\n"
            "c 400 IN A 192.0.2.11\n";
    std::ofstream conf(dir + "/unbound.conf");
    // The extra text lands in the middle of the server section, so it needs that section's
    // indentation and its own final newline.
    conf << "server:\n"
            "  interface: 127.0.0.1\n"
            "  port: " << port << "\n"
            "  do-ip6: no\n  do-tcp: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
            "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" << dir << "\"\n"
            // "test." is one of the names unbound answers itself by default.
            "  local-zone: \"test.\" nodefault\n"
         << extra <<
            "  access-control: 127.0.0.0/8 allow\n  num-threads: 1\n  module-config: \"iterator\"\n"
            "auth-zone:\n  name: \"test.\"\n  zonefile: \"" << dir << "/test.zone\"\n"
            "  for-downstream: yes\n  for-upstream: no\n";
  }
  // Set explicitly so that the files are readable to the server's user whatever the umask is.
  chmod((dir + "/test.zone").c_str(), 0644);
  chmod((dir + "/unbound.conf").c_str(), 0644);
  return dir + "/unbound.conf";
}

TEST(RealServers, Dnsmasq) {
  const char* bin = "/usr/sbin/dnsmasq";
  if (access(bin, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  int port = freeUDPPort();
  // --address answers carry TTL 0; host records take --local-ttl.
  ServerProcess s({bin, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-dhcp-interface=",
            "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
            "--user=", "--local=/test/", "--local-ttl=300", "--host-record=c.test,192.0.2.10",
            "--host-record=six.test,2001:db8::6", "--cname=a.test,b.test", "--cname=b.test,c.test"},
           port);
  if (!s.ready()) GTEST_SKIP() << "dnsmasq did not start";
  // Follows two aliases, a.test to b.test to c.test, and ends at the one host record. The 300 is
  // the --local-ttl given above.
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
  std::string conf = writeUnbound(dir, port, "");
  {
    // With -d unbound stays in the foreground instead of forking away from the process started
    // here.
    ServerProcess s({bin, "-d", "-c", conf}, port);
    if (!s.ready()) GTEST_SKIP() << "unbound did not start";
    // The lowest TTL of the alias chain decides: min(600, 500, 400) = 400.
    ask(s, {"a.test", TypeA, RcodeSuccess, {"192.0.2.10", "192.0.2.11"}, 400});
    // The negative answer carries the zone's SOA: cacheable for
    // min(TTL, MINIMUM).
    ask(s, {"nx.test", TypeA, RcodeNXDomain, {}, 300});
    // c.test exists but has no IPv6 address: the answer is a success without records, and its
    // lifetime comes from the SOA, min(3600, 300).
    ask(s, {"c.test", TypeAAAA, RcodeSuccess, {}, 300});
  }
  // The server's block has ended by now, so its directory is removed after the ServerProcess is
  // gone.
  std::filesystem::remove_all(dir);
}

// The resolver's upstream at 127.0.0.1:port, asked through the direct DNS
// client on the resolver's clock.
class loopbackUpstream final : public Upstream {
 public:
  loopbackUpstream(int port, rt::Clock& clock) : ep_(ip::make_address("127.0.0.1"), port), clock_(clock) {}
  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes q) override {
    // This method is no coroutine itself, so the count rises as soon as it is called, before the
    // returned awaitable runs.
    calls++;
    return outbound::ExchangeServers(std::move(ctx), std::move(q), {ep_}, false, clock_);
  }
  // Atomic because the resolver's loop raises it while the test's thread reads it.
  std::atomic<int> calls{0};

 private:
  ip::udp::endpoint ep_;
  rt::Clock& clock_;
};

const char* dnsmasqBin = "/usr/sbin/dnsmasq";

// dnsmasq answering c.test (TTL 300) and big.test, a TXT record of some
// 700 bytes.
std::unique_ptr<ServerProcess> startDnsmasq(int port) {
  // A TXT string holds at most 255 bytes, so the text is split in three. With their length bytes
  // they make 3 * 231 = 693 bytes, more than plain UDP allows.
  std::string big = "--txt-record=big.test";
  for (char c : {'a', 'b', 'c'}) big += ",\"" + std::string(230, c) + "\"";
  auto s = std::make_unique<ServerProcess>(
      std::vector<std::string>{dnsmasqBin, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                               "--no-hosts", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                               "--port=" + std::to_string(port), "--user=", "--local=/test/", "--local-ttl=300",
                               "--host-record=c.test,192.0.2.10", big},
      port);
  if (!s->ready()) return nullptr;
  return s;
}

TEST(RealServers, CachedAnswersOnAFakeClock) {
  if (access(dnsmasqBin, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  int port = freeUDPPort();
  auto dm = startDnsmasq(port);
  if (!dm) GTEST_SKIP() << "dnsmasq did not start";
  rt::Loops loops{1, 1};
  rt::FakeClock clock;
  auto up = std::make_shared<loopbackUpstream>(port, clock);
  ResolverOptions o;
  o.Network = up;
  o.Clock = &clock;
  o.Executor = loops.Next();
  Resolver r(std::move(o));
  // With the server gone an exchange lasts until its deadline, which the
  // test brings about.
  bool gone = false;
  // Runs one fetch on a loop and waits for it. Once the server is gone it first waits for the
  // upstream call and then moves the clock past the exchange's deadline; otherwise pending.get()
  // would hang, as the fake clock does not move by itself.
  auto fetchC = [&] {
    int before = up->calls;
    auto pending = asio::co_spawn(loops.Next(), r.fetch({}, r.current(), "network", "c.test", TypeA), asio::use_future);
    if (gone) {
      while (up->calls == before) std::this_thread::sleep_for(1ms);
      clock.Advance(exchangeTimeout);
    }
    fetched f = pending.get();
    Entry e;
    e.Type = TypeA;
    // Turns the raw result into a journal entry, from which the tests read the remaining TTL and
    // the addresses.
    fillAnswer(e, f);
    return std::pair{f, e};
  };
  auto [f, e] = fetchC();
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_TRUE(f.asked);
  EXPECT_EQ(e.TTL, 300u);
  EXPECT_EQ(e.Addrs, std::vector{ip::make_address("192.0.2.10")});

  // One second short of the lifetime: the cache still answers, with 300 - 299 = 1 left.
  clock.Advance(299s);
  std::tie(f, e) = fetchC();
  EXPECT_TRUE(f.cached && !f.asked && !f.stale);
  EXPECT_EQ(e.TTL, 1u);
  clock.Advance(1s);  // expired: asked again, stored anew
  std::tie(f, e) = fetchC();
  EXPECT_TRUE(f.asked && !f.cached);

  dm.reset();
  gone = true;
  // The entry stored by the last fetch is now just expired, so the resolver asks, gets nothing by
  // the deadline and falls back on the stale answer.
  clock.Advance(300s);
  std::tie(f, e) = fetchC();  // 4 s more
  EXPECT_TRUE(f.asked && f.cached && f.stale) << f.err.Message();
  EXPECT_FALSE(f.err);
  // A stale answer is given a short TTL of 30, not the 300 it was stored with.
  EXPECT_EQ(e.TTL, 30u);
  EXPECT_EQ(e.Addrs, std::vector{ip::make_address("192.0.2.10")});
  // The last fetch ended 4 s past the lifetime. This step brings it to 3600 - 1 = 3599 s, so the
  // next fetch starts just inside the stale period and ends at 3603 s, where the one after it
  // starts and fails.
  clock.Advance(staleFor - exchangeTimeout - 1s);
  std::tie(f, e) = fetchC();
  EXPECT_TRUE(f.stale);
  // Now an hour and 3 s past its lifetime.
  std::tie(f, e) = fetchC();
  EXPECT_TRUE(f.err);
  EXPECT_EQ(e.Answer, OutcomeFailed);
  // Ends the resolver's work while the loops, the clock and the upstream still exist.
  r.CloseBlocking();
}

// The datagram upstream over dnsmasq and an unbound that refuses c.test.
TEST(RealServers, PacketUpstreamTakesTheAnswerOverARefusal) {
  const char* unboundBin = "/usr/sbin/unbound";
  if (access(dnsmasqBin, X_OK) != 0 || access(unboundBin, X_OK) != 0) GTEST_SKIP() << "a server is not installed";
  int dmPort = freeUDPPort(), ubPort = freeUDPPort();
  auto dm = startDnsmasq(dmPort);
  if (!dm) GTEST_SKIP() << "dnsmasq did not start";
  std::string dir = tempDir();
  ServerProcess ub({unboundBin, "-d", "-c", writeUnbound(dir, ubPort, "  local-zone: \"c.test.\" refuse\n")}, ubPort);
  if (!ub.ready()) GTEST_SKIP() << "unbound did not start";

  rt::Loops loops{1, 1};
  auto ex = loops.Next();
  // Port 0 lets the system pick one. The same socket sends and receives, because the servers reply
  // to the port a query came from.
  ip::udp::socket sock(ex, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  int fd = sock.native_handle();
  auto lo = ip::make_address("127.0.0.1");
  // unbound first: its refusal must wait for dnsmasq's answer.
  std::vector<PacketUpstream::Endpoint> servers{{lo, static_cast<uint16_t>(ubPort)},
                                                {lo, static_cast<uint16_t>(dmPort)}};
  // The upstream does not own the socket: it sends through this callback, which reports success
  // when the whole datagram was taken, and gets replies through Deliver.
  auto up = std::make_shared<PacketUpstream>(servers, [fd](const auto& to, std::span<const uint8_t> p) {
    return ::sendto(fd, p.data(), p.size(), 0, to.data(), to.size()) == static_cast<ssize_t>(p.size());
  });
  std::atomic<int> refusals{0};
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  safe::Group g("test");
  g.Go("receiver", ex, [&, ctx = ctx]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      ip::udp::endpoint from;
      // Waits for a datagram or for the cancellation, whichever comes first. Index 1 is the
      // context, which ends the receiver.
      auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable) || ctx.Done());
      if (got.index() == 1) co_return;
      std::span<const uint8_t> p(buf.data(), std::get<0>(got));
      if (p.size() >= 12 && (p[3] & 0xF) == RcodeRefused) refusals++;
      up->Deliver(from, p);
    }
  });
  Bytes q;
  ASSERT_TRUE(NewQuery(q, 0x7777, "c.test", TypeA, EDNSSize));
  auto got = rt::testing::RunOn(ex, up->Exchange({}, q));
  ASSERT_TRUE(got) << got.error().Message();
  // The caller's own id has to come back, whichever ids were used towards the two servers.
  EXPECT_EQ(ParseHeader(*got)->ID, 0x7777);
  EXPECT_EQ(ParseHeader(*got)->Rcode(), RcodeSuccess);
  EXPECT_EQ(ParseAnswer(*got)->Addrs, std::vector{ip::make_address("192.0.2.10")});
  // Cancelling wakes the receiver, and the wait lets it finish before the socket, buffer owner and
  // upstream it refers to are destroyed.
  cancel();
  g.WaitBlocking();
  std::filesystem::remove_all(dir);
}

std::string output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  // A command that cannot be started gives an empty string, which the callers' checks on the text
  // then report.
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// dig, an independent client, asks the server through the loopback front.
TEST(RealServers, DigThroughTheFront) {
  if (access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is not installed";
  if (access(dnsmasqBin, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  int port = freeUDPPort();
  auto dm = startDnsmasq(port);
  if (!dm) GTEST_SKIP() << "dnsmasq did not start";
  rt::Loops loops{2, 1};
  ResolverOptions o;
  // dig waits in real time, so the exchanges need the real clock here.
  o.Network = std::make_shared<loopbackUpstream>(port, rt::RealClock());
  o.Executor = loops.Next();
  o.Decider.Decide = [](std::string_view n) -> std::pair<Decision, bool> {
    return {{n.starts_with("blocked") ? RouteBlock : RouteDirect, ""}, false};
  };
  auto r = std::make_shared<Resolver>(std::move(o));
  Config c;
  c.Rules = {{"ads", "", true}};
  c.Match = [](std::string_view n) { return n == "ads.test" ? 0 : -1; };
  r->SetConfig(c);
  auto table = std::make_shared<Table>(faketable::engineOptions());
  dns::Server s(ServerOptions{table, r, nullptr, loops.Next(), nullptr});
  TestFront front(s, loops.Next());
  auto dig = [&](const std::string& args) {
    // One try keeps dig from repeating a query after a timeout, and its error messages are joined
    // to the output for the failure report.
    return output("dig @127.0.0.1 -p " + std::to_string(front.Port()) + " +time=3 +tries=1 " + args + " 2>&1");
  };
  struct Case {
    const char* args;
    std::vector<std::string> holds;
  };
  // Some options stop dig from hiding the first reply: +noednsneg keeps it from retrying with a
  // lower EDNS version after BADVERS, and +ignore keeps it from turning to TCP after a truncated
  // answer.
  const Case cases[] = {
      {"+short ads.test A", {"0.0.0.0"}},
      {"+short localhost A", {"127.0.0.1"}},
      {"+short c.test A", {"192.0.2.10"}},
      {"CH TXT version.bind", {"status: REFUSED"}},
      {"+opcode=status c.test", {"status: NOTIMP"}},
      {"+edns=1 +noednsneg c.test", {"status: BADVERS"}},
      {"+noedns +ignore big.test TXT", {"status: NOERROR", "flags: qr tc", "ANSWER: 0"}},
      {"+tcp big.test TXT", {"status: NOERROR", "ANSWER: 1", std::string(230, 'c')}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    std::string out = dig(k.args);
    for (const auto& h : k.holds) EXPECT_NE(out.find(h), std::string::npos) << out;
  }
  EXPECT_TRUE(r->Journal("version.bind", 0).Entries.empty()) << "class CH is not journaled";

  std::string fake = dig("+short blocked.test A");
  while (!fake.empty() && fake.back() == '\n') fake.pop_back();
  EXPECT_TRUE(fake.starts_with("198.18.")) << fake;
  // With -x dig builds the reverse name itself, so this checks that the address leads back to the
  // name it was handed out for.
  EXPECT_EQ(dig("+short -x " + fake), "blocked.test.\n");
  // At least c.test A and big.test TXT had to go to dnsmasq.
  EXPECT_GE(s.Stats().Forwarded, 2u);

  // The server goes first, since its queries use the resolver and the front refers to it; the
  // resolver is closed last.
  s.CloseBlocking();
  front.Close();
  r->CloseBlocking();
}

}  // namespace
}  // namespace vrx::dns
