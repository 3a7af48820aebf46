// The whole client under faults of its own engine: vrx-engine killed at
// random instants while changes and handshakes run, flooded with
// configuration changes while downloads run through it.
//
//   vrx_client_fault_test [--kill-rounds=N] [--changes=N] [--storm=N]
//
// CI runs 5 kill rounds, 20 paced changes and a storm of 50; the full run is
// --kill-rounds=30 --changes=200 --storm=200.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"
#include "engine/internal/secret/seal.h"
#include "tests/clientfault.h"
#include "tests/clientnet.h"

namespace vrx::clientfault {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

int killRounds = 5;
int pacedCount = 20;
int stormCount = 50;

// Two ports the changes move the local proxy between.
constexpr uint16_t proxyPort = 18080;

json::object parsed(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

std::string str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The engine's control socket, from engine.info.
std::string pipeOf(const clientnet::Engine& e) { return str(parsed(e.Ctl({"--json", "info"}).out), "pipe"); }

// A node's record in status.get; empty when the engine shows none.
json::object nodeStatus(control& c, const std::string& id) {
  auto st = parsed(c.call("status.get").result);
  if (auto* nodes = st.if_contains("nodes"); nodes && nodes->is_array())
    for (auto& n : nodes->as_array())
      if (n.is_object() && str(n.as_object(), "id") == id) return n.as_object();
  return {};
}

bool captureActive(control& c) {
  auto st = parsed(c.call("status.get").result);
  auto* cap = st.if_contains("capture");
  return cap && cap->is_object() && cap->as_object().contains("active") && cap->as_object().at("active") == true;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto stat = rt::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// One network and its two nodes serve every test: building them takes
// longer than most tests. The engine is killed after each test; its data
// directory stays.
class ClientFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (netnstest::Unavailable() || std::system("command -v curl dig sha256sum >/dev/null 2>&1") != 0) return;
    auto made = clientnet::Net::Build();
    if (!made) {
      *problem_ = made.error().Message();
      return;
    }
    shared_ = made->release();
    for (auto [node, sub] : {std::pair{shared_->a.get(), "/node-a"}, std::pair{shared_->b.get(), "/node-b"}}) {
      ::chmod((shared_->dir + sub).c_str(), 0700);  // the node's control socket wants a private folder
      if (auto e = node->Start()) *problem_ = e.Message();
    }
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    if (!shared_) GTEST_SKIP() << "needs curl, dig and sha256sum";
    ASSERT_EQ(*problem_, "");
    net_ = shared_;
  }
  void TearDown() override {
    if (net_) net_->engine->Kill();
  }
  // Starts the engine on doc and waits for node a and the capture.
  void startConnected(const config::Engine& doc) {
    ASSERT_FALSE(net_->engine->Start(&doc));
    pipe_ = pipeOf(*net_->engine);
    ASSERT_FALSE(pipe_.empty());
    auto c = control::Dial(pipe_);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(eventually([&] { return str(nodeStatus(**c, "a"), "state") == "connected"; }, 30s))
        << json::serialize(nodeStatus(**c, "a"));
    ASSERT_TRUE(eventually([&] { return captureActive(**c); }, 30s)) << (*c)->call("status.get").result;
  }
  std::string inClient(const std::string& command) { return net_->InClient(command); }

  static inline clientnet::Net* shared_ = nullptr;
  static inline std::string* problem_ = new std::string;
  clientnet::Net* net_ = nullptr;
  std::string pipe_;
};

// Changes of every kind at 10 a second while downloads run direct and
// through the node: every change is answered within 5 s, no download is cut
// and the watchdog never fires; then a storm of changes at once is answered
// in full, some with BUSY, and the engine serves on.
TEST_F(ClientFaults, ChangesUnderLoad) {
  auto& n = *net_;
  auto doc = n.Config();
  doc.DNSServers.push_back({.ID = "spare", .Address = "192.0.2.1:53", .Transport = "udp", .Path = "direct"});
  ASSERT_NO_FATAL_FAILURE(startConnected(doc));
  pid_t pid = n.engine->Pid();

  // Downloads slowed to outlast the changes: 4 direct, 4 through the node.
  const size_t size = 8 << 20;
  std::string files = n.dir + "/changes";
  fs::create_directories(files);
  std::string batch;
  for (int i = 0; i < 8; i++)
    batch += "curl -s --max-time 60 --limit-rate 1M -o " + files + "/" + std::to_string(i) + " http://d" +
             std::to_string(i) + (i < 4 ? ".direct.test" : ".node.test") + "/bytes/" + std::to_string(size) + " & ";
  auto downloads = std::async(std::launch::async, [&] { return inClient(batch + "wait"); });
  std::string missing;
  ASSERT_TRUE(eventually([&] {
    missing.clear();
    for (int i = 0; i < 8; i++)
      if (!fs::exists(files + "/" + std::to_string(i))) missing += " " + std::to_string(i);
    return missing.empty();
  }, 30s)) << "downloads not begun:" << missing << "; " << n.engine->Ctl({"status"}).out;

  auto paced = pacedChanges(pipe_, pacedCount, 10, "a", proxyPort);
  EXPECT_EQ(paced.answered, pacedCount);
  for (const auto& p : paced.problems) ADD_FAILURE() << p;
  std::printf("%d changes at 10/s: slowest answer %lld ms\n", paced.answered, (long long)paced.slowest.count());

  downloads.wait();
  auto digest = clientnet::bodyDigest(size);
  for (int i = 0; i < 8; i++) {
    auto got = inClient("sha256sum " + files + "/" + std::to_string(i));
    EXPECT_EQ(got.substr(0, got.find(' ')), digest) << "download " << i << " was cut";
  }

  auto s = storm(pipe_, stormCount, "a", proxyPort);
  std::printf("a storm of %d changes: %d ok, %d busy, all answered in %lld ms\n", stormCount, s.ok, s.busy,
              (long long)s.took.count());
  for (const auto& p : s.other) ADD_FAILURE() << p;
  if (!s.other.empty()) {
    auto out = rt::testing::ReadText(n.engine->Dir() + "/engine.out");
    std::printf("the engine's output, last 8000 bytes:\n%s\n", out.substr(out.size() > 8000 ? out.size() - 8000 : 0).c_str());
  }
  EXPECT_EQ(s.ok + s.busy, stormCount);
  EXPECT_GT(s.busy, 0);
  auto c = control::Dial(pipe_);
  ASSERT_TRUE(c);
  auto after = (*c)->call("settings.update", R"({"memory.budgetMiB":256})", 5s);
  EXPECT_TRUE(after.ok()) << after.code << " " << after.message;

  // The watchdog ends the process when an actor hangs.
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(n.engine->Log().find("did not answer the watchdog"), std::string::npos);
}

// kill -9 at random instants while changes and handshakes run: each time the
// lock is free at once, the files are whole and keep the device key, the
// state's timestamp, a revocation and a rotated secret, and the capture
// leaves nothing behind; the restarted engine still gives the names the
// fake addresses it gave before, the client's DNS works again, and the
// node knows one device.
TEST_F(ClientFaults, EngineKilledAtRandomKeepsItsData) {
  auto& n = *net_;
  ASSERT_NO_FATAL_FAILURE(startConnected(n.Config()));
  auto c = control::Dial(pipe_);
  ASSERT_TRUE(c);
  std::string dir = n.engine->Dir() + "/data";

  // Node a rotates its secret: the next handshake brings it to engine.json.
  // (Before the revocation below: a connect clears revocations.)
  auto before = keptOf(dir).secrets["a"];
  ASSERT_EQ(n.a->Command({"rotate-secret"}).first, 0);
  ASSERT_TRUE((*c)->call("tunnel.disconnect").ok());
  ASSERT_TRUE((*c)->call("tunnel.connect").ok());
  ASSERT_TRUE(eventually([&] { return keptOf(dir).secrets["a"] != before; }, 30s));

  // Node b revokes the device: the engine keeps the marker.
  ASSERT_TRUE(eventually([&] { return str(nodeStatus(**c, "b"), "state") == "connected"; }, 30s));
  auto list = parsed(n.b->Command({"devices", "list", "--json"}).second);
  ASSERT_TRUE(list.contains("devices") && list["devices"].as_array().size() == 1u) << json::serialize(list);
  auto device = str(list["devices"].as_array()[0].as_object(), "id");
  ASSERT_EQ(n.b->Command({"devices", "revoke", "--", device}).first, 0);
  ASSERT_TRUE(eventually([&] { return str(nodeStatus(**c, "b"), "state") == "revoked"; }, 30s));
  ASSERT_TRUE(eventually([&] { return !keptOf(dir).revoked.empty(); }, 15s));

  // Names the capture answered with fake addresses (blocked names get
  // them), saved when the capture goes down.
  std::vector<std::pair<std::string, std::string>> fakes;
  for (auto name : {"one.blocked.test", "two.blocked.test", "three.blocked.test"}) {
    auto a = digA(*n.client, "198.18.0.2", name);
    ASSERT_TRUE(a.starts_with("198.18.") || a.starts_with("198.19.")) << name << ": " << a;
    fakes.emplace_back(name, a);
  }
  ASSERT_TRUE((*c)->call("settings.update", R"({"capture.enabled":false})").ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir + "/fakeip.bin"); }, 10s));
  ASSERT_TRUE((*c)->call("settings.update", R"({"capture.enabled":true})").ok());
  ASSERT_TRUE(eventually([&] { return keptOf(dir).lastTimestamp > 0; }, 15s));

  kept mark = keptOf(dir);
  ASSERT_EQ(mark.revoked.size(), 1u);
  n.engine->Kill();
  for (const auto& p : afterKill(dir, mark)) ADD_FAILURE() << p;
  std::mt19937 rng(52);
  for (int round = 0; round < killRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_FALSE(n.engine->Start());
    // Changes, each with the end of node a's connection or a new
    // handshake. (An explicit connect would clear b's revocation.)
    std::atomic<bool> done{false};
    std::thread driver([&, round] {
      auto d = control::Dial(pipeOf(*n.engine));
      if (!d) return;
      for (int i = 0; !done; i++) {
        auto ch = changeAt(1000 * (round + 1) + i, "a", proxyPort);
        std::string toggle = std::string(R"({"id":"a","enabled":)") + (i % 2 ? "true}" : "false}");
        if (!(*d)->send(ch.method, ch.params) || !(*d)->send("nodes.update", toggle)) return;
        while ((*d)->next(i % 3 ? 0ms : 30ms)) {
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    n.engine->Kill();
    done = true;
    driver.join();
    for (const auto& p : afterKill(dir, mark)) ADD_FAILURE() << p;
    // The kernel takes the adapter and the owned table down as the
    // process's descriptors close.
    std::vector<std::string> stale;
    eventually([&] { return (stale = staleCapture(*n.client)).empty(); }, 2s);
    for (const auto& p : stale) ADD_FAILURE() << p;
  }

  // Back up: the same fake addresses (asked in the other order, which a
  // fresh table would number differently), and the client's own resolver
  // answers again.
  ASSERT_FALSE(n.engine->Start());
  c = control::Dial(pipeOf(*n.engine));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->call("nodes.update", R"({"id":"a","enabled":true})").ok());
  ASSERT_TRUE(eventually([&] { return str(nodeStatus(**c, "a"), "state") == "connected"; }, 30s));
  ASSERT_TRUE(eventually([&] { return captureActive(**c); }, 30s));
  EXPECT_EQ(str(nodeStatus(**c, "b"), "state"), "revoked");
  for (auto it = fakes.rbegin(); it != fakes.rend(); ++it)
    EXPECT_EQ(digA(*n.client, "198.18.0.2", it->first), it->second) << it->first;
  EXPECT_NE(inClient("dig +short +time=2 +tries=2 www.direct.test"), "");
  auto devices = parsed(n.a->Command({"devices", "list", "--json"}).second);
  ASSERT_TRUE(devices.contains("devices"));
  EXPECT_EQ(devices["devices"].as_array().size(), 1u);
}

// The client's second uplink: eth1 to the router, whose path drops UDP to
// node a, with node a offering UDP carriers beside TCP. A network of its own:
// the other tests' nodes offer TCP only.
class ClientUplink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (netnstest::Unavailable() || std::system("command -v curl sha256sum ss >/dev/null 2>&1") != 0) return;
    auto made = clientnet::Net::Build(true);
    if (!made) {
      *problem_ = made.error().Message();
      return;
    }
    net_ = made->release();
    ::chmod((net_->dir + "/node-a").c_str(), 0700);
    auto nft = [](const netnstest::Namespace& ns, const char* table) {
      auto r = ns.Run(std::string("nft -f - <<'EOF'\n") + table + "\nEOF");
      return r ? Error{} : r.error();
    };
    for (auto e : {net_->AddUplink(), net_->a->Start(), nft(*net_->router, udpDropped), nft(*net_->client, adapterCounters)})
      if (e && problem_->empty()) *problem_ = e.Message();
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    if (!net_ && problem_->empty()) GTEST_SKIP() << "needs curl, sha256sum and ss";
    ASSERT_EQ(*problem_, "");
  }

  // The router drops every UDP datagram that the second uplink sends to
  // node a.
  static constexpr const char* udpDropped = R"(table inet uplink {
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "r5" ip daddr 10.52.2.2 meta l4proto udp drop
  }
})";
  // What leaves the client into the capture's adapter: packets of the
  // engine's own sockets (their mark); the kernel's resets and ICMP errors
  // to the node, answering its packets for the old uplink's closed carriers
  // once the default route has left that uplink; any other packet to the
  // node's address; and all of them. The kernel's answers are counted
  // twice: as the routes send them towards the adapter, before the
  // engine's filters (made), and as they enter it.
  static constexpr const char* adapterCounters = R"(table inet adapter {
  counter engine {}
  counter nodes {}
  counter resets {}
  counter unreach {}
  counter every {}
  counter resetsMade {}
  counter unreachMade {}
  chain made {
    type filter hook output priority -10; policy accept;
    oifname "vrx" ip daddr 10.52.2.2 tcp flags rst counter name resetsMade
    oifname "vrx" ip daddr 10.52.2.2 meta l4proto icmp counter name unreachMade
  }
  chain out {
    type filter hook postrouting priority 300; policy accept;
    oifname "vrx" meta mark 0x7672 counter name engine
    oifname "vrx" ip daddr 10.52.2.2 tcp flags rst counter name resets accept
    oifname "vrx" ip daddr 10.52.2.2 meta l4proto icmp counter name unreach accept
    oifname "vrx" ip daddr 10.52.2.2 counter name nodes
    oifname "vrx" counter name every
  }
})";
  static uint64_t adapterPackets(const char* counter) {
    auto out = net_->InClient(std::string("nft list counter inet adapter ") + counter);
    auto at = out.find("packets ");
    return at == std::string::npos ? ~uint64_t(0) : std::strtoull(out.c_str() + at + 8, nullptr, 10);
  }
  // The client addresses node a's TCP carriers come from, one per carrier.
  static std::vector<std::string> carrierPeers() {
    std::vector<std::string> out;
    std::istringstream in(clientnet::run(*net_->nodeA, "ss -Htn state established '( sport = :8443 )'"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string recvq, sendq, local, peer;
      if (!(f >> recvq >> sendq >> local >> peer)) continue;
      peer = peer.substr(0, peer.rfind(':'));  // [::ffff:a.b.c.d] on the node's dual-stack port
      if (peer.starts_with("[::ffff:")) peer = peer.substr(8, peer.size() - 9);
      out.push_back(peer);
    }
    return out;
  }
  static void moveDefault(const char* fromVia, const char* fromDev, const char* toVia, const char* toDev) {
    auto out = net_->InClient(std::string("ip route del default via ") + fromVia + " dev " + fromDev +
                              " && ip route add default via " + toVia + " dev " + toDev);
    ASSERT_EQ(out.find("exit"), std::string::npos) << out;
  }

  static inline clientnet::Net* net_ = nullptr;
  static inline std::string* problem_ = new std::string;
};

// The default route moves to the second uplink during a download through the
// node: the carriers dial again from the new address, new flows work within
// seconds, the download ends whole, and UDP dropped on the new path turns the
// carrier mode to "tcp" for that network. Moved back, the first network's
// remembered "udp" holds at once, without a race. The engine's own packets
// never enter the capture, nor do the kernel's answers to the node for the
// carriers the engine closed on the old uplink.
TEST_F(ClientUplink, DefaultRouteMovesToASecondUplink) {
  auto& n = *net_;
  auto doc = n.Config();
  ASSERT_FALSE(n.engine->Start(&doc));
  auto pipe = pipeOf(*n.engine);
  auto dialed = control::Dial(pipe);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto& c = **dialed;
  ASSERT_TRUE(eventually([&] { return captureActive(c); }, 30s)) << c.call("status.get").result;
  auto node = [&] { return nodeStatus(c, "a"); };
  auto shown = [&] {
    auto log = n.engine->Log();
    return json::serialize(node()) + "\n" + log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  };

  // The first network: UDP answers, and the verdict is remembered.
  ASSERT_TRUE(eventually([&] {
    auto st = node();
    return str(st, "state") == "connected" && str(st, "mode") == "udp" && st.contains("racing") &&
           st["racing"] == false && str(st, "network") != "unknown";
  }, 30s)) << shown();
  const std::string first = str(node(), "network");
  EXPECT_EQ(n.InClient("curl -s --max-time 10 http://one.node.test/whoami"), clientnet::nodeAAddr);

  // A download through the node, slowed to outlast the move.
  const size_t size = 6 << 20;
  const std::string file = n.dir + "/moved";
  auto download = std::async(std::launch::async, [&] {
    return n.InClient("curl -s --max-time 60 --limit-rate 1M -o " + file + " http://dl.node.test/bytes/" +
                      std::to_string(size));
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 15s)) << shown();

  moveDefault("10.52.1.1", "eth0", "10.52.5.1", "eth1");
  const auto moved = std::chrono::steady_clock::now();
  size_t logAtMove = n.engine->Log().size();

  // New flows work within seconds, through the node.
  std::string who;
  EXPECT_TRUE(eventually([&] {
    who = n.InClient("curl -s --max-time 3 http://two.node.test/whoami");
    return who == clientnet::nodeAAddr;
  }, 10s)) << who << "\n" << shown();
  std::printf("a new flow through the node %lld ms after the move\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               moved).count());
  // The carriers come from the second uplink's address, and none stays on
  // the first.
  std::vector<std::string> peers;
  auto onlyFrom = [&](const char* addr) {
    peers = carrierPeers();
    return !peers.empty() && std::all_of(peers.begin(), peers.end(), [&](auto& p) { return p == addr; });
  };
  EXPECT_TRUE(eventually([&] { return onlyFrom(clientnet::clientAddr2); }, 30s))
      << testing::PrintToString(peers) << "\n" << shown();

  // UDP goes unanswered on the new path: "tcp" for this network, decided by
  // the race of its own handshakes. A carrier dialed on the first uplink may
  // still be answered there; it settles nothing for the second.
  ASSERT_TRUE(eventually([&] {
    auto st = node();
    return str(st, "mode") == "tcp" && str(st, "network") != first && str(st, "network") != "unknown";
  }, 30s)) << shown();
  const std::string second = str(node(), "network");
  const std::string reason = str(node(), "modeReason");
  EXPECT_TRUE(reason.starts_with("udp handshake unanswered on ") && reason.ends_with(" ports while tcp answered"))
      << reason << "\n" << shown();
  {
    std::istringstream lines(n.engine->Log().substr(logAtMove));
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(line.find("udp answered; this network keeps udp mode") != std::string::npos &&
                   line.find(second) != std::string::npos)
          << line;
  }

  download.wait();
  auto got = n.InClient("sha256sum " + file);
  EXPECT_EQ(got.substr(0, got.find(' ')), clientnet::bodyDigest(size)) << "the download was cut";

  // Back on the first uplink: its remembered "udp" at once, no race.
  logAtMove = n.engine->Log().size();
  moveDefault("10.52.5.1", "eth1", "10.52.1.1", "eth0");
  ASSERT_TRUE(eventually([&] { return str(node(), "network") == first; }, 30s)) << shown();
  {
    auto st = node();
    EXPECT_EQ(str(st, "mode"), "udp");
    EXPECT_EQ(str(st, "modeReason"), "udp remembered for this network");
    EXPECT_EQ(st["racing"], false);
    EXPECT_EQ(st["probing"], false);
  }
  auto since = n.engine->Log().substr(logAtMove);
  EXPECT_NE(since.find("msg=\"carrier mode for this network\" node=a mode=udp reason=\"udp remembered for this network\""),
            std::string::npos)
      << since;
  EXPECT_EQ(since.find("carrier mode switched"), std::string::npos) << since;
  EXPECT_TRUE(eventually([&] { return onlyFrom(clientnet::clientAddr); }, 30s))
      << testing::PrintToString(peers) << "\n" << shown();
  EXPECT_EQ(n.InClient("curl -s --max-time 10 http://three.node.test/whoami"), clientnet::nodeAAddr);

  // state.json keeps both verdicts, each under its network.
  auto remembered = [&](const std::string& network) {
    auto doc = parsed(rt::testing::ReadText(n.engine->Dir() + "/data/state.json"));
    auto* nets = doc.if_contains("networks");
    if (!nets || !nets->is_object()) return std::string();
    for (auto& [key, v] : nets->as_object())
      if (key.starts_with(network) && v.is_object() && v.as_object().contains("nodes") && v.at("nodes").is_object())
        if (auto* a = v.at("nodes").as_object().if_contains("a"); a && a->is_object()) return str(a->as_object(), "mode");
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return remembered(first) == "udp" && remembered(second) == "tcp"; }, 15s))
      << rt::testing::ReadText(n.engine->Dir() + "/data/state.json");

  // The adapter saw the programs' packets and none of the engine's own,
  // nor any of the kernel's answers to the node.
  EXPECT_GT(adapterPackets("every"), 0u);
  EXPECT_EQ(adapterPackets("engine"), 0u);
  EXPECT_EQ(adapterPackets("nodes"), 0u) << net_->InClient("nft list table inet adapter");
  // The node still sends on the carriers the move closed: the kernel's
  // resets are made, and stay off the adapter.
  EXPECT_GT(adapterPackets("resetsMade"), 0u);
  EXPECT_EQ(adapterPackets("resets"), 0u);
  EXPECT_EQ(adapterPackets("unreach"), 0u);
  std::printf("the kernel's answers to the node routed to the adapter and kept off it: %llu resets, %llu ICMP errors\n",
              (unsigned long long)adapterPackets("resetsMade"), (unsigned long long)adapterPackets("unreachMade"));
  n.engine->Kill();
}

}  // namespace
}  // namespace vrx::clientfault

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; i++) {
    std::string_view a(argv[i]);
    if (a.starts_with("--kill-rounds=")) vrx::clientfault::killRounds = std::atoi(argv[i] + 14);
    if (a.starts_with("--changes=")) vrx::clientfault::pacedCount = std::atoi(argv[i] + 10);
    if (a.starts_with("--storm=")) vrx::clientfault::stormCount = std::atoi(argv[i] + 8);
  }
  return RUN_ALL_TESTS();
}
