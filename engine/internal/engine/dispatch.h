// The TCP flow dispatcher: every TCP flow of the local proxy and the
// capture gets its upstream here. It opens the flow's statistics record,
// waits for the owning process when the rules can decide by application,
// learns a name's address when address rules need it, asks the rules, and
// then dials directly, opens a stream through the node selector, or refuses.
// When no session can take a node flow, the fail mode decides: closed
// refuses it, open sends it directly and says so once per outage.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/internal/engine/selector.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/policy/holder.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/stats/collector.h"

namespace vrx::engine {

inline const Error ErrLoop = errs::New("engine: the destination is the inbound itself");

inline constexpr rt::Duration directDial = 10s;
inline constexpr rt::Duration lookupWait = 1s;
inline constexpr rt::Duration classifyWait = 2s;
inline constexpr rt::Duration attachWait = 2s;
inline constexpr rt::Duration fallbackLogEvery = 60s;
// Added to the fail-closed wait: the longest a node flow waits for a stream.
inline constexpr rt::Duration flowMargin = 12s;

// The engine's own name resolution, as the dispatcher uses it.
class nameResolver {
 public:
  virtual ~nameResolver() = default;
  // The cached classification of name, never waiting; no address when none
  // is known yet.
  virtual wire::IP Classified(std::string_view name) { return {}; }
  // The first usable address of name for routing decisions, or none.
  virtual asio::awaitable<wire::IP> Classify(Context ctx, std::string name) = 0;
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string network,
                                                                         std::string host) = 0;
};

// The address the local proxy listens on now, if any.
using BoundFunc = std::function<std::optional<asio::ip::tcp::endpoint>()>;
// Whether an address belongs to one of this machine's interfaces.
using LocalFunc = std::function<bool(const asio::ip::address&)>;

// Whether the loop guard refuses dialling dst while the proxy is bound to
// bound: the proxy's own address and port, or, while it listens on every
// address, any address of this machine on its port.
Error loopCheck(const std::optional<asio::ip::tcp::endpoint>& bound, const asio::ip::tcp::endpoint& dst,
                const LocalFunc& isLocal);
// Records a flow's decision on its statistics.
void decideOn(const stats::FlowPtr& rec, const policy::Decision& d);
// The interfaces' addresses as getifaddrs lists them.
bool interfaceAddress(const asio::ip::address& a);

struct dispatcherOptions {
  logx::Logger* Log = nullptr;
  policy::Holder* Rules = nullptr;
  engine::selector* Selector = nullptr;
  bool FailOpen = false;
  rt::Duration FailClosedWait{30s};
  BoundFunc Bound;
  // Replaceable by tests; interfaceAddress when absent.
  LocalFunc IsLocal;
  rt::Clock* Clock = nullptr;
};

class dispatcher {
 public:
  explicit dispatcher(dispatcherOptions o);
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  void setStats(std::shared_ptr<stats::Collector> c) { stats_ = std::move(c); }
  // Direct dials resolve names through the engine's resolver from now on.
  void useNames(std::shared_ptr<nameResolver> names);
  void setFailMode(bool failOpen, rt::Duration failClosedWait);

  // The proxy's and the capture's Dispatch.
  asio::awaitable<std::pair<inbound::Upstream, Error>> dispatch(Context ctx, flow::Meta meta,
                                                                inbound::LookupPtr lookup);
  // The engine's own flows; fixed pins the flow to a node whatever the rules.
  asio::awaitable<std::pair<inbound::Upstream, Error>> own(Context ctx, std::optional<policy::Decision> fixed,
                                                           flow::Meta meta);
  // The dispatch function for the proxy; the dispatcher must outlive it.
  inbound::Dispatch func();

  // Ends the attach tasks and waits for them.
  asio::awaitable<void> close();

 private:
  // The datagram router reads the rules, the selector, the fail mode and
  // the statistics through the dispatcher, and notes fallbacks with it.
  friend class router;
  friend class association;

  stats::FlowPtr record(const flow::Meta& meta);
  asio::awaitable<void> classify(Context ctx, const policy::Set& rules, flow::Meta& meta);
  asio::awaitable<std::pair<inbound::Upstream, Error>> route(Context ctx, const policy::Decision& d,
                                                             stats::FlowPtr rec, const flow::Meta& meta,
                                                             session::StreamPtr* opened);
  asio::awaitable<std::pair<inbound::Upstream, Error>> pinned(Context ctx, const policy::Decision& d,
                                                              stats::FlowPtr rec, const flow::Meta& meta);
  asio::awaitable<Result<session::StreamPtr>> open(Context ctx, std::string target, stats::FlowPtr rec,
                                                   const flow::Meta& meta);
  asio::awaitable<std::pair<inbound::Upstream, Error>> dialDirect(Context ctx, wire::Addr dst, stats::FlowPtr rec);
  std::pair<inbound::Upstream, Error> refused(stats::FlowPtr rec, const Error& err);
  void attach(asio::any_io_executor ex, stats::FlowPtr rec, session::StreamPtr stream, inbound::LookupPtr lookup, rt::Duration wait);
  void noteFallback(const refusal& r);

  logx::Logger& log_;
  policy::Holder* rules_;
  engine::selector& sel_;
  rt::Clock& clock_;
  BoundFunc bound_;
  LocalFunc isLocal_;
  std::shared_ptr<stats::Collector> stats_;
  std::mutex dmu_;  // guards direct_ and names_ while useNames replaces them
  // Replaced whole by useNames; a dial takes a hold rather than a copy.
  std::shared_ptr<const outbound::Dialer> direct_;
  std::shared_ptr<nameResolver> names_;
  std::atomic<bool> failOpen_;
  std::atomic<int64_t> flowWait_;
  safe::Group group_{"dispatch"};
  Context ctx_;  // ends with close: the attach tasks stop waiting
  rt::CancelFunc cancel_;

  struct fallback {
    rt::TimePoint since, at;
  };
  std::mutex mu_;
  std::map<std::string, fallback> noted_;
};

}  // namespace vrx::engine
