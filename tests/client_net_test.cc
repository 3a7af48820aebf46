// The whole client in network namespaces: vrx-engine with its capture on,
// ordinary programs with no proxy settings, real vrx-node machines and an
// internet behind a router. Every path by name, the DNS leak check, the
// faults of the nodes, and the client again as an installed machine runs it:
// under vrx-service, set up through vrxctl.
//
// Sizes are for CI; a long run: vrx_client_net_test --e2e-bytes=67108864
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

#include "engine/internal/rt/testing.h"
#include "tests/clientnet.h"
#include "tests/nodeproc.h"

namespace vrx::clientnet {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using nodeproc::eventually;
using clock = std::chrono::steady_clock;

size_t e2eBytes = 4 << 20;
// How long a new flow waits for its node before it is refused.
constexpr auto failClosedWait = 2s;
// wget's application rule: port 8080 through node A.
const std::string wgetA = "wget -q -O - --tries=1 --timeout=15 http://www.direct.test:8080/whoami";

#define ASSERT_NO_ERROR(e)                \
  if (Error err_ = (e); err_) FAIL() << #e << ": " << err_.Message()

json::object status(const Net& n) {
  auto r = n.engine->Ctl({"--json", "status"});
  boost::system::error_code ec;
  auto v = json::parse(r.out, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

std::string textAt(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* at = &o;
  for (auto key : path) {
    if (!at || !at->contains(key)) return "";
    v = &at->at(key);
    at = v->is_object() ? &v->as_object() : nullptr;
  }
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

bool captureActive(const Net& n) {
  auto s = status(n);
  auto* c = s.if_contains("capture");
  return c && c->is_object() && c->as_object().contains("active") && c->as_object().at("active") == true;
}

std::string nodeState(const Net& n, const std::string& id) {
  auto s = status(n);
  if (!s.contains("nodes") || !s["nodes"].is_array()) return "";
  for (const auto& v : s["nodes"].as_array())
    if (v.is_object() && textAt(v.as_object(), {"id"}) == id) return textAt(v.as_object(), {"state"});
  return "";
}

std::string addrOf(const std::string& id) { return id == "a" ? nodeAAddr : nodeBAddr; }

size_t count(const std::string& text, const std::string& needle) {
  size_t k = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at++) k++;
  return k;
}

// curl as an application runs it: no proxy settings, the name resolved by
// the system.
std::string curl(const Net& n, const std::string& url, const std::string& extra = "") {
  return n.InClient("curl -s --noproxy '*' --max-time 15 " + extra + " " + url);
}

// Counters of DNS packets leaving the client's physical link: those of the
// engine's own sockets (their mark) and all others.
constexpr const char* leakTable = R"(table inet leakcheck {
  counter engine {}
  counter others {}
  chain out {
    type filter hook postrouting priority 300; policy accept;
    oifname "eth0" meta l4proto { tcp, udp } th dport 53 meta mark 0x7672 counter name engine
    oifname "eth0" meta l4proto { tcp, udp } th dport 53 meta mark != 0x7672 counter name others
  }
})";

uint64_t packets(const Net& n, const char* counter) {
  auto out = n.InClient(std::string("nft list counter inet leakcheck ") + counter);
  auto at = out.find("packets ");
  return at == std::string::npos ? ~uint64_t(0) : std::strtoull(out.c_str() + at + 8, nullptr, 10);
}

// One client machine for the whole suite: building it, starting the nodes
// and the engine cost seconds each. The leak counters run from the start.
class ClientNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (netnstest::Unavailable()) return;
    auto n = Net::Build();
    if (!n) {
      problem_ = n.error().Message();
      return;
    }
    net_ = n->release();
    if (auto r = net_->client->Run(std::string("nft -f - <<'EOF'\n") + leakTable + "\nEOF"); !r)
      problem_ = r.error().Message();
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(net_ && problem_.empty()) << problem_;
  }
  // The engine with the base configuration, node-less or with both nodes
  // up, restarted only when the wish changes.
  static Error engineWith(bool nodes) {
    if (net_->engine->Running() && nodes_ == nodes) return {};
    if (net_->engine->Running()) net_->engine->Stop();
    if (nodes && !net_->a->Running())
      if (auto e = net_->a->Start()) return e;
    if (nodes && !net_->b->Running())
      if (auto e = net_->b->Start()) return e;
    auto doc = net_->Config();
    doc.Settings.FailClosedWait = failClosedWait;
    if (auto e = net_->engine->Start(&doc)) return e;
    nodes_ = nodes;
    if (!eventually([] { return captureActive(*net_); }, 15s)) return errs::New("the capture is not up: " + net_->engine->Log());
    return {};
  }
  static inline Net* net_ = nullptr;
  static inline std::string problem_;
  static inline bool nodes_ = false;
};

// A UDP client: sends three datagrams to host:port, prints the last answer.
constexpr const char* udpClient = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
to = socket.getaddrinfo(sys.argv[1], int(sys.argv[2]), socket.AF_INET, socket.SOCK_DGRAM)[0][4]
for i in range(3):
    s.sendto(b'datagram %d' % i, to)
    last = s.recv(65535)
print(last.decode(), end='')
)";

// The smallest whole: the program with its capture on, no node, and curl
// with no proxy settings reaching the internet by a direct rule, its name
// answered through the capture's DNS.
TEST_F(ClientNet, CaptureCarriesADirectFlow) {
  auto* n = net_;
  ASSERT_NO_ERROR(engineWith(false));
  ASSERT_TRUE(eventually([&] { return n->InClient("ip route show").find("dev vrx") != std::string::npos; }, 15s))
      << n->engine->Log();
  EXPECT_EQ(curl(*n, "http://www.direct.test/whoami"), clientAddr) << n->engine->Log();
}

// The paths by name that carry no load: each rule's promise seen by the web
// server, the application rule, the blocked name's reset, the DNS answers,
// the UDP echo both ways and ping.
void pathsByName(const Net& n) {
  // The rule's promise, seen by the web server.
  std::string automatic = curl(n, "http://www.node.test/whoami");
  EXPECT_TRUE(automatic == nodeAAddr || automatic == nodeBAddr) << automatic;
  struct row {
    std::string command, want;
  } rows[] = {
      {"curl -s --max-time 15 http://www.direct.test/whoami", clientAddr},
      {"curl -sk --max-time 15 https://www.direct.test/whoami", clientAddr},
      {"curl -s --max-time 15 http://www.nodeb.test/whoami", nodeBAddr},
      {"curl -sk --max-time 15 https://www.nodeb.test/whoami", nodeBAddr},
      {"curl -s --max-time 15 http://www.node.test/whoami", automatic},
      {"curl -s --max-time 15 http://www.elsewhere.test/whoami", automatic},  // the default
      // The application rule: wget to port 8080 goes through node A, curl
      // to the same address by the name's rule.
      {wgetA, nodeAAddr},
      {"curl -s --max-time 15 http://www.direct.test:8080/whoami", clientAddr},
  };
  for (const auto& r : rows) EXPECT_EQ(n.InClient(r.command), r.want) << r.command << "\n" << n.engine->Log();

  // A blocked name resolves to a fake address, and a connection to it is
  // reset at once.
  auto started = clock::now();
  auto blocked = curl(n, "http://www.blocked.test/whoami");
  EXPECT_TRUE(blocked == "exit 7" + std::string("\n") || blocked == "exit 56\n") << blocked;
  EXPECT_LT(clock::now() - started, 3s);

  // dig: a fake address only for the blocked name; the others are real.
  EXPECT_EQ(n.InClient("dig +short www.direct.test"), std::string(directSite) + "\n");
  EXPECT_EQ(n.InClient("dig +short www.nodeb.test"), std::string(nodeBSite) + "\n");
  EXPECT_TRUE(n.InClient("dig +short www.blocked.test").starts_with("198.18."));
  auto queries = rt::testing::ReadText(n.dir + "/dnsmasq.log");
  EXPECT_NE(queries.find("www.direct.test from " + std::string(clientAddr)), std::string::npos) << queries;
  // Names routed to a node are asked through the tunnel: the automatic
  // node's.
  EXPECT_NE(queries.find("www.nodeb.test from " + automatic), std::string::npos) << queries;
  EXPECT_EQ(queries.find("blocked.test"), std::string::npos) << queries;

  // The UDP echo both ways, direct and through a node, and ping.
  std::ofstream(n.dir + "/udp.py") << udpClient;
  EXPECT_EQ(n.InClient("python3 " + n.dir + "/udp.py echo.direct.test 7"), "datagram 2 " + std::string(clientAddr));
  EXPECT_EQ(n.InClient("python3 " + n.dir + "/udp.py echo.nodeb.test 7"), "datagram 2 " + std::string(nodeBAddr));
  EXPECT_EQ(n.InClient("ping -n -q -c 2 -i 0.2 -W 3 www.direct.test >/dev/null"), "");
}

// count parallel downloads of e2eBytes into folder, half direct and half
// through node B, byte-exact; their names are asked all at once.
void downloadsByteExact(const Net& n, int count, const std::string& folder) {
  std::string dl = n.dir + "/" + folder;
  fs::create_directories(dl);
  // A limit that grows with the size, for long runs in sanitizer builds.
  std::string limit = std::to_string(120 + e2eBytes / (64 << 10)), batch;
  for (int i = 0; i < count; i++) {
    std::string k = std::to_string(i);
    batch += "(curl -s --max-time " + limit + " -o " + dl + "/" + k + " http://dl" + (i % 2 ? ".nodeb.test" : ".direct.test") +
             "/bytes/" + std::to_string(e2eBytes) + " || echo \"download " + k + ": exit $?\") & ";
  }
  auto started = clock::now();
  EXPECT_EQ(n.InClient(batch + "wait"), "") << n.engine->Log() << rt::testing::ReadText(n.dir + "/dnsmasq.log");
  auto took = std::chrono::duration<double>(clock::now() - started).count();
  std::string digest = bodyDigest(e2eBytes);
  for (int i = 0; i < count; i++) {
    auto sum = n.InClient("sha256sum " + dl + "/" + std::to_string(i));
    EXPECT_EQ(sum.substr(0, 64), digest) << i;
  }
  std::cout << count << " downloads of " << e2eBytes << " bytes in " << took << " s\n";
}

// Node A killed during downloads: the direct downloads finish byte-exact, a
// new flow for node A waits for it and is refused after the wait, and the
// restarted node carries a flow again.
void nodeAKilledDuringDownloads(Net& n, const std::string& folder) {
  // Five direct downloads and five through node A (wget's rule), each
  // spread over about two seconds.
  std::string dl = n.dir + "/" + folder, rate = std::to_string(e2eBytes / 2);
  fs::remove_all(dl);
  fs::create_directories(dl);
  std::string batch;
  for (int i = 0; i < 10; i++) {
    std::string file = dl + "/" + std::to_string(i), url = "http://dl" + std::to_string(i) + ".direct.test";
    batch += i < 5 ? "curl -s --max-time 120 --limit-rate " + rate + " -o " + file + " " + url
                   : "wget -q --tries=1 --timeout=10 --limit-rate=" + rate + " -O " + file + " " + url + ":8080";
    batch += "/bytes/" + std::to_string(e2eBytes) + " & ";
  }
  auto downloads = std::async(std::launch::async, [&] { return n.InClient(batch + "wait"); });
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 10; i++)
      if (!fs::exists(dl + "/" + std::to_string(i)) || fs::file_size(dl + "/" + std::to_string(i)) == 0) return false;
    return true;
  }, 30s));
  n.a->Kill();
  auto killed = clock::now();
  // A new flow for node A waits for it and is refused after the wait.
  EXPECT_NE(n.InClient(wgetA).find("exit "), std::string::npos);
  auto took = clock::now() - killed;
  EXPECT_GE(took, failClosedWait - 500ms);
  EXPECT_LE(took, failClosedWait + 2s);
  // The engine learns of the restart when its carriers dial again: the
  // session it waited to resume is gone, and a new one comes up. Its dials
  // back off while the node is down (100 ms doubling), so after a short
  // outage as this one the next dial comes within a few seconds.
  ASSERT_NO_ERROR(n.a->Start());
  auto restarted = clock::now();
  EXPECT_TRUE(eventually([&] { return n.InClient(wgetA) == nodeAAddr; }, 5s)) << json::serialize(status(n)["nodes"]);
  std::cout << "a flow through node A " << std::chrono::duration<double>(clock::now() - restarted).count()
            << " s after its restart\n";
  downloads.wait();
  std::string digest = bodyDigest(e2eBytes);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(n.InClient("sha256sum " + dl + "/" + std::to_string(i)).substr(0, 64), digest) << i;
}

// Every path by name with both nodes up, and no DNS packet on the client's
// link that the engine did not send.
TEST_F(ClientNet, EveryPathByName) {
  auto* n = net_;
  ASSERT_NO_ERROR(engineWith(true));
  pathsByName(*n);
  downloadsByteExact(*n, 20, "dl");

  // iperf3 direct and through a node.
  for (std::string host : {"iperf.direct.test", "iperf.nodeb.test"}) {
    auto out = n->InClient("iperf3 -J -t 1 -c " + host);
    boost::system::error_code ec;
    auto v = json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    auto bits = v.at_pointer("/end/sum_received/bits_per_second").to_number<double>();
    EXPECT_GT(bits, 0) << host;
    std::cout << "iperf3 " << host << ": " << bits / 1e9 << " Gbit/s\n";
  }

  // A DNS server on the client's own link is reachable without the
  // capture's routes: the leak filters drop a query sent to it.
  EXPECT_NE(n->InClient("dig +short +time=1 +tries=1 @10.52.1.1 www.direct.test").find("exit 9"), std::string::npos);
  EXPECT_GT(packets(*n, "engine"), 0u);
  EXPECT_EQ(packets(*n, "others"), 0u) << n->InClient("nft list table inet leakcheck");
}


// The nodes' faults: node A killed during downloads, the automatic choice
// moving when its node dies and staying when it comes back, and a
// revocation that holds even with fail-open until a connect.
TEST_F(ClientNet, NodeFaults) {
  auto* n = net_;
  ASSERT_NO_ERROR(engineWith(true));
  ASSERT_EQ(n->InClient(wgetA), nodeAAddr);

  {
    SCOPED_TRACE("node A killed during downloads");
    ASSERT_NO_FATAL_FAILURE(nodeAKilledDuringDownloads(*n, "fault"));
  }

  {
    SCOPED_TRACE("the automatic choice");
    std::string from = textAt(status(*n), {"selection", "current"});
    ASSERT_TRUE(from == "a" || from == "b") << from;
    std::string to = from == "a" ? "b" : "a";
    auto* dies = from == "a" ? n->a.get() : n->b.get();
    ASSERT_EQ(curl(*n, "http://www.node.test/whoami"), addrOf(from));
    size_t selected = count(n->engine->Log(), "node selected");
    dies->Kill();
    auto killed = clock::now();
    ASSERT_TRUE(eventually([&] { return curl(*n, "http://www.node.test/whoami", "--max-time 3") == addrOf(to); },
                           30s));
    std::cout << "the automatic choice moved after " << std::chrono::duration<double>(clock::now() - killed).count()
              << " s\n";
    // Back, and carrying its pinned flows again.
    ASSERT_NO_ERROR(dies->Start());
    std::string pinned = from == "a" ? wgetA : "curl -s --max-time 3 http://www.nodeb.test/whoami";
    EXPECT_TRUE(eventually([&] { return n->InClient(pinned) == addrOf(from); }, 15s));
    for (int i = 0; i < 5; i++) EXPECT_EQ(curl(*n, "http://www.node.test/whoami"), addrOf(to));
    EXPECT_EQ(count(n->engine->Log(), "node selected"), selected + 1);
  }

  {
    SCOPED_TRACE("revocation");
    ASSERT_TRUE(eventually([&] { return curl(*n, "http://www.nodeb.test/whoami", "--max-time 3") == nodeBAddr; }, 15s));
    auto [st, list] = n->b->Command({"devices", "list", "--json"});
    ASSERT_EQ(st, 0) << list;
    boost::system::error_code ec;
    auto v = json::parse(list, ec);
    ASSERT_FALSE(ec) << list;
    auto& devices = v.at("devices").as_array();
    fs::copy(n->b->Dir() + "/etc", n->b->Dir() + "/etc.before");
    ASSERT_EQ(devices.size(), 1u);
    auto [rst, revoked] = n->b->Command({"devices", "revoke", "--", std::string(devices[0].at("id").as_string())});
    ASSERT_EQ(rst, 0) << revoked;
    ASSERT_TRUE(eventually([&] { return nodeState(*n, "b") == "revoked"; })) << nodeState(*n, "b");
    auto set = n->engine->Ctl({"settings", "set", "tunnel.failMode=open"});
    ASSERT_EQ(set.status, 0) << set.err;
    // Refused, and never sent direct, fail-open or not.
    auto refused = curl(*n, "http://www.nodeb.test/whoami");
    EXPECT_NE(refused.find("exit "), std::string::npos) << refused;

    // The node takes the revocation back (its files as they were before
    // it); the engine dials it again only once a connect is asked for.
    n->b->Kill();
    fs::remove_all(n->b->Dir() + "/etc");
    fs::rename(n->b->Dir() + "/etc.before", n->b->Dir() + "/etc");
    ASSERT_NO_ERROR(n->b->Start());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(nodeState(*n, "b"), "revoked");
    auto c = n->engine->Ctl({"connect"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(eventually([&] { return nodeState(*n, "b") != "revoked"; }, 5s));
    EXPECT_TRUE(eventually([&] { return curl(*n, "http://www.nodeb.test/whoami", "--max-time 3") == nodeBAddr; }, 15s))
        << nodeState(*n, "b") << "\n" << n->engine->Log();
  }
  // No DNS packet left the client's link but the engine's, the whole run.
  EXPECT_EQ(packets(*n, "others"), 0u);
  EXPECT_EQ(n->engine->Stop(), 0);
}

// The whole client as an installed machine runs it: `vrx-service run`
// starting vrx-engine from an install folder, and everything set through
// vrxctl. The paths by name, downloads byte-exact, node A killed during
// downloads; then the engine killed under the service: the service starts
// it again, the client's names and flows work again, and nothing of the
// dead engine's capture is left.
TEST_F(ClientNet, ThroughTheServiceAndVrxctl) {
  auto* n = net_;
  // One capture per machine: the engine the other tests run directly gives
  // way, and comes back when they next ask for it.
  if (n->engine->Running()) n->engine->Stop();
  for (auto* node : {n->a.get(), n->b.get()})
    if (!node->Running()) ASSERT_NO_ERROR(node->Start());
  struct swap {
    Net* n;
    std::unique_ptr<Engine> kept;
    ~swap() {
      n->engine->Stop();
      n->engine = std::move(kept);
    }
  } service{n, std::exchange(n->engine,
                             std::make_unique<Engine>(*n->client, n->dir + "/service", Engine::Host::service))};
  auto& e = *n->engine;
  auto supervisorLog = [&] { return rt::testing::ReadText(e.Dir() + "/data/logs/supervisor.log"); };
  ASSERT_NO_ERROR(e.Start());
  auto doc = n->Config();
  doc.Settings.FailClosedWait = failClosedWait;
  ASSERT_NO_ERROR(e.Configure(doc));
  ASSERT_TRUE(eventually([&] { return captureActive(*n); }, 30s)) << e.Ctl({"status"}).out << e.Log();
  for (auto id : {"a", "b"})
    ASSERT_TRUE(eventually([&] { return nodeState(*n, id) == "connected"; }, 30s))
        << id << ": " << e.Ctl({"status"}).out;
  auto info = [&] {
    boost::system::error_code ec;
    auto v = json::parse(e.Ctl({"--json", "info"}).out, ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
  };
  auto first = info();
  ASSERT_TRUE(first.contains("pid") && first.contains("supervised")) << json::serialize(first);
  EXPECT_EQ(first["supervised"], true);
  auto pid = first["pid"].to_number<int64_t>();
  EXPECT_NE(pid, e.Pid());

  pathsByName(*n);
  downloadsByteExact(*n, 2, "service-dl");
  {
    SCOPED_TRACE("node A killed during downloads");
    ASSERT_NO_FATAL_FAILURE(nodeAKilledDuringDownloads(*n, "service-fault"));
  }

  SCOPED_TRACE("the engine killed under the service");
  // (An adapter's IPv6 link-local address is new each time.)
  auto routes = [&] { return n->InClient("ip -4 route show table all; ip -6 route show; ip rule"); };
  std::string before = routes();
  ASSERT_NE(before.find("dev vrx"), std::string::npos) << before;
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  auto killed = clock::now();
  json::object again;
  ASSERT_TRUE(eventually([&] {
    again = info();
    return again.contains("pid") && again["pid"].to_number<int64_t>() != pid;
  }, 30s)) << supervisorLog();
  EXPECT_EQ(again["supervised"], true);
  EXPECT_EQ(again["safeLevel"], 0) << supervisorLog();
  ASSERT_TRUE(eventually([&] { return captureActive(*n); }, 30s)) << e.Log();
  std::cout << "the capture up again " << std::chrono::duration<double>(clock::now() - killed).count()
            << " s after the engine was killed\n";
  // The names and flows of the client, direct and through a node.
  EXPECT_TRUE(eventually([&] {
    return n->InClient("dig +short +time=2 +tries=1 www.direct.test") == std::string(directSite) + "\n";
  }, 15s));
  EXPECT_TRUE(eventually([&] { return curl(*n, "http://www.direct.test/whoami", "--max-time 3") == clientAddr; }, 15s));
  EXPECT_TRUE(eventually([&] { return curl(*n, "http://www.nodeb.test/whoami", "--max-time 3") == nodeBAddr; }, 15s))
      << e.Ctl({"status"}).out;
  // One adapter and one capture table, the new engine's; the routes as
  // they were.
  auto links = n->InClient("ip -o link show");
  EXPECT_EQ(count(links, ": vrx:") + count(links, ": vrx@"), 1u) << links;
  auto tables = n->InClient("nft list tables");
  EXPECT_EQ(count(tables, "vrx-capture-"), 1u) << tables;
  EXPECT_EQ(tables.find("vrx-capture-" + std::to_string(pid) + "-"), std::string::npos) << tables;
  EXPECT_TRUE(eventually([&] { return routes() == before; }, 10s)) << before << "\n" << routes();
  EXPECT_EQ(packets(*n, "others"), 0u);
}

}  // namespace
}  // namespace vrx::clientnet

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--e2e-bytes=", 12) == 0) vrx::clientnet::e2eBytes = std::strtoull(argv[i] + 12, nullptr, 10);
  return RUN_ALL_TESTS();
}
