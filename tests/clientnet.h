// A whole client machine in network namespaces: the client, where
// vrx-engine runs with its capture on beside ordinary programs that know
// nothing of it; a router; two vrx-node machines; and an internet with a web
// server, a DNS server, a UDP echo and an iperf3 server.
//
//   client 10.52.1.2 ─┐
//   node-a 10.52.2.2 ─┤ router (.1 on each) ── internet 10.52.4.2
//   node-b 10.52.3.2 ─┤
//   client 10.52.5.2 ─┘ (eth1, the second uplink, when added)
//
// The client's programs resolve through the capture's DNS address (their
// resolv.conf names it); the engine's own DNS goes to the internet's server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/internal/config/engine.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/link/link.h"
#include "engine/internal/routes/netnstest/netns.h"

namespace vrx::clientnet {

inline constexpr const char* clientAddr = "10.52.1.2";
inline constexpr const char* nodeAAddr = "10.52.2.2";
inline constexpr const char* nodeBAddr = "10.52.3.2";
// The client's address on its second uplink (eth1; the router is 10.52.5.1).
inline constexpr const char* clientAddr2 = "10.52.5.2";
inline constexpr const char* internetAddr = "10.52.4.2";
// The internet's names: those of each rule point to an address of their
// own, as distinct sites would (the engine knows a destination address by
// the name last answered for it).
inline constexpr const char* directSite = "10.52.4.10";   // *.direct.test
inline constexpr const char* nodeSite = "10.52.4.11";     // *.node.test
inline constexpr const char* nodeBSite = "10.52.4.12";    // *.nodeb.test
inline constexpr const char* blockedSite = "10.52.4.13";  // *.blocked.test
inline constexpr const char* otherSite = "10.52.4.14";    // any other name under .test
// The internet's services on each of its addresses: the web server on 80 and 8080 (HTTP) and 443 (HTTPS), where GET
// /whoami is the caller's address and GET /bytes/<n> is n bytes of i % 251,
// whose SHA-256 bodyDigest gives; a UDP echo on 7 that answers each
// datagram with itself, a space and the sender's address; iperf3 on 5201;
// dnsmasq on 53, its query log in <dir>/dnsmasq.log.
std::string bodyDigest(size_t n);

// The output of a shell command; a failing one answers "exit <status>"
// after what it wrote.
std::string run(const netnstest::Namespace& ns, const std::string& command);

// A vrx-node in its own namespace, made by init on the first start.
class Node {
 public:
  // udp: the node offers two UDP ports beside its TCP port.
  Node(const netnstest::Namespace& ns, std::string addr, std::string dir, bool udp = false);
  ~Node();
  Error Start();
  void Kill();
  bool Running() const { return pid_ > 0; }
  // Whether init made the node: its link is known.
  bool Made() const { return made_; }
  const link::Link& Link() const { return link_; }
  const std::string& Dir() const { return dir_; }
  // vrx-node with args and its control socket; exit status, stdout.
  std::pair<int, std::string> Command(std::vector<std::string> args) const;

 private:
  const netnstest::Namespace& ns_;
  std::string addr_, dir_;
  bool udp_ = false;
  link::Link link_;
  bool made_ = false;
  pid_t pid_ = 0, launcher_ = 0;
};

// vrx-engine in the client namespace, driven through vrxctl.
//
// Host::program runs the engine itself, and vrxctl names its socket.
// Host::service runs it as an installed machine does: vrx-service, vrx-engine
// and vrxctl copied into <dir>/install, and `vrx-service run` starting the
// engine. That process sees <dir>/run and <dir>/lib as /run/vrx and
// /var/lib/vrx (mounts of its own), so the engine publishes its socket where
// no other engine is, and vrxctl, run in the same view, finds and verifies
// it as it would on a machine.
class Engine {
 public:
  enum class Host { program, service };
  Engine(const netnstest::Namespace& ns, std::string dir, Host host = Host::program);
  ~Engine();
  // Writes doc as engine.json when given, then runs the program and waits
  // until it answers.
  Error Start(const config::Engine* doc = nullptr);
  void Kill();
  // SIGTERM; the exit status.
  int Stop();
  bool Running() const { return pid_ > 0; }
  // The process started: the engine, or the service host.
  pid_t Pid() const { return pid_; }
  // vrxctl with args (stdin from input); exit status, stdout and stderr.
  struct ctl {
    int status = -1;
    std::string out, err;
  };
  ctl Ctl(std::vector<std::string> args, const std::string& input = "") const;
  // How doc differs from the built-in defaults, set through vrxctl's
  // commands as a person types them: its nodes and DNS servers, its rules
  // (the built-in ones it lacks removed), the settings it changes, and
  // connect when it wants the tunnel up.
  Error Configure(const config::Engine& doc) const;
  const std::string& Dir() const { return dir_; }
  std::string Log() const;

 private:
  const netnstest::Namespace& ns_;
  std::string dir_, pipe_;
  Host host_;
  pid_t pid_ = 0, launcher_ = 0;
};

class Net {
 public:
  // The namespaces, their links and routes, and the internet's services;
  // an error when any of it could not be had. nodesUDP: the nodes offer
  // UDP carriers too.
  static Result<std::unique_ptr<Net>> Build(bool nodesUDP = false);
  ~Net();

  std::unique_ptr<netnstest::Namespace> client, router, nodeA, nodeB, internet;
  std::unique_ptr<Node> a, b;
  std::unique_ptr<Engine> engine;
  // Files of the test: engine data, node data, downloads; gone with Net.
  std::string dir;

  // A shell command in the client namespace.
  std::string InClient(const std::string& command) const { return run(*client, command); }
  // The client's second uplink: eth1 to the router, addressed but carrying
  // no default route.
  Error AddUplink();
  // The base configuration: connected, capture on, both nodes enabled as
  // "a" and "b", the engine's DNS through the internet's server (direct
  // names) and the tunnel (the rest).
  config::Engine Config() const;

 private:
  Net() = default;
  Error build(bool nodesUDP);
  std::vector<std::unique_ptr<netnstest::Process>> services_;
  std::vector<std::string> etc_;
};

}  // namespace vrx::clientnet
