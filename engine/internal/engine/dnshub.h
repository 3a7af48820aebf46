// The DNS hub: joins the engine's DNS resolver to the rest of the engine.
// The routing rules decide each name's route; every configured DNS server
// becomes an upstream asked directly on the physical network, through an
// engine-own flow that the rules decide, or through one pinned to a node;
// the tunnel's resolvers are asked through the automatic node choice behind
// a gate that holds their queries while the engine has no session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/config/engine.h"
#include "engine/internal/dns/packet.h"
#include "engine/internal/dns/resolver.h"
#include "engine/internal/engine/dispatch.h"
#include "engine/internal/engine/router.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/policy/holder.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"

namespace vrx::engine {

inline const Error errServerGone = errs::New("engine: the DNS server was changed or removed");

// Opens an engine-own TCP flow: the dispatcher's own.
using ownFlowFunc = std::function<asio::awaitable<std::pair<inbound::Upstream, Error>>(
    Context, std::optional<policy::Decision>, flow::Meta)>;

// Asks servers directly on the physical network; tcpOnly skips datagrams.
using directExchangeFunc = std::function<asio::awaitable<Result<dns::Bytes>>(
    Context, dns::Bytes, std::vector<asio::ip::udp::endpoint>, bool)>;

// Whether the DNS part of the configuration differs.
bool dnsChanged(const config::Engine& a, const config::Engine& b);

// The routing rules as the resolver's decider.
dns::Decider ruleDecider(policy::Holder* rules);

// Whether the system can reach the IPv6 Internet: a route to 2000::1, or no
// route view yet.
bool hasGlobalIPv6();

// Holds tunnel queries while the engine has no session.
class sessionGate {
 public:
  // True when no node can take flows now and waiting is pointless; without
  // it a closed gate refuses at once.
  std::function<bool()> refuse;

  void set(bool up, std::string_view state);
  // No error once the engine is up; ErrNoUpstream when no node can be had;
  // the context's error when it ends first.
  asio::awaitable<Error> wait(Context ctx);

 private:
  std::mutex mu_;
  bool up_ = false;
  std::string state_;
  std::shared_ptr<rt::Latch> changed_;
};

// The 2-byte length framing of DNS over a stream: the answer, and the bytes
// written and read.
struct framedResult {
  dns::Bytes answer;
  int64_t written = 0, read = 0;
  Error err;
};
using readFunc = std::function<asio::awaitable<Result<size_t>>(std::span<uint8_t>)>;
using writeFunc = std::function<asio::awaitable<Result<void>>(std::span<const uint8_t>)>;
asio::awaitable<framedResult> exchangeFramed(readFunc read, writeFunc write, dns::Bytes query);

struct dnsHubOptions {
  logx::Logger* Log = nullptr;
  Context Ctx;  // the engine-own associations live under it
  policy::Holder* Rules = nullptr;
  ownFlowFunc OwnTCP;                 // none: DNS over TCP through flows fails
  ownAssociations* Router = nullptr;  // none: datagram queries through flows fail
  std::function<bool()> Refuse;       // the session gate's refusal
  std::function<bool()> IPv6;         // hasGlobalIPv6 when absent
  dns::UpstreamPtr Network;           // the network's own servers when absent
  dns::NetworkLookupFn NetworkLookup;  // the direct name lookup when absent
  directExchangeFunc Direct;          // outbound::ExchangeServers when absent
  asio::any_io_executor Executor;
  rt::Clock* Clock = nullptr;
  // The engine's own process; this process when its name is empty.
  flow::Process Self;
};

class dnsHub {
 public:
  // An upstream the hub made for a server.
  class upstream : public dns::Upstream {
   public:
    virtual void close() = 0;
  };
  using upstreamPtr = std::shared_ptr<upstream>;
  class flowServer;

  explicit dnsHub(dnsHubOptions o);
  ~dnsHub();
  dnsHub(const dnsHub&) = delete;
  dnsHub& operator=(const dnsHub&) = delete;

  // Puts the DNS part of a configuration into effect; geo names the
  // categories of the DNS rules (none: geosite entries match nothing).
  void apply(const config::Engine& cfg, const policy::Geo* geo);
  // The engine's derived state: "connected" and "degraded" open the tunnel
  // gate, everything else closes it.
  void setTunnelState(std::string_view state);
  // After the capture is closed.
  asio::awaitable<void> close();

  std::shared_ptr<dns::Resolver> resolver() const { return res_; }
  // The resolver as the dispatcher and the router use it.
  std::shared_ptr<nameResolver> names() const { return names_; }
  // The upstream of a server id, for tests; null when it has none.
  upstreamPtr serverUpstream(const std::string& id) const;

  // For the upstreams.
  asio::awaitable<Result<dns::Bytes>> exchangeTCP(Context ctx, asio::ip::udp::endpoint server,
                                                  std::optional<policy::Decision> fixed, dns::Bytes query);
  Result<senderPtr> associate(inbound::ReplierPtr reply, std::optional<policy::Decision> fixed);
  logx::Logger& log() const { return log_; }
  const directExchangeFunc& direct() const { return direct_; }
  rt::Clock& clock() const { return *clock_; }

 private:
  struct ownServer {
    config::DNSServer conf;
    upstreamPtr up;
  };
  Result<upstreamPtr> build(const config::DNSServer& s);
  void useTunnel(const std::vector<std::string>& list);

  logx::Logger& log_;
  Context ctx_;
  ownFlowFunc ownTCP_;
  ownAssociations* router_;
  directExchangeFunc direct_;
  rt::Clock* clock_;
  flow::Process self_;
  std::shared_ptr<dns::Resolver> res_;
  std::shared_ptr<nameResolver> names_;
  mutable std::mutex mu_;  // guards servers_ for readers off the actor
  std::map<std::string, ownServer> servers_;
  std::shared_ptr<flowServer> tunnel_;
  std::optional<std::vector<std::string>> tunnelAt_;
  sessionGate session_;
  std::shared_ptr<safe::Group> group_;
};

}  // namespace vrx::engine
