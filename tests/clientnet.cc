/*
 * Builds a small internet out of network namespaces and runs real node and engine processes inside
 * it. Net::Build lays the links and starts the internet's services, but only constructs the Node
 * and Engine objects; the caller starts them. Nodes come first, because Config takes their links,
 * which exist only after Node::Start has run init. A document then reaches the engine either as
 * the file Engine::Start saves or through the vrxctl commands of Configure. Programs are launched
 * through a shell that records a pid for signals, while the launcher's pid is kept for reaping.
 * Net's destructor ends the processes before their namespaces go.
 */
#include "tests/clientnet.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/internal/config/document.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/secret/seal.h"
#include "tests/nodeproc.h"

namespace vrx::clientnet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t nodePort = 8443;

// Two UDP ports when asked: the carrier mode gives up on UDP early only
// once its handshakes went unanswered on two ports.
std::string nodePorts(bool udp) {
  // With udp set this gives "tcp:8443,udp:8443-8444", otherwise "tcp:8443".
  std::string p = "tcp:" + std::to_string(nodePort);
  return udp ? p + ",udp:" + std::to_string(nodePort) + "-" + std::to_string(nodePort + 1) : p;
}

constexpr const char* echoScript = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', 7))
while True:
    d, a = s.recvfrom(65535)
    s.sendto(d + b' ' + a[0].encode(), a)
)";

// Makes one shell word of s. A single quote inside closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'. An empty s gives '', which still counts as an
// argument.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts argv in ns through a shell that leaves the program's own pid in
// pidFile; output to logFile. The launcher's pid, which the caller reaps.
pid_t launch(const netnstest::Namespace& ns, const std::vector<std::string>& argv, const std::string& pidFile,
             const std::string& logFile, const std::vector<std::string>& env = {}) {
  ::unlink(pidFile.c_str());
  // The shell writes its own pid and then replaces itself by exec, so the recorded number stays
  // valid for the program. The words after the script become $0 and $@, which passes argv on
  // without quoting it again.
  std::vector<std::string> args{"netns", "exec", ns.Name(), "sh", "-c", "echo $$ > " + pidFile + "; exec \"$0\" \"$@\""};
  args.insert(args.end(), argv.begin(), argv.end());
  // Appending keeps the output of earlier runs when the same program is started again after a
  // kill.
  int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = rt::testing::Spawn("/usr/sbin/ip", args, out, out, {}, env);
  ::close(out);
  return pid;
}

// The file may still be missing or empty when the polling starts; text without a number reads as 0
// and the wait goes on. After 10 seconds without a pid the result is 0, which the Start methods
// report as a failure.
pid_t pidIn(const std::string& pidFile) {
  pid_t pid = 0;
  nodeproc::eventually([&] { return (pid = std::atoi(rt::testing::ReadText(pidFile).c_str())) > 0; }, 10s);
  return pid;
}

// SIGKILL to pid and the end of its launcher.
void killLaunched(pid_t& pid, pid_t& launcher, int sig = SIGKILL) {
  if (pid > 0) ::kill(pid, sig);
  if (launcher > 0) ::waitpid(launcher, nullptr, 0);
  // Zeroed pids turn a second call into a no-op, so a destructor may follow an explicit Kill or
  // Stop, and Running() becomes false.
  pid = launcher = 0;
}

}  // namespace

std::string bodyDigest(size_t n) {
  // The length is a multiple of 251, so the pattern i % 251 runs on unbroken from one block to the
  // next.
  std::vector<uint8_t> block(251 * 256);
  for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i % 251);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  // The last block is cut to what remains: for n = 100000 the first update takes 64256 bytes and
  // the second 35744. For n = 0 the result is the digest of empty input.
  for (size_t sent = 0; sent < n; sent += block.size())
    EVP_DigestUpdate(c.get(), block.data(), std::min(block.size(), n - sent));
  uint8_t d[32];
  EVP_DigestFinal_ex(c.get(), d, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

std::string run(const netnstest::Namespace& ns, const std::string& command) {
  // The status is saved first because the test would overwrite $?. The whole line then ends with
  // status 0 even when the command failed, so its output is returned together with "exit 1" or the
  // like.
  auto r = ns.Run(command + "; s=$?; [ $s -eq 0 ] || echo \"exit $s\"");
  return r ? *r : r.error().Message();
}

// Only prepares the folder; nothing runs before Start. The namespace is held by reference and must
// outlive the node.
Node::Node(const netnstest::Namespace& ns, std::string addr, std::string dir, bool udp)
    : ns_(ns), addr_(std::move(addr)), dir_(std::move(dir)), udp_(udp) {
  fs::create_directories(dir_);
  // The node's control socket lives here: a folder only its user may use.
  ::chmod(dir_.c_str(), 0700);
}

Node::~Node() { Kill(); }

Error Node::Start() {
  std::string cfg = dir_ + "/etc/node.json";
  // A node started again after Kill finds its node.json and skips init, so it keeps its identity
  // and link_ stays right.
  if (!fs::exists(cfg)) {
    auto init = nodeproc::program(dir_, {"init", "--host", addr_, "--ports", nodePorts(udp_),
                                         "--allow-private", "--config", cfg});
    if (init.status != 0) return errs::New("init failed: " + init.failure());
    // The link is the first line init prints.
    auto l = link::Parse(init.out.substr(0, init.out.find('\n')));
    if (!l) return l.error();
    link_ = *l;
    made_ = true;
  }
  // A node ended by SIGKILL cannot remove its socket file. The old one goes first, so that the
  // wait below is for the new process's socket.
  std::string sock = dir_ + "/node.sock";
  ::unlink(sock.c_str());
  launcher_ = launch(ns_, {VRX_NODE_BIN, "run", "--config", cfg, "--control", sock}, dir_ + "/node.pid",
                     dir_ + "/node.log");
  pid_ = pidIn(dir_ + "/node.pid");
  // On failure the pids stay set, so Kill or the destructor still ends whatever did start.
  if (pid_ <= 0 || !nodeproc::waitFor(sock)) return errs::New("the node did not start: " + rt::testing::ReadText(dir_ + "/node.log"));
  return {};
}

void Node::Kill() { killLaunched(pid_, launcher_); }

std::pair<int, std::string> Node::Command(std::vector<std::string> args) const {
  // The options go after args so that the subcommand stays first.
  args.insert(args.end(), {"--config", dir_ + "/etc/node.json", "--control", dir_ + "/node.sock"});
  auto r = nodeproc::program(dir_, args);
  // The text is stdout followed by stderr.
  return {r.status, r.out + r.err};
}

Engine::Engine(const netnstest::Namespace& ns, std::string dir, Host host)
    : ns_(ns), dir_(std::move(dir)), host_(host) {
  fs::create_directories(dir_ + "/data");
  for (auto sub : {"/run", "/lib", "/install"}) {
    // The program host needs only /run, for its socket; /lib and /install serve the service host.
    if (host_ == Host::program && sub != std::string("/run")) continue;
    fs::create_directories(dir_ + sub);
    ::chmod((dir_ + sub).c_str(), 0755);
  }
  pipe_ = dir_ + "/run/control";
  // Overwriting allows a new Engine over a folder used before. A copy that fails throws out of the
  // constructor.
  if (host_ == Host::service)
    for (auto [from, name] : {std::pair{VRX_SERVICE_BIN, "vrx-service"}, std::pair{VRX_ENGINE_BIN, "vrx-engine"},
                              std::pair{VRXCTL_BIN, "vrxctl"}})
      fs::copy_file(from, dir_ + "/install/" + name, fs::copy_options::overwrite_existing);
}

Engine::~Engine() { Kill(); }

Error Engine::Start(const config::Engine* doc) {
  // Without a document the data folder is used as it stands, which is how an engine is restarted
  // on what a killed one left.
  if (doc) {
    if (auto r = config::Save(dir_ + "/data/engine.json", *doc); !r) return r.error();
  }
  std::vector<std::string> argv{VRX_ENGINE_BIN, "run", "--data", dir_ + "/data", "--pipe", pipe_};
  // ip netns exec gives the shell a mount namespace of its own, so these bind mounts are seen only
  // by the service and its children. The && chain keeps the service from starting when a mount
  // fails, and the final exec keeps the recorded pid.
  if (host_ == Host::service)
    argv = {"sh", "-c",
            "mkdir -p /run/vrx /var/lib/vrx && mount --bind " + quote(dir_ + "/run") + " /run/vrx && mount --bind " +
                quote(dir_ + "/lib") + " /var/lib/vrx && exec \"$0\" \"$@\"",
            dir_ + "/install/vrx-service", "run", "--data", dir_ + "/data"};
  launcher_ = launch(ns_, argv, dir_ + "/engine.pid", dir_ + "/engine.out",
                     {"VRX_MACHINE_KEY=" + secret::MachineKeyPath()});
  // pid_ must be known before the first Ctl, which for the service host enters that process's
  // namespaces.
  pid_ = pidIn(dir_ + "/engine.pid");
  if (pid_ <= 0) return errs::New("the engine did not start");
  if (!nodeproc::eventually([&] { return Ctl({"status"}).status == 0; }, 30s))
    return errs::New("the engine does not answer: " + rt::testing::ReadText(dir_ + "/engine.out"));
  return {};
}

void Engine::Kill() { killLaunched(pid_, launcher_); }

// Waits without a limit for the process to end; -1 means none was running.
int Engine::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(launcher_, &st, 0);
  pid_ = launcher_ = 0;
  // A process ended by a signal gives 128 plus its number, so one that SIGTERM itself ends gives
  // 143.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Each call overwrites the same ctl.in, ctl.out and ctl.err, so calls on one engine must not
// overlap.
Engine::ctl Engine::Ctl(std::vector<std::string> args, const std::string& input) const {
  std::string command = quote(VRXCTL_BIN);
  if (host_ == Host::service)
    command = "nsenter -t " + std::to_string(pid_) + " -m -n -- " + quote(dir_ + "/install/vrxctl");
  else
    args.insert(args.begin(), {"--pipe", pipe_});
  std::string in = dir_ + "/ctl.in";
  {
    // The temporary stream closes at the end of the statement, so the input is on disk before the
    // command reads it.
    std::ofstream(in) << input;
  }
  for (const auto& a : args) command += " " + quote(a);
  std::string out = dir_ + "/ctl.out", err = dir_ + "/ctl.err";
  int st = std::system((command + " < " + in + " > " + out + " 2> " + err).c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, rt::testing::ReadText(out), rt::testing::ReadText(err)};
}

// Nodes and DNS servers go first because rules and settings refer to them by id. The first failing
// step ends the method and leaves the earlier ones applied.
Error Engine::Configure(const config::Engine& doc) const {
  auto step = [this](std::vector<std::string> args, const std::string& input = "") -> Error {
    auto r = Ctl(args, input);
    if (r.status == 0) return {};
    std::string line = "vrxctl";
    for (const auto& a : args) line += " " + a;
    return errs::New(line + ": exit " + std::to_string(r.status) + ": " + r.err);
  };
  // The comparison is with the built-in defaults, not with what the engine holds, so this expects
  // an engine still at its defaults.
  const config::Engine defaults = config::Defaults();
  auto known = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.ID == id; });
  };
  for (const auto& n : doc.Nodes) {
    auto l = n.Link();
    if (!l) return l.error();
    auto text = l->Encode();
    if (!text) return text.error();
    std::vector<std::string> args{"nodes", "add", "--id", n.ID};
    if (!n.Enabled) args.push_back("--disabled");
    // The link travels on stdin, so the error text, built from args, does not contain it.
    if (auto e = step(args, *text + "\n")) return e;
  }
  for (const auto& d : doc.DNSServers) {
    if (known(defaults.DNSServers, d.ID)) continue;
    std::vector<std::string> args{"dns", "servers", "add", "--id", d.ID, "--address", d.Address,
                                  "--transport", d.Transport, "--path", d.Path};
    if (!d.Node.empty()) args.insert(args.end(), {"--node", d.Node});
    if (auto e = step(args)) return e;
  }
  // Rules and settings as the document writes them, which is what the
  // commands read.
  auto written = [](const config::Engine& e) -> Result<boost::json::object> {
    auto text = config::encode(e);
    if (!text) return text.error();
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return errs::New("the document does not read back");
    return v.as_object();
  };
  auto mine = written(doc), base = written(defaults);
  if (!mine) return mine.error();
  if (!base) return base.error();
  for (const auto& r : defaults.Rules)
    if (!known(doc.Rules, r.ID))
      if (auto e = step({"rules", "rm", r.ID})) return e;
  for (const auto& r : mine->at("rules").as_array())
    if (!known(defaults.Rules, std::string(r.at("id").as_string())))
      if (auto e = step({"rules", "add"}, boost::json::serialize(r))) return e;
  std::vector<std::string> set{"settings", "set"};
  const auto& was = base->at("settings").as_object();
  for (const auto& [key, v] : mine->at("settings").as_object()) {
    if (was.contains(key) && was.at(key) == v) continue;
    // Strings lose their JSON quotes and lists are joined by commas, so ["x","y"] becomes key=x,y;
    // other values stay JSON, such as true. List entries must be strings.
    std::string text;
    if (v.is_string()) text = v.as_string();
    else if (v.is_array())
      for (const auto& x : v.as_array()) text += (text.empty() ? "" : ",") + std::string(x.as_string());
    else text = boost::json::serialize(v);
    set.push_back(std::string(key) + "=" + text);
  }
  // The first two words are the command itself; with no changed setting there is nothing to send.
  if (set.size() > 2)
    if (auto e = step(set)) return e;
  // Connecting comes last, so the tunnel comes up with the whole configuration in place.
  if (doc.Desired.Connected)
    if (auto e = step({"connect"})) return e;
  return {};
}

std::string Engine::Log() const { return rt::testing::ReadText(dir_ + "/data/logs/engine.log"); }

Result<std::unique_ptr<Net>> Net::Build(bool nodesUDP) {
  std::unique_ptr<Net> n(new Net());
  // When build fails halfway, n is destroyed on return and its destructor cleans up what was
  // already made.
  if (auto e = n->build(nodesUDP)) return e;
  return n;
}

// The engine, the nodes and the services go first, as they run inside the namespaces, which are
// members and end after this body. The folders follow once no process writes to them.
Net::~Net() {
  engine.reset();
  a.reset();
  b.reset();
  services_.clear();
  for (auto& d : etc_) fs::remove_all(d);
  if (!dir.empty()) fs::remove_all(dir);
}

Error Net::build(bool nodesUDP) {
  char t[] = "/tmp/vrx-clientnet-XXXXXX";
  if (!::mkdtemp(t)) return errs::New("no temporary folder");
  // Stored at once, so the destructor removes the folder if a later step fails.
  dir = t;
  ::chmod(dir.c_str(), 0755);
  // Must precede any Engine::Start, which hands this path to the engine.
  secret::SetMachineKeyPath(dir + "/machine.key");

  struct leaf {
    std::unique_ptr<netnstest::Namespace>* ns;
    const char* stem;
    int net;
  };
  // The router comes first because each link has one end in it.
  auto made = netnstest::Namespace::New("router");
  if (!made) return made.error();
  router = std::move(*made);
  for (auto [ns, stem, net] : {leaf{&client, "client", 1}, leaf{&nodeA, "node-a", 2}, leaf{&nodeB, "node-b", 3},
                               leaf{&internet, "internet", 4}}) {
    auto m = netnstest::Namespace::New(stem);
    if (!m) return m.error();
    *ns = std::move(*m);
    std::string n = std::to_string(net);
    if (auto r = netnstest::Link(*router, "r" + n, **ns, "eth0"); !r) return r.error();
    for (auto cmd : {router->IP("addr add 10.52." + n + ".1/24 dev r" + n),
                     (*ns)->IP("addr add 10.52." + n + ".2/24 dev eth0"),
                     (*ns)->IP("route add default via 10.52." + n + ".1")})
      if (!cmd) return cmd.error();
  }
  // Without forwarding the router would not pass packets between the subnets.
  if (auto r = router->Run("sysctl -qw net.ipv4.ip_forward=1"); !r) return r.error();
  // The sites share the internet's /24, so the router reaches them over r4 without further routes.
  for (auto site : {directSite, nodeSite, nodeBSite, blockedSite, otherSite})
    if (auto r = internet->IP("addr add " + std::string(site) + "/24 dev eth0"); !r) return r.error();

  // The client's programs ask the capture; the nodes ask the internet.
  auto resolvConf = [&](const netnstest::Namespace& ns, const std::string& server) {
    // ip netns exec mounts the files of this folder over /etc for the programs it starts. It lies
    // outside dir, so etc_ records it for removal.
    std::string d = "/etc/netns/" + ns.Name();
    fs::create_directories(d);
    etc_.push_back(d);
    std::ofstream(d + "/resolv.conf") << "nameserver " << server << "\n";
  };
  resolvConf(*client, "198.18.0.2");
  resolvConf(*nodeA, internetAddr);
  resolvConf(*nodeB, internetAddr);

  std::string echo = dir + "/echo.py", cert = dir + "/web.crt", key = dir + "/web.key";
  std::ofstream(echo) << echoScript;
  if (auto r = netnstest::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=internet.test -keyout " + key +
                             " -out " + cert);
      !r)
    return r.error();
  std::vector<std::vector<std::string>> services = {
      {"/usr/bin/python3", "-c", nodeproc::webScript, "80", "8080", "tls:443", "cert=" + cert, "key=" + key},
      {"/usr/bin/python3", echo},
      {"iperf3", "-s", "--logfile", dir + "/iperf3.log"},
      {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=" + std::string(internetAddr),
       "--user=root", "--local-ttl=300", "--log-queries", "--log-facility=" + dir + "/dnsmasq.log", "--pid-file=",
       "--address=/test/" + std::string(otherSite), "--address=/direct.test/" + std::string(directSite),
       "--address=/node.test/" + std::string(nodeSite), "--address=/nodeb.test/" + std::string(nodeBSite),
       "--address=/blocked.test/" + std::string(blockedSite)},
  };
  for (const auto& argv : services) {
    auto p = netnstest::Process::Start(*internet, argv);
    if (!p) return p.error();
    services_.push_back(std::move(*p));
  }
  // A started process may not listen yet, so the web server and DNS are asked until they answer.
  // curl takes -k for the self-signed certificate, and grep is needed because dig also succeeds on
  // an empty answer.
  auto up = [&] {
    return internet->Run("curl -sf -o /dev/null http://127.0.0.1/whoami && curl -skf -o /dev/null https://127.0.0.1/whoami") &&
           internet->Run(std::string("dig +short +time=1 +tries=1 @") + internetAddr + " x.direct.test | grep -q .");
  };
  if (!nodeproc::eventually(up, 15s)) return errs::New("the internet's services did not start");

  a = std::make_unique<Node>(*nodeA, nodeAAddr, dir + "/node-a", nodesUDP);
  b = std::make_unique<Node>(*nodeB, nodeBAddr, dir + "/node-b", nodesUDP);
  engine = std::make_unique<Engine>(*client, dir + "/engine");
  return {};
}

Error Net::AddUplink() {
  if (auto r = netnstest::Link(*router, "r5", *client, "eth1"); !r) return r.error();
  for (auto cmd : {router->IP("addr add 10.52.5.1/24 dev r5"), client->IP("addr add " + std::string(clientAddr2) + "/24 dev eth1")})
    if (!cmd) return cmd.error();
  return {};
}

config::Engine Net::Config() const {
  config::Engine doc = config::Defaults();
  doc.Desired.Connected = true;
  doc.Settings.CaptureEnabled = true;
  for (auto [id, n] : {std::pair{"a", a.get()}, std::pair{"b", b.get()}}) {
    // A node that init has not made has no link yet and is left out, so call this after starting
    // the nodes the test needs.
    if (!n->Made()) continue;
    auto node = config::NodeFromLink(id, n->Link());
    if (!node) continue;
    node->Enabled = true;
    doc.Nodes.push_back(*node);
  }
  // This replaces the built-in servers rather than adding to them, and so does the rule list
  // below.
  doc.DNSServers = {{.ID = "up", .Address = std::string(internetAddr) + ":53", .Transport = "udp", .Path = "direct"}};
  doc.Settings.DNSRouteDirect = "up";
  doc.Settings.DNSTunnel = {std::string(internetAddr) + ":53"};
  doc.Rules = {
      {.ID = "wget", .Order = 1, .Apps = {"wget"}, .Ports = {"8080"}, .Action = "node", .Node = "a"},
      {.ID = "direct", .Order = 2, .Domains = {"direct.test"}, .Action = "direct"},
      {.ID = "node", .Order = 3, .Domains = {"node.test"}, .Action = "node", .Node = "auto"},
      {.ID = "nodeb", .Order = 4, .Domains = {"nodeb.test"}, .Action = "node", .Node = "b"},
      {.ID = "blocked", .Order = 5, .Domains = {"blocked.test"}, .Action = "block"},
  };
  // A rule may name only a configured node.
  std::erase_if(doc.Rules, [&](const policy::Rule& r) {
    // With only node a made, the rule "nodeb" goes. The rule "node" names "auto" and stays in
    // either case.
    return (r.Node == "a" && !a->Made()) || (r.Node == "b" && !b->Made());
  });
  return doc;
}

}  // namespace vrx::clientnet
