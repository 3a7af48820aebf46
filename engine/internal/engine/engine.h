// The client engine: it owns the configuration in use through one actor,
// keeps its persisted state and the device key in the data directory, and
// drives the node connections, the local proxy, the direct path, the DNS
// and the capture.
//
// New loads the configuration, so that a built but never run engine can
// already answer Config and save with SaveConfig (the offline commands use
// it that way). Run starts it once and runs the actor loop on the caller's
// task until the context ends, then stops everything in a fixed order.
//
// Every configuration change is a request in the actor's mailbox carried out
// as a transaction: the change function edits a copy, the copy is made
// canonical and validated, written to engine.json, and only then taken into
// use. File work never runs on the event loop: it goes to the blocking pool.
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
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/client/probe.h"
#include "engine/internal/config/document.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/config/level.h"
#include "engine/internal/engine/errors.h"
#include "engine/internal/engine/lock.h"
#include "engine/internal/engine/state.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/handshake/clock.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/policy/set.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/secret/secret.h"
#include "engine/internal/stats/collector.h"
#include "engine/internal/watchdog/watchdog.h"

namespace vrx::dns {
class Resolver;
struct Entry;
struct JournalView;
}  // namespace vrx::dns

namespace vrx::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr size_t mailboxSize = 64;
inline constexpr rt::Duration busyWait = 5s;
inline constexpr rt::Duration lkgAfter = 60s;
inline constexpr rt::Duration keyRetryEvery = 10s;
inline constexpr rt::Duration secretRetryEvery = 10s;
inline constexpr rt::Duration authRetryEvery = 10s;
inline constexpr rt::Duration stateEvery = 10s;
inline constexpr rt::Duration tickEvery = 1s;
inline constexpr rt::Duration trimEvery = 10s;
inline constexpr size_t probesAtOnce = 4;
inline constexpr rt::Duration probeSpacing = 10s;
inline constexpr size_t probeKeysKept = 64;
inline constexpr rt::Duration readyWait = 5s;
inline constexpr std::string_view deviceKeyFile = "device.key";
// A sealed key is about a hundred bytes.
inline constexpr size_t deviceKeyMaxBytes = 64 << 10;

class Engine;
struct Status;
struct NodeStatus;
struct nodeView;
struct liveStatus;
struct statusSignature;
class geoData;
class capturer;

// What the actor drives of the components built around it: the node
// connections, the selector, the dispatcher, the proxy, the DNS hub and the
// capture. Every call comes from the actor's task.
class Components {
 public:
  virtual ~Components() = default;
  // Run begins: the engine, the context every component task runs under,
  // the handshake clock all node connections share, and the configuration
  // in use. Called once, from Run's task, before the actor serves.
  virtual void Start(Engine& e, rt::Context ctx, asio::any_io_executor ex, std::shared_ptr<handshake::Clock> clock,
                     const config::Engine& cfg) {}
  // After every round of the actor that may have changed the configuration,
  // the device key or the user's wish, and on every tick: where the
  // components catch up (the node connections reconcile here).
  virtual asio::awaitable<void> Settle(const config::Engine& cfg, rt::TimePoint now);
  // The configuration in use changed from old to next.
  virtual void Apply(const config::Engine& old, const config::Engine& next) {}
  // The proxy's credentials; no password when it cannot be had.
  virtual void SetAuth(const std::string& user, const std::optional<secret::Text>& password) {}
  // The user asked to connect: retry the nodes and the capture now.
  virtual void Retry() {}
  // The device key works: node connections may start.
  virtual void KeyReady(const handshake::KeyPair& key) {}
  // The configured nodes the started connections hold (a rotated secret
  // was adopted).
  virtual void AdoptNodes(const std::vector<config::Node>& nodes) {}
  // The actor loop ends: close every node connection and wait for them.
  virtual asio::awaitable<void> Shutdown();
  // Any task, once Start has run: fills what status shows of the running
  // components; false when they show nothing.
  virtual bool Live(liveStatus& out) const { return false; }
  // The resolver of the running DNS hub, or none. Any thread.
  virtual std::shared_ptr<dns::Resolver> Resolver() const { return nullptr; }
  // The geo data and the capture, when these components keep them.
  virtual geoData* Geo() { return nullptr; }
  virtual engine::capturer* Capturer() { return nullptr; }
};

// The capture as the status shows it.
struct CaptureView {
  bool Enabled = false, Active = false;
  std::string Problem;
  int MTU = 0;
  // The adapter takes and hands over TCP super-segments (checksum and
  // segmentation offload): about twice the throughput per CPU.
  bool Offload = false;
  int64_t Connections = 0, Associations = 0;
};

// A geo data file as the status shows it.
struct GeoFileView {
  bool Needed = false, Present = false, Updating = false;
  int64_t UpdatedAt = 0, Size = 0, Categories = 0;
  std::string ProblemKind, Problem;
};

struct Options {
  std::string Dir;
  int Level = 0;
  bool Supervised = false;
  std::string SafeReason;
  std::shared_ptr<logx::Logger> Log;  // may be absent: nothing is logged
  logx::LevelVar* LogLevel = nullptr;
  watchdog::Watchdog* Watchdog = nullptr;
  // The lock the program took; when absent Run takes it itself.
  const DataLock* Lock = nullptr;
  std::string DataDirProblem;
  std::string Version;
  // The clock of every timer; the real one when absent.
  rt::Clock* Clock = nullptr;
  // Where file work runs; a pool of the engine's own when absent.
  asio::thread_pool* Blocking = nullptr;
  // The components of the later steps; placeholders that do nothing when
  // absent.
  std::shared_ptr<engine::Components> Components;
};

struct Info {
  std::string DataDir;
  bool Supervised = false;
  int SafeLevel = 0;
  rt::WallTime Started;
};

using ChangeFunc = std::function<Result<void>(config::Engine&)>;

// The operations the engine takes from elsewhere, replaceable by the
// package's tests before Run.
struct hooks {
  std::function<Result<void>(std::string_view path, const config::Engine&)> save;
  std::function<Result<std::vector<uint8_t>>(const secret::Key&)> seal;
  std::function<Result<secret::Key>(std::span<const uint8_t>)> unseal;
  std::function<Result<handshake::KeyPair>()> generate;
  std::function<Result<std::optional<secret::Text>>(const config::Settings&)> inboundPassword;
  std::function<Result<void>(config::Node&, const secret::Key&)> setSecret;
  std::function<Result<void>(std::string_view dir, const config::Engine&)> saveLKG;
  std::function<asio::awaitable<client::ProbeResult>(rt::Context, client::ProbeOptions)> probe;
};

// Bounds node probes: a few at once, one per node key every 10 s, and a
// bounded memory of recent starts.
class probeLimiter {
 public:
  bool acquire(const std::array<uint8_t, 32>& key, rt::TimePoint now);
  void release(const std::array<uint8_t, 32>& key);

 private:
  std::mutex mu_;
  std::map<std::array<uint8_t, 32>, bool> running_;
  std::map<std::array<uint8_t, 32>, rt::TimePoint> starts_;
};

class actor;
struct request;

class Engine : public std::enable_shared_from_this<Engine> {
  struct token {};

 public:
  // Fails only when the data directory cannot be created.
  static Result<std::shared_ptr<Engine>> New(Options opts);
  Engine(token, Options opts);
  ~Engine();

  // Runs the engine until ctx ends; a second call gives ErrRan at once.
  asio::awaitable<Result<void>> Run(rt::Context ctx);
  // True while the actor loop serves.
  bool Serving() const;

  Result<void> SaveConfig(const config::Engine& cfg);
  asio::awaitable<Result<void>> Change(rt::Context ctx, ChangeFunc fn);
  asio::awaitable<Result<void>> Connect(rt::Context ctx);
  asio::awaitable<Result<void>> Disconnect(rt::Context ctx);
  // A watchdog probe: answered at the actor's next turn, after that round's
  // tick and poke and ahead of the requests waiting in its mailbox.
  asio::awaitable<Result<void>> Probe(rt::Context ctx);

  // What the resolver would answer for a query, without a client; waits
  // for the engine to serve as changes do.
  asio::awaitable<Result<dns::Entry>> DNSCheck(rt::Context ctx, std::string name, uint16_t qtype);
  // The newest queries first; filter matches names without letter case,
  // limit <= 0 gives all. Empty while no hub runs.
  dns::JournalView DNSJournal(std::string_view filter, int limit) const;
  // No error once the engine serves: at most readyWait, ErrBusy after it,
  // ErrShuttingDown while it stops.
  asio::awaitable<Error> ready(rt::Context ctx);
  // The resolver of the running hub, or none.
  std::shared_ptr<dns::Resolver> resolver() const;

  // Tries a node link's transports with this device's key, per port.
  asio::awaitable<Result<client::ProbeResult>> ProbeNode(rt::Context ctx, link::Link l);

  config::Engine Config() const;
  engine::Info Info() const;
  // The status record, without the geo files.
  engine::Status State() const;
  // Every node connection's status, then every held node's.
  std::vector<NodeStatus> Nodes() const;
  // What the actor compares to notice a change of the status.
  statusSignature signature() const;

  // The site file, then the IP file.
  std::array<GeoFileView, geo::Kinds> GeoStatus();
  // None when the engine runs no capture.
  std::optional<CaptureView> CaptureState();
  // Downloads of these files now; the answer does not wait for them.
  Result<void> GeoUpdate(const std::vector<geo::Kind>& kinds);
  // The index of a file on disk, built when stale.
  asio::awaitable<Result<std::shared_ptr<const geo::Index>>> GeoIndex(rt::Context ctx, geo::Kind k);
  rt::Signal& Changes() { return changes_; }
  std::shared_ptr<stats::Collector> Stats() const { return stats_; }

  // What status shows of the configuration and the device key.
  struct view {
    std::string source, problem;
    bool readOnly = false, invalid = false;
    bool keyOK = false;
    std::string keyProblem, authProblem;
    std::optional<std::array<uint8_t, 32>> devicePublic;
  };
  view View() const;

  // The persisted state's side, for the node connections.
  void noteTimestamp(uint64_t last);
  std::vector<std::string> cachedAddrs(const std::string& id, std::string_view host);
  void noteAddrs(const std::string& id, std::string_view host, const std::vector<std::string>& addrs);
  bool startsRevoked(const std::string& id, const link::Link& l);
  void noteRevoked(const std::string& id, const link::Link& l);
  void clearRevoked();
  std::string cachedTransports(const std::string& id, const link::Link& l);
  void noteTransports(const std::string& id, const link::Link& l, std::string_view t);
  void dropUnknownState(const std::vector<config::Node>& nodes);
  void updateSecret(const std::string& id, const std::array<uint8_t, 32>& nodeKey, const secret::Key& secret);
  // Carrier-mode memory: the entry of a node on a network, and storing one.
  std::optional<networkNode> loadMode(const std::string& netKey, const std::string& id, int64_t nowMs);
  void seeNetwork(const std::string& netKey, int64_t nowMs);
  void storeMode(const std::string& netKey, const std::string& id, networkNode entry, int64_t nowMs);
  // A copy of the record, and whether it is dirty.
  std::pair<state, bool> stateSnapshot() const;

  hooks& testHooks() { return hooks_; }

 private:
  friend class actor;
  friend struct request;
  friend class connections;
  friend class modeMemory;
  friend class nodeParts;

  Result<void> write(const config::Engine& cfg);
  std::pair<engine::Status, std::vector<nodeView>> snapshot() const;
  void adopt(config::Loaded l);
  void loadState();
  void flushState();
  asio::awaitable<void> saveStateLoop(rt::Context ctx);
  asio::awaitable<Result<void>> call(rt::Context ctx, std::shared_ptr<request> req);
  asio::awaitable<Result<void>> answer(rt::Context ctx, std::shared_ptr<request> req);
  void reportReferences(const config::Engine& cfg, const policy::Set* rules);
  // Runs fn on the blocking pool and resumes on the caller's loop.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F fn) {
    return rt::RunBlocking(pool_, std::move(fn));
  }
  struct keyResult {
    Result<handshake::KeyPair> pair;
    std::string moved;
  };
  // Reads, or makes, the device key; blocking.
  keyResult deviceKey(rt::WallTime now);
  Result<handshake::KeyPair> generateKey(const std::string& path);
  void setKey(std::optional<handshake::KeyPair> pair, std::string problem);

  const std::string dir_;
  const int level_;
  const bool supervised_;
  const std::string safeReason_;
  const std::string dirProblem_;
  std::shared_ptr<logx::Logger> logOwner_;
  logx::Logger& log_;
  logx::LevelVar* const logLevel_;
  watchdog::Watchdog* const watchdog_;
  const DataLock* const lock_;
  rt::Clock& clock_;
  const rt::WallTime started_;
  const std::string version_;
  std::unique_ptr<asio::thread_pool> ownPool_;
  asio::thread_pool& pool_;
  std::shared_ptr<engine::Components> parts_;
  std::shared_ptr<stats::Collector> stats_;
  safe::Group group_;
  rt::Signal flush_;
  rt::Chan<std::shared_ptr<request>> mailbox_{mailboxSize};
  // The watchdog's probes wait apart from the changes: a full mailbox of
  // slow changes must not hold a probe past the watchdog's deadline.
  rt::Chan<std::shared_ptr<request>> watchProbes_{4};
  rt::Signal poked_;
  rt::Signal changes_;
  rt::Latch serving_;
  rt::Latch stopped_;
  std::atomic<bool> ran_{false};
  hooks hooks_;
  probeLimiter probes_;
  std::shared_ptr<handshake::Clock> hsClock_;  // set before serving

  std::mutex saving_;  // held for a whole engine.json write, before mu_

  struct pendingSecret {
    std::array<uint8_t, 32> nodeKey{};
    secret::Key secret;
  };
  std::mutex secretsMu_;  // never held together with mu_
  std::map<std::string, pendingSecret> secrets_;

  mutable std::mutex mu_;
  config::Engine cfg_;
  config::Source source_;
  std::string problem_;
  bool readOnly_ = false;
  bool invalid_ = false;
  bool live_ = false;
  std::optional<handshake::KeyPair> device_;
  bool keyOK_ = false;
  std::string keyProblem_;
  std::string authProblem_;
  state state_;
  bool stateDirty_ = false;
  std::map<std::string, std::string> netLinks_;
};

// The deep copy in which a configuration crosses tasks.
inline config::Engine cloneConfig(const config::Engine& c) { return c; }
// The form a configuration has after being saved and loaded again.
void canonicalAsSaved(config::Engine& c);
// Both encode to the same written document; a failure counts as different.
bool sameJSON(const config::Engine& a, const config::Engine& b);

}  // namespace vrx::engine
