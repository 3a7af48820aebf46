// The engine's control methods: the handler the control server hands every
// request it does not answer itself, and the publisher of the status and
// stats events.
//
// The handler never touches the engine's insides. It reads copies through
// the narrow Engine interface and changes the configuration only by handing
// a closure to Change, which the engine runs on its copy inside its actor:
// what needs no configuration is checked in the request's task first, so a
// bad request never reaches the engine.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/client/probe.h"
#include "engine/internal/client/status.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/control/server.h"
#include "engine/internal/dns/resolver.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/record.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/methods/geo.h"
#include "engine/internal/methods/nodes.h"
#include "engine/internal/methods/params.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/methods/rules.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/stats/collector.h"

namespace vrx::methods {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration publishEvery = 1s;
inline constexpr rt::Duration statusGap = 250ms;
// The least time between the starts of two diagnostic dumps.
inline constexpr rt::Duration dumpEvery = 60s;

// The engine's status record and the geo files' status beside it.
struct EngineState : engine::Status {
  GeoStatus Geo;
};

// A node connection's status, by the node's id.
using NodeState = engine::NodeStatus;

// A carrier's or probed port's transport: "tcp", "tls", "udp" or "unknown".
std::string transportText(uint8_t kind);
// The answer of nodes.probe: every port in the probe's order, messages cut.
NodeProbeResult probeAnswer(const client::ProbeResult& r, const link::Link& l);

// The status record's form of a node's state.
NodeStatus publicNodeStatus(const NodeState& n);

// What the methods need of the engine. Readers give copies the caller owns;
// Change runs fn on a copy of the configuration in the engine's serialised
// change path, then validates, saves (only when the document changed) and
// applies it; an error fn returns abandons the change and is given back as
// it is.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual asio::awaitable<Result<void>> Change(rt::Context ctx, engine::ChangeFunc fn) = 0;
  // Fires when the engine's state or reason, or a node's, changed.
  virtual rt::Signal& Changes() = 0;
  virtual config::Engine Config() const = 0;
  virtual asio::awaitable<Result<void>> Connect(rt::Context ctx) = 0;
  virtual asio::awaitable<Result<void>> Disconnect(rt::Context ctx) = 0;
  virtual engine::Info Info() const = 0;
  virtual EngineState State() const = 0;
  // One status per configured node, in the configuration's order.
  virtual std::vector<NodeState> Nodes() const = 0;
  virtual stats::Snapshot Stats() const = 0;
  // The flow journal: open flows newest first, then ended ones, that keep
  // accepts, at most limit.
  virtual stats::Journal Flows(const stats::KeepFunc& keep, int limit) const = 0;
  // Tries a node link's transports with the device key, per port.
  virtual asio::awaitable<Result<client::ProbeResult>> ProbeNode(rt::Context ctx, link::Link l) = 0;
  // What the resolver would do for a query, once the engine serves; and its
  // journal, newest first, names containing filter, at most limit.
  virtual asio::awaitable<Result<dns::Entry>> DNSCheck(rt::Context ctx, std::string name, uint16_t qtype) = 0;
  virtual dns::JournalView DNSJournal(std::string_view filter, int limit) const = 0;
  // Marks each file for a download now; does not wait for them.
  virtual Result<void> GeoUpdate(const std::vector<geo::Kind>& kinds) = 0;
  // The category index of a geo data file, built when stale.
  virtual asio::awaitable<Result<std::shared_ptr<const geo::Index>>> GeoIndex(rt::Context ctx, geo::Kind k) = 0;
};

// The methods over the client engine as it stands.
std::shared_ptr<Engine> FromEngine(std::shared_ptr<engine::Engine> e);

struct Options {
  std::string Version;
  int64_t Protocol = 1;
  std::function<std::string()> Pipe;         // may be absent
  std::function<vrx::Error()> Control;       // the control server's publication problem; may be absent
  std::function<vrx::Error()> Retry;         // asks the supervisor to retry; absent when standalone
  logx::Logger* Log = nullptr;               // absent: nothing is logged
  rt::Clock* Clock = nullptr;                // the publisher's; the real one when absent
  asio::thread_pool* Blocking = nullptr;     // where dumps are written; a thread of the handler's own when absent
  size_t Loops = 0;                          // the program's event loops, as the dump reports them
};

class Handler final : public control::Handler {
 public:
  Handler(std::shared_ptr<Engine> eng, Options o);

  asio::awaitable<Result<std::string>> Handle(Context ctx, control::Caller caller, std::string method,
                                              std::string params) override;

  // The control server calls this after a client subscribed to topic.
  void OnSubscribe(std::string_view topic);
  // Publishes status events when the state changes (never two within
  // statusGap) and the statistics every publishEvery while anyone listens,
  // until ctx ends.
  asio::awaitable<void> Run(rt::Context ctx, control::Publisher& pub);

  // The status record as status.get answers it, its texts cut.
  methods::Status Status() const;

 private:
  using method = asio::awaitable<Result<std::string>> (Handler::*)(rt::Context, const control::Caller&,
                                                                   std::string_view);
  struct entry {
    std::string_view name;
    method fn;
  };
  static const std::vector<entry>& table();

  asio::awaitable<Result<std::string>> engineInfo(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> engineRetry(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> statusGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> selectionGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> selectionSet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> tunnelConnect(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> tunnelDisconnect(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> settingsGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> settingsUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> statsGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> flowsList(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> rulesList(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> rulesGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> rulesCreate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> rulesUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> rulesDelete(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesList(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesCreate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesDelete(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> nodesProbe(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsServersList(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsServersGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsServersCreate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsServersUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsServersDelete(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsRulesList(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsRulesGet(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsRulesCreate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsRulesUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsRulesDelete(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsCheck(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> dnsJournal(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> geoUpdate(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> geoCategories(rt::Context, const control::Caller&, std::string_view);
  asio::awaitable<Result<std::string>> diagDump(rt::Context, const control::Caller&, std::string_view);
  // The indexes of the kinds refs name, each within one 5 s wait.
  asio::awaitable<geoIndexes> fetchGeoIndexes(rt::Context ctx, std::vector<policy::GeoRef> refs);

  // The status as published: its JSON, or none when it cannot be encoded.
  std::optional<std::string> encodeStatus();

  std::shared_ptr<Engine> eng_;
  Options o_;
  logx::Logger& log_;
  rt::Clock& clock_;
  rt::Signal wake_;
  std::atomic<bool> wantStatus_{false};

  // A dump runs alone and at most once per dumpEvery, counted from the
  // start of the last one whether it succeeded or not.
  std::mutex dumpMu_;
  bool dumping_ = false;
  std::optional<rt::TimePoint> lastDump_;
  std::unique_ptr<asio::thread_pool> ownPool_;
};

// The handler of the engine's methods over eng, for the control server:
// install it as the server's Handler, route the server's OnSubscribe to its
// OnSubscribe, and run its Run with the server as the publisher.
std::shared_ptr<Handler> New(std::shared_ptr<Engine> eng, Options o);

// The API error for a method's failure; the first rule that holds decides:
// an API error as it is, then a configuration limit, a validation failure,
// a read-only engine, a failed save (logged), a busy engine, an unusable
// device key, a stopping engine or an ended request. Anything else is
// returned as it is, for the control server to answer INTERNAL.
vrx::Error apiError(const vrx::Error& err, logx::Logger& log, std::string_view method);

}  // namespace vrx::methods
