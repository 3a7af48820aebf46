// The engine in a process of its own: against a real vrx-node (the first
// handshake's state, a rotated access secret, the last-known-good copy, the
// device key coming back after a retry, node probes), killed at random
// instants while changes and handshakes run, and in network namespaces with
// a router between the client, the node and a web server, driven through
// its local proxy with curl.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/config/document.h"
#include "engine/internal/config/level.h"
#include "engine/internal/engine/dispatch.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/node/testutil.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/secret/seal.h"
#include "tests/nodeproc.h"

namespace vrx::engine {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using nodeproc::eventually;

// The host with its standard input and output on pipes and its log in a
// file; inside a network namespace when one is named.
class hostProc {
 public:
  hostProc(const std::string& dir, const std::string& machineKey, std::vector<std::string> extra = {},
           const std::string& logFile = "/dev/null", const std::string& netns = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args;
    if (!netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns};
    args.push_back(VRX_ENGINEHOST_BIN);
    args.push_back(dir);
    args.insert(args.end(), extra.begin(), extra.end());
    std::string env = "VRX_MACHINE_KEY=" + machineKey;
    std::vector<char*> argv, envp{env.data(), nullptr};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(log, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  ~hostProc() {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_) ::fclose(out_);
  }
  std::string line() {
    char buf[8192];
    if (!::fgets(buf, sizeof buf, out_)) return "";
    return buf;
  }
  void send(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  // One command and its answer.
  json::object ask(const std::string& command) {
    send(command + "\n");
    auto text = line();
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_object()) return json::object{{"unparsed", text}};
    return v.as_object();
  }
  bool ok(const std::string& command) {
    auto a = ask(command);
    bool good = a.contains("ok") && a["ok"] == true;
    EXPECT_TRUE(good) << command.substr(0, 40) << ": " << json::serialize(a);
    return good;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Stops the host through its input; its exit status.
  int stop() {
    send("stop\n");
    line();
    return wait();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

std::string oneLine(const config::Engine& doc) {
  auto text = config::encode(doc);
  EXPECT_TRUE(text) << text.error().Message();
  std::string out;
  for (char c : text ? *text : std::string())
    if (c != '\n') out.push_back(c);
  return out;
}

std::string change(const config::Engine& doc) { return "change " + oneLine(doc); }

// engine.json as it stands.
config::Engine saved(const std::string& dir) {
  auto doc = config::decode(rt::testing::ReadText(dir + "/engine.json"));
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? *doc : config::Engine{};
}

std::string nodeState(hostProc& h) {
  auto a = h.ask("nodes");
  if (!a.contains("nodes") || a["nodes"].as_array().empty()) return "";
  return json::value_to<std::string>(a["nodes"].as_array()[0].as_object()["state"]);
}

bool nodeHealthy(hostProc& h) {
  auto a = h.ask("nodes");
  if (!a.contains("nodes") || a["nodes"].as_array().empty()) return false;
  return a["nodes"].as_array()[0].as_object()["healthy"] == true;
}

std::string text(json::object& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? json::value_to<std::string>(o[key]) : "";
}

// A vrx-node made by init and running, with the commands that act on it.
struct nodeWorld {
  vrx::node::testutil::TempDir dir;
  asio::io_context io;
  uint16_t port = 0;
  std::string cfg = dir.file("etc/node.json"), sock = dir.file("node.sock");
  std::string linkText;
  link::Link link;
  nodeproc::running node;
  std::string netns;
  std::vector<pid_t> launchers;

  // init for host and run, inside netns when given.
  Error start(const std::string& host = "127.0.0.1") {
    if (!port) port = nodeproc::freePort(io);
    if (!fs::exists(cfg)) {
      auto init = nodeproc::program(dir.path(), {"init", "--host", host, "--ports", "tcp:" + std::to_string(port),
                                                 "--allow-private", "--config", cfg});
      if (init.status != 0) return errs::New("init failed: " + init.failure());
    }
    if (auto e = refresh(); e) return e;
    if (netns.empty()) {
      if (!nodeproc::startNode(node, dir.path(), cfg, sock)) return errs::New("node did not start");
      return {};
    }
    // ip(8) waits for the program it runs in a namespace: the shell
    // between them leaves the node's own pid behind, for kill -9.
    ::unlink(sock.c_str());
    std::string pidFile = dir.file("node.pid");
    ::unlink(pidFile.c_str());
    auto p = nodeproc::programAt("/usr/sbin/ip", dir.path(),
                                 {"netns", "exec", netns, "sh", "-c", "echo $$ > " + pidFile + "; exec \"$0\" \"$@\"",
                                  VRX_NODE_BIN, "run", "--config", cfg, "--control", sock},
                                 false);
    launchers.push_back(p.status);
    if (!nodeproc::waitFor(sock)) return errs::New("node did not start");
    node.pid = std::atoi(rt::testing::ReadText(pidFile).c_str());
    return {};
  }
  ~nodeWorld() {
    node.kill();
    for (pid_t p : launchers) ::waitpid(p, nullptr, 0);
  }
  // The link as the node shows it now.
  Error refresh() {
    auto shown = nodeproc::program(dir.path(), {"link", "--config", cfg});
    if (shown.status != 0) return errs::New("link failed: " + shown.failure());
    linkText = shown.out.substr(0, shown.out.find('\n'));
    auto l = link::Parse(linkText);
    if (!l) return l.error();
    link = *l;
    return {};
  }
  nodeproc::ran command(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", cfg, "--control", sock});
    return nodeproc::program(dir.path(), args);
  }
  json::array devices() {
    auto list = command({"devices", "list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    boost::system::error_code ec;
    auto v = json::parse(list.out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("devices")) return json::array{};
    return v.as_object()["devices"].as_array();
  }
};

// A configuration with the node as n1, connected.
config::Engine withNode(const link::Link& l) {
  config::Engine doc = config::Defaults();
  auto n = config::NodeFromLink("n1", l);
  EXPECT_TRUE(n) << n.error().Message();
  if (n) {
    n->Enabled = true;
    doc.Nodes.push_back(*n);
  }
  doc.Desired.Connected = true;
  return doc;
}

bool fileHas(const std::string& path, const std::string& needle) {
  return rt::testing::ReadText(path).find(needle) != std::string::npos;
}

// The first handshake's state, the device key after a retry, a rotated
// secret in engine.json, the last-known-good copy, the read-only level and
// the engine's node probes, one after the other on one node.
TEST(EngineHost, WithARealNode) {
  nodeWorld w;
  ASSERT_FALSE(w.start());
  std::string dir = w.dir.file("engine"), machineKey = w.dir.file("machine.key"), log = w.dir.file("engine.log");
  secret::SetMachineKeyPath(machineKey);
  auto doc = withNode(w.link);

  // The first run makes the device key.
  std::string devicePublic;
  {
    hostProc h(dir, machineKey, {}, log);
    ASSERT_EQ(h.line(), "{\"ready\":true}\n");
    auto st = h.ask("state");
    devicePublic = text(st, "devicePublic");
    ASSERT_EQ(devicePublic.size(), 64u) << json::serialize(st);
    EXPECT_EQ(h.stop(), 0);
  }

  // With the machine key unusable the tunnel stays off; once it is usable
  // again the retry brings back the same key, and the node sees one device.
  ASSERT_EQ(::chmod(machineKey.c_str(), 0644), 0);
  hostProc h(dir, machineKey, {}, log);
  ASSERT_EQ(h.line(), "{\"ready\":true}\n");
  auto st = h.ask("state");
  EXPECT_EQ(st["deviceKeyOK"], false) << json::serialize(st);
  ASSERT_TRUE(h.ok(change(doc)));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.devices().size(), 0u);
  ASSERT_EQ(::chmod(machineKey.c_str(), 0600), 0);
  ASSERT_TRUE(h.ok("advance " + std::to_string(keyRetryEvery / 1s)));
  ASSERT_TRUE(eventually([&] { return h.ask("state")["deviceKeyOK"] == true; }, 5s));
  st = h.ask("state");
  EXPECT_EQ(text(st, "devicePublic"), devicePublic);
  ASSERT_TRUE(eventually([&] { return nodeState(h) == "connected"; })) << nodeState(h);
  auto connected = std::chrono::steady_clock::now();
  EXPECT_EQ(w.devices().size(), 1u);

  // state.json follows the first handshake within its 10 s; watched while
  // the rows below run.
  auto stateWritten = std::async(std::launch::async, [&] {
    eventually([&] { return decodeState(rt::testing::ReadText(dir + "/state.json")).first.LastTimestamp > 0; }, 12s);
    return std::chrono::steady_clock::now() - connected;
  });

  // A rotated secret reaches engine.json, sealed, with the next handshake.
  auto before = saved(dir).Nodes.at(0).Secret;
  auto rot = w.command({"rotate-secret"});
  ASSERT_EQ(rot.status, 0) << rot.err;
  ASSERT_FALSE(w.refresh());
  ASSERT_TRUE(h.ok("disconnect"));
  ASSERT_TRUE(h.ok("connect"));
  ASSERT_TRUE(eventually([&] { return saved(dir).Nodes.at(0).Secret != before; }, 20s));
  auto stored = saved(dir).Nodes.at(0).Link();
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Secret.Reveal(), w.link.Secret.Reveal());

  // The last-known-good copy: never while changes keep coming, once after
  // a quiet minute.
  std::string lkg = dir + "/engine.lkg.json";
  for (int i = 0; i < 2; i++) {
    auto next = saved(dir);
    next.Settings.FailClosedWait = std::chrono::seconds(5 + i);
    ASSERT_TRUE(h.ok(change(next)));
    ASSERT_TRUE(h.ok("advance 50"));
    std::this_thread::sleep_for(tickEvery + 200ms);  // a tick of the actor sees the moved clock
    EXPECT_FALSE(fs::exists(lkg));
  }
  ASSERT_TRUE(h.ok("advance 61"));
  ASSERT_TRUE(eventually([&] { return fs::exists(lkg); }, 5s));
  EXPECT_EQ(rt::testing::ReadText(lkg), rt::testing::ReadText(dir + "/engine.json"));
  EXPECT_LE(stateWritten.get(), stateEvery + 1s);
  EXPECT_EQ(h.stop(), 0);

  // At the read-only level a rotated secret is used but written nowhere.
  rot = w.command({"rotate-secret"});
  ASSERT_EQ(rot.status, 0) << rot.err;
  ASSERT_FALSE(w.refresh());
  auto json0 = rt::testing::ReadText(dir + "/engine.json"), lkg0 = rt::testing::ReadText(lkg);
  hostProc r(dir, machineKey, {"1"}, log);
  ASSERT_EQ(r.line(), "{\"ready\":true}\n");
  st = r.ask("state");
  EXPECT_EQ(st["readOnly"], true) << json::serialize(st);
  EXPECT_EQ(text(st, "source"), "engine.lkg.json");
  ASSERT_TRUE(eventually([&] { return nodeState(r) == "connected"; })) << nodeState(r);
  EXPECT_TRUE(eventually([&] { return fileHas(log, "the node rotated its access secret; kept in memory only"); }, 10s));
  EXPECT_EQ(rt::testing::ReadText(dir + "/engine.json"), json0);
  EXPECT_EQ(rt::testing::ReadText(lkg), lkg0);

  // The engine's probe of a running node with this device's key. One node
  // key is probed once in 10 s: the clock moves on between the probes.
  auto codes = [&](const std::string& args) {
    EXPECT_TRUE(r.ok("advance " + std::to_string(probeSpacing / 1s)));
    auto a = r.ask("probenode " + args);
    std::vector<std::string> out;
    if (!a.contains("ports")) return std::vector<std::string>{json::serialize(a)};
    for (auto& p : a["ports"].as_array()) out.push_back(json::value_to<std::string>(p.as_object()["code"]));
    return out;
  };
  using codeList = std::vector<std::string>;
  EXPECT_EQ(codes(w.linkText), codeList{"ok"});
  {
    link::Link wrong = w.link;
    wrong.Secret = *secret::RandomKey();
    EXPECT_EQ(codes(*wrong.Encode() + " 2"), codeList{"silent"});
    link::Link none = w.link;
    none.Transports = {{link::TCP, nodeproc::freePort(w.io), 0}};
    EXPECT_EQ(codes(*none.Encode()), codeList{"refused"});
  }
  auto list = w.devices();
  ASSERT_EQ(list.size(), 1u);
  auto id = json::value_to<std::string>(list[0].as_object()["id"]);
  auto rv = w.command({"devices", "revoke", "--", id});
  ASSERT_EQ(rv.status, 0) << rv.err;
  ASSERT_FALSE(w.refresh());
  EXPECT_EQ(codes(w.linkText), codeList{"revoked"});
  EXPECT_TRUE(eventually([&] { return nodeState(r) == "revoked"; })) << nodeState(r);
  EXPECT_EQ(r.stop(), 0);
}

TEST(EngineHost, KilledAtRandomLeavesTheDirectoryWhole) {
  nodeWorld w;
  ASSERT_FALSE(w.start());
  std::string dir = w.dir.file("engine"), machineKey = w.dir.file("machine.key"), log = w.dir.file("engine.log");
  secret::SetMachineKeyPath(machineKey);
  config::Engine doc = withNode(w.link);

  {
    hostProc h(dir, machineKey, {}, log);
    ASSERT_EQ(h.line(), "{\"ready\":true}\n");
    EXPECT_EQ(h.ask("state")["deviceKeyOK"], true);
    ASSERT_TRUE(h.ok(change(doc)));
    ASSERT_TRUE(eventually([&] { return nodeState(h) == "connected"; })) << nodeState(h);
    EXPECT_EQ(h.stop(), 0);
  }
  std::string key = rt::testing::ReadText(dir + "/device.key");
  ASSERT_FALSE(key.empty());

  // Changes, each followed by a new handshake or the end of one.
  std::string changes;
  for (int i = 0; i < 40; i++) {
    doc.Settings.FailClosedWait = std::chrono::seconds(1 + i);
    changes += change(doc) + "\n" + (i % 2 ? "connect\n" : "disconnect\n");
  }

  // A round costs about a second under the sanitizers: CI runs 5,
  // VRX_ENGINE_KILL_ROUNDS=50 the full count.
  const char* roundsEnv = std::getenv("VRX_ENGINE_KILL_ROUNDS");
  int rounds = roundsEnv ? std::atoi(roundsEnv) : 5;
  std::mt19937 rng(12345);
  uint64_t lastTimestamp = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    hostProc h(dir, machineKey, {}, log);
    ASSERT_EQ(h.line(), "{\"ready\":true}\n");
    h.send(changes);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300000));
    h.kill();
    // The lock is free at once, engine.json is one whole document, the key
    // is the same device, and the state's timestamp never goes back.
    auto lock = LockData(dir, 0ms);
    ASSERT_TRUE(lock) << lock.error().Message();
    lock->Release();
    auto loaded = config::LoadLevel(dir, 0);
    EXPECT_EQ(loaded.Problem, "");
    EXPECT_EQ(loaded.Source, "engine.json");
    EXPECT_EQ(rt::testing::ReadText(dir + "/device.key"), key);
    if (fs::exists(dir + "/state.json")) {
      auto [s, dropped] = decodeState(rt::testing::ReadText(dir + "/state.json"));
      EXPECT_EQ(dropped, 0u);
      EXPECT_GE(s.LastTimestamp, lastTimestamp);
      lastTimestamp = s.LastTimestamp;
    }
  }
  EXPECT_GT(lastTimestamp, 0u);
  EXPECT_EQ(w.devices().size(), 1u);
}

// client (the engine and curl) - router - node, and router - internet (the
// web server), with names for the web server in the client's and the node's
// hosts files.
struct nsWorld {
  std::unique_ptr<netnstest::Namespace> client, router, node, internet;
  std::unique_ptr<netnstest::Process> web;
  std::vector<std::string> etc;

  ~nsWorld() {
    web.reset();
    for (auto& d : etc) fs::remove_all(d);
  }
  Error build() {
    for (auto [ns, stem] : {std::pair{&client, "client"}, {&router, "router"}, {&node, "node"}, {&internet, "web"}}) {
      auto made = netnstest::Namespace::New(stem);
      if (!made) return made.error();
      *ns = std::move(*made);
    }
    struct side {
      netnstest::Namespace* ns;
      int net;
    };
    for (auto [ns, net] : {side{client.get(), 1}, side{node.get(), 2}, side{internet.get(), 3}}) {
      std::string n = std::to_string(net);
      if (auto r = netnstest::Link(*router, "r" + n, *ns, "eth0"); !r) return r.error();
      for (auto cmd : {router->IP("addr add 198.18." + n + ".1/24 dev r" + n),
                       ns->IP("addr add 198.18." + n + ".2/24 dev eth0"),
                       ns->IP("route add default via 198.18." + n + ".1")})
        if (!cmd) return cmd.error();
    }
    if (auto r = router->Run("sysctl -qw net.ipv4.ip_forward=1"); !r) return r.error();
    for (auto* ns : {client.get(), node.get()}) {
      std::string d = "/etc/netns/" + ns->Name();
      fs::create_directories(d);
      etc.push_back(d);
      std::ofstream(d + "/hosts") << "127.0.0.1 localhost\n198.18.3.2 direct.test node.test block.test\n";
    }
    auto started = netnstest::Process::Start(*internet, {"python3", "-c", nodeproc::webScript});
    if (!started) return started.error();
    web = std::move(*started);
    // Patience only: python takes seconds to start on a loaded machine.
    if (!eventually([&] { return bool(internet->Run("curl -sf -o /dev/null http://127.0.0.1/ip")); }, 60s))
      return errs::New("the web server did not start");
    return {};
  }
  // A command's output in the client's namespace; a failing curl answers
  // "exit <status>".
  std::string curl(const std::string& args) {
    auto r = client->Run("curl -s --noproxy '' --max-time 30 " + args + " || echo \"exit $?\"");
    return r ? *r : r.error().Message();
  }
};

bool isPattern(const std::string& path, size_t size) {
  auto got = rt::testing::ReadText(path);
  if (got.size() != size) return false;
  for (size_t i = 0; i < size; i++)
    if (uint8_t(got[i]) != i % 251) return false;
  return true;
}

// Answers every datagram on port 7 and notes its sender's address, a line
// each, in the file named first.
constexpr const char* udpEchoScript = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 7))
log = open(sys.argv[1], 'a')
while True:
    d, a = s.recvfrom(65536)
    log.write(a[0] + '\n'); log.flush()
    s.sendto(d, a)
)";

// Through the local proxy of an engine whose node runs in another
// namespace: rules by name for streams and datagrams, a DNS server pinned
// to the node, the node killed during downloads, both fail modes, and a
// revoked device.
TEST(EngineHost, InNetworkNamespaces) {
  if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
  if (std::system("command -v curl python3 dnsmasq >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs curl, python3 and dnsmasq";
  nsWorld n;
  ASSERT_FALSE(n.build());
  nodeWorld w;
  w.netns = n.node->Name();
  ASSERT_FALSE(w.start("198.18.2.2"));

  std::string dir = w.dir.file("engine"), machineKey = w.dir.file("machine.key"), log = w.dir.file("engine.log");
  secret::SetMachineKeyPath(machineKey);
  const auto wait = 2s;
  auto doc = withNode(w.link);
  doc.Rules = {
      {.ID = "d", .Domains = {"direct.test"}, .Action = "direct"},
      {.ID = "n", .Domains = {"node.test"}, .Action = "node", .Node = "n1"},
      {.ID = "b", .Domains = {"block.test"}, .Action = "block"},
      {.ID = "l", .IPs = {"127.0.0.0/8"}, .Action = "direct"},
  };
  // The web server's host also serves DNS on an address of its own: the
  // configuration refuses servers in the capture's 198.18.0.0/15.
  doc.DNSServers = {{.ID = "s1", .Address = "203.0.113.53:53", .Transport = "udp", .Path = "node", .Node = "n1"}};
  doc.DNSRules = {{.ID = "p", .Order = 1, .Domains = {"pinned.test"}, .Action = "server", .Server = "s1"}};
  doc.Settings.FailClosedWait = wait;
  hostProc h(dir, machineKey, {"--proxy=127.0.0.1:0"}, log, n.client->Name());
  ASSERT_EQ(h.line(), "{\"ready\":true}\n");
  ASSERT_TRUE(h.ok(change(doc)));
  ASSERT_TRUE(eventually([&] { return nodeState(h) == "connected"; })) << nodeState(h);
  auto px = h.ask("proxy");
  std::string proxy = text(px, "proxy");
  ASSERT_FALSE(proxy.empty());
  auto viaSocks = [&](const std::string& url) { return n.curl("-x socks5h://" + proxy + " " + url); };
  auto viaHTTP = [&](const std::string& url) {
    return n.curl("-o /dev/null -w '%{http_code}' -x http://" + proxy + " " + url);
  };

  // Each rule by name, through both proxy protocols: direct shows the
  // client's address, the node the node's.
  struct row {
    std::string url, socks, http;
  } rows[] = {
      {"http://direct.test/ip", "198.18.1.2", "200"},
      {"http://node.test/ip", "198.18.2.2", "200"},
      {"http://block.test/ip", "exit 97\n", "403"},
      {"http://" + proxy + "/ip", "exit 97\n", "502"},  // the proxy itself
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(viaSocks(r.url), r.socks);
    EXPECT_EQ(viaHTTP(r.url), r.http);
  }

  // Datagrams of one SOCKS5 association go by the same rules, each by its
  // own destination: the echo sees the client, then the node. The server
  // pinned to the node is asked from the node's address.
  {
    const std::string src = VRX_SOURCE_DIR;
    std::string echoLog = w.dir.file("echo.log"), dnsLog = w.dir.file("dnsmasq.log");
    ASSERT_TRUE(n.internet->IP("addr add 203.0.113.53/32 dev eth0"));
    ASSERT_TRUE(n.router->IP("route add 203.0.113.53/32 via 198.18.3.2"));
    auto echo = netnstest::Process::Start(*n.internet, {"python3", "-c", udpEchoScript, echoLog});
    ASSERT_TRUE(echo) << echo.error().Message();
    auto dnsmasq = netnstest::Process::Start(
        *n.internet, {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--pid-file=", "--user=", "--bind-interfaces", "--listen-address=203.0.113.53",
                      "--address=/pinned.test/192.0.2.7", "--log-queries", "--log-facility=" + dnsLog});
    ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
    // The echo's log opens once it is bound; dnsmasq logs its start.
    ASSERT_TRUE(eventually([&] { return fs::exists(echoLog) && fileHas(dnsLog, "started"); }, 10s));
    auto port = proxy.substr(proxy.rfind(':') + 1);
    auto got = n.client->Run("python3 " + src + "/engine/internal/engine/testdata/udp_associate.py " +
                             "127.0.0.1 " + port + " direct.test:7 node.test:7");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "3 direct.test 7 same\n3 node.test 7 same\n");
    EXPECT_EQ(rt::testing::ReadText(echoLog), "198.18.1.2\n198.18.2.2\n");

    auto a = h.ask("dnscheck pinned.test");
    EXPECT_EQ(text(a, "answer"), "real") << json::serialize(a);
    EXPECT_EQ(text(a, "server"), "s1");
    EXPECT_EQ(json::serialize(a["addrs"]), R"(["192.0.2.7"])");
    EXPECT_TRUE(fileHas(dnsLog, "query[A] pinned.test from 198.18.2.2")) << rt::testing::ReadText(dnsLog);
  }

  // The node killed during ten downloads: the direct ones finish whole; a
  // new node flow fails after the fail-closed wait and within its margin.
  // The node's own downloads stall while the session waits to resume, so
  // curl gives up on them early.
  const char* sizeEnv = std::getenv("VRX_ENGINE_NS_BYTES");
  const size_t size = sizeEnv ? std::strtoull(sizeEnv, nullptr, 10) : 1 << 20;
  std::string files = w.dir.file("dl");
  fs::create_directories(files);
  std::string batch;
  for (int i = 0; i < 10; i++) {
    std::string host = i < 5 ? "direct.test" : "node.test";
    batch += "curl -s --noproxy '' --max-time " + std::string(i < 5 ? "60" : "5") + " -x socks5h://" + proxy +
             " -o " + files + "/" + std::to_string(i) +
             " http://" + host + "/slow/" + std::to_string(size) + " & ";
  }
  auto downloads = std::async(std::launch::async, [&] { return n.client->Run(batch + "wait"); });
  ASSERT_TRUE(eventually([&] {
    size_t started = 0;
    for (int i = 0; i < 10; i++) started += fs::exists(files + "/" + std::to_string(i));
    return started == 10;
  }, 10s));
  w.node.kill();
  auto killed = std::chrono::steady_clock::now();
  auto refused = viaSocks("http://node.test/ip");
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_EQ(refused, "exit 97\n");
  EXPECT_GE(took, wait - 500ms);
  EXPECT_LE(took, wait + flowMargin);
  downloads.wait();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(isPattern(files + "/" + std::to_string(i), size)) << i;

  // Fail-open: node flows go direct after the wait, with one notice for
  // the outage.
  auto open = saved(dir);
  open.Settings.FailMode = "open";
  ASSERT_TRUE(h.ok(change(open)));
  for (int i = 0; i < 3; i++) EXPECT_EQ(viaSocks("http://node.test/ip"), "198.18.1.2");
  auto notices = [&] {
    auto t = rt::testing::ReadText(log);
    size_t count = 0;
    for (size_t at = 0; (at = t.find("node flows go direct while tunnel.failMode is open", at)) != std::string::npos;
         at++)
      count++;
    return count;
  };
  EXPECT_EQ(notices(), 1u);

  // A revoked device is never sent direct, fail-open or not.
  ASSERT_FALSE(w.start("198.18.2.2"));
  ASSERT_TRUE(eventually([&] { return nodeHealthy(h); }, 60s)) << nodeState(h);
  EXPECT_EQ(viaSocks("http://node.test/ip"), "198.18.2.2");
  auto list = w.devices();
  ASSERT_EQ(list.size(), 1u);
  auto rv = w.command({"devices", "revoke", "--", json::value_to<std::string>(list[0].as_object()["id"])});
  ASSERT_EQ(rv.status, 0) << rv.err;
  ASSERT_TRUE(eventually([&] { return nodeState(h) == "revoked"; })) << nodeState(h);
  EXPECT_EQ(viaSocks("http://node.test/ip"), "exit 97\n");
  EXPECT_EQ(viaHTTP("http://node.test/ip"), "503");
  EXPECT_EQ(h.stop(), 0);
}

}  // namespace
}  // namespace vrx::engine
