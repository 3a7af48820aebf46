/*
 * Loads a configuration from a data directory, runs an actor over it until the context ends, and
 * keeps a small state record on disk beside it. Run settles the lock, configuration, rules and
 * state in that order, then starts the components and the actor, and writes the state a last time
 * after serving. In between, the note, clear and drop methods change the record in memory under
 * mu_ and mark it dirty, and a saver loop writes it out on the blocking pool. A configuration
 * write holds saving_ throughout and reaches memory only once the file is saved.
 */
#include "engine/internal/engine/engine.h"

#include <cerrno>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/read.h"
#include "engine/internal/engine/actor.h"
#include "engine/internal/policy/set.h"
#include "engine/internal/secret/seal.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/quiet.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

// Both defaults are coroutines that finish at once, so the actor can await a component set that
// overrides neither.
asio::awaitable<void> Components::Shutdown() { co_return; }
asio::awaitable<void> Components::Settle(const config::Engine&, rt::TimePoint) { co_return; }

namespace {

std::string joinPath(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Cuts off the fraction of a millisecond: 1.2345 s after the epoch gives 1234.
int64_t unixMs(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The probe hook is left empty here, and calling an empty std::function throws, so whoever uses it
// has to test it first.
hooks defaultHooks() {
  hooks h;
  h.save = [](std::string_view path, const config::Engine& e) { return config::Save(path, e); };
  h.seal = [](const secret::Key& k) { return secret::SealKey(k); };
  h.unseal = [](std::span<const uint8_t> b) { return secret::UnsealKey(b); };
  h.generate = [] { return handshake::GenerateKeyPair(); };
  // Keeps three outcomes apart: no password configured is a success holding nullopt, a password
  // that cannot be had is an error, and otherwise the text is returned.
  h.inboundPassword = [](const config::Settings& s) -> Result<std::optional<secret::Text>> {
    if (s.Password.empty()) return std::optional<secret::Text>();
    auto pw = s.InboundPassword();
    if (!pw) return pw.error();
    return std::optional<secret::Text>(std::move(*pw));
  };
  h.setSecret = [](config::Node& n, const secret::Key& k) { return n.SetSecret(k); };
  h.saveLKG = [](std::string_view dir, const config::Engine& e) { return config::SaveLKG(dir, e); };
  return h;
}

// Folds only A to Z and so does not depend on the locale: "Node.Example" equals "node.example",
// while any other byte must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void canonicalAsSaved(config::Engine& c) {
  c.Rules = config::canonicalRules(std::move(c.Rules));
  config::CanonicalDNS(c);
}

// The direct comparison comes first and spares the encoding, so two equal configurations count as
// the same even if they could not be encoded. Only unequal ones are judged by their written form.
bool sameJSON(const config::Engine& a, const config::Engine& b) {
  if (a == b) return true;
  auto x = config::encode(a);
  auto y = config::encode(b);
  return x && y && *x == *y;
}

Result<std::shared_ptr<Engine>> Engine::New(Options opts) {
  if (auto made = config::MakeDirAll(opts.Dir, 0700); !made)
    return errs::Errorf("engine: data directory: %w", made.error());
  // Run calls shared_from_this, so the engine must be owned by a shared_ptr. make_shared needs a
  // public constructor, and the private token type keeps other code from naming its first
  // argument.
  auto e = std::make_shared<Engine>(token{}, std::move(opts));
  e->adopt(config::LoadLevel(e->dir_, e->level_));
  return e;
}

// Members are initialised in the order the header declares them, and some depend on it: started_
// reads clock_, and pool_ may refer to *ownPool_. log_ stays valid through logOwner_, but a clock,
// pool, lock or watchdog passed in Options is only borrowed and must outlive the engine.
Engine::Engine(token, Options opts)
    : dir_(opts.Dir),
      level_(opts.Level),
      supervised_(opts.Supervised),
      safeReason_(opts.SafeReason),
      dirProblem_(opts.DataDirProblem),
      logOwner_(opts.Log),
      log_(opts.Log ? *opts.Log : logx::Discard()),
      logLevel_(opts.LogLevel),
      watchdog_(opts.Watchdog),
      lock_(opts.Lock),
      clock_(opts.Clock ? *opts.Clock : rt::RealClock()),
      started_(clock_.Wall()),
      version_(opts.Version.empty() ? "dev" : opts.Version),
      ownPool_(opts.Blocking ? nullptr : std::make_unique<asio::thread_pool>(2)),
      pool_(opts.Blocking ? *opts.Blocking : *ownPool_),
      parts_(opts.Components ? opts.Components : std::make_shared<engine::Components>()),
      stats_(stats::Collector::New(clock_)),
      group_("engine", clock_),
      hooks_(defaultHooks()) {}

// Only the engine's own pool is joined, while a borrowed one is left to its owner. Joining in the
// body lets queued work finish before the members are destroyed.
Engine::~Engine() {
  if (ownPool_) ownPool_->join();
}

// Called by New and again by Run. All five fields change under one lock, so View never pairs the
// source of one load with the problem of another.
void Engine::adopt(config::Loaded l) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(l.Engine);
  source_ = std::move(l.Source);
  problem_ = std::move(l.Problem);
  readOnly_ = l.ReadOnly;
  invalid_ = l.Invalid;
}

bool Engine::Serving() const { return serving_.IsClosed() && !stopped_.IsClosed(); }

config::Engine Engine::Config() const {
  std::lock_guard lock(mu_);
  return cloneConfig(cfg_);
}

engine::Info Engine::Info() const { return {dir_, supervised_, level_, started_}; }

// Only the public half of the device key leaves the engine; devicePublic stays empty while there
// is no key.
Engine::view Engine::View() const {
  std::lock_guard lock(mu_);
  view v{source_, problem_, readOnly_, invalid_, keyOK_, keyProblem_, authProblem_, std::nullopt};
  if (device_) v.devicePublic = device_->Public;
  return v;
}

Result<void> Engine::SaveConfig(const config::Engine& cfg) { return write(cfg); }

// saving_ serialises whole writes, while mu_ is held only to read the flags and to take over the
// result, so Config and View do not wait for the disk. The file work runs on the calling thread.
Result<void> Engine::write(const config::Engine& cfg) {
  std::lock_guard saving(saving_);
  bool readOnly, invalid;
  {
    std::lock_guard lock(mu_);
    readOnly = readOnly_;
    invalid = invalid_;
  }
  if (readOnly) return ErrReadOnly;
  std::string path = joinPath(dir_, config::EngineFile);
  std::string moved;
  // An invalid engine.json is moved aside rather than overwritten, so its text is kept. If the
  // file is already gone there is nothing to keep and the write goes on; any other failure stops
  // it before the save.
  if (invalid) {
    auto aside = config::MoveAside(path, clock_.Wall());
    if (aside) moved = *aside;
    else if (!errs::Is(aside.error(), std::errc::no_such_file_or_directory)) return aside.error();
  }
  // A failed save puts the moved file back and leaves the fields in memory as they were. invalid_
  // therefore stays true and the next write moves the file aside again.
  if (auto saved = hooks_.save(path, cfg); !saved) {
    if (!moved.empty() && ::rename(moved.c_str(), path.c_str()) != 0)
      log_.Error("putting the invalid engine.json back after a failed write failed", "from", moved, "err",
                 errs::Errno(errno));
    return saved.error();
  }
  if (!moved.empty()) log_.Warn("the invalid engine.json was moved aside before the first write over it", "to", moved);
  std::lock_guard lock(mu_);
  cfg_ = cloneConfig(cfg);
  source_ = std::string(config::EngineFile);
  problem_.clear();
  invalid_ = false;
  return {};
}

// Only logs; nothing is changed or refused here. An ID that is not among the configured nodes
// counts as disabled, and any FailMode other than "open" is reported as refusing flows.
void Engine::reportReferences(const config::Engine& cfg, const policy::Set* rules) {
  std::map<std::string, bool> enabled;
  for (const auto& n : cfg.Nodes) enabled[n.ID] = n.Enabled;
  auto on = [&](const std::string& id) {
    auto it = enabled.find(id);
    return it != enabled.end() && it->second;
  };
  std::string fate = cfg.Settings.FailMode == "open" ? "go direct" : "are refused";
  if (rules) {
    for (const auto& id : rules->Nodes())
      if (!on(id)) log_.Warn("a rule names a disabled node; its flows " + fate, "node", id);
  }
  if (cfg.Desired.Selection != "auto" && !on(cfg.Desired.Selection))
    log_.Warn("the selected node is disabled; flows for the selection " + fate, "node", cfg.Desired.Selection);
  for (const auto& s : cfg.DNSServers)
    if (s.Path == "node" && s.Node != "auto" && !on(s.Node))
      log_.Warn("a DNS server's path names a disabled node; the queries it is asked fail", "server", s.ID, "node",
                s.Node);
  bool any = false;
  for (const auto& n : cfg.Nodes) any = any || n.Enabled;
  if (cfg.Desired.Connected && !any) log_.Info("no node is enabled; node flows " + fate);
  if (!cfg.Desired.Connected) log_.Info("the tunnel is switched off; node flows " + fate);
}

asio::awaitable<Result<void>> Engine::Run(rt::Context ctx) {
  bool was = false;
  // The exchange lets exactly one caller through, even when two arrive together. ran_ is not set
  // back, so a Run that failed early cannot be repeated on the same engine.
  if (!ran_.compare_exchange_strong(was, true)) co_return ErrRan;

  std::optional<DataLock> own;
  if (!lock_) {
    auto take = [dir = dir_] { return LockData(dir, lockWait); };
    auto taken = co_await blocking(std::move(take));
    if (!taken) co_return taken.error();
    own.emplace(std::move(*taken));
  }

  // The configuration is read again now that the lock is held, since the file may have changed
  // after New loaded it.
  auto load = [dir = dir_, level = level_] { return config::LoadLevel(dir, level); };
  auto loaded = co_await blocking(std::move(load));
  if (!loaded.Problem.empty())
    log_.Warn("the configuration in use is not engine.json", "source", loaded.Source, "problem", loaded.Problem);
  if (loaded.ReadOnly)
    log_.Warn("the engine runs a configuration it must not write; changes are refused", "level", level_, "source",
              loaded.Source);
  adopt(std::move(loaded));
  config::Engine cfg = Config();

  // Rules that do not compile end Run here, before any component or loop has started.
  auto rules = policy::Compile(cfg.Rules, cfg.Settings.DefaultAction, nullptr);
  if (!rules) co_return errs::Errorf("engine: rules: %w", rules.error());

  // The state must be loaded before the handshake clock is made, because the clock is seeded with
  // the last timestamp stored there.
  auto readState = [self = shared_from_this()] { self->loadState(); };
  co_await blocking(std::move(readState));
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = state_.LastTimestamp;
  }
  auto hsClock = std::make_shared<handshake::Clock>(last, [c = &clock_] { return c->Wall(); });
  {
    std::lock_guard lock(mu_);
    hsClock_ = hsClock;
  }

  reportReferences(cfg, &*rules);
  for (const auto& n : cfg.Nodes) stats_->KnowNode(n.ID);

  auto ex = co_await asio::this_coro::executor;
  parts_->Start(*this, ctx, ex, hsClock, cfg);
  auto a = std::make_shared<actor>(*this, ctx, cfg, std::move(*rules), hsClock);
  co_await a->init();
  co_await a->tryKey(clock_.Now());

  // The loops capture self, so the engine outlives them even if the caller drops its reference.
  auto self = shared_from_this();
  group_.Loop(ctx, "statistics", ex, [self](rt::Context c) { return self->stats_->Run(c); });
  group_.Loop(ctx, "state saver", ex, [self](rt::Context c) { return self->saveStateLoop(c); });
  {
    std::lock_guard lock(mu_);
    live_ = true;
  }

  co_await a->serve();

  // The order matters: once the group has ended, the saver loop no longer writes, so the clock's
  // last timestamp can be noted and flushed without a rival. The lock is released only after that
  // write.
  co_await group_.Wait();
  noteTimestamp(hsClock->Last());
  auto flush = [self] { self->flushState(); };
  co_await blocking(std::move(flush));
  if (own) own->Release();
  co_return Result<void>{};
}

// The persisted state.

void Engine::loadState() {
  state s;
  size_t dropped = 0;
  auto text = config::ReadFileBounded(joinPath(dir_, stateFile), stateMaxBytes);
  if (!text) {
    if (errs::Is(text.error(), config::ErrTooLarge)) {
      dropped = 1;
    } else if (!errs::Is(text.error(), std::errc::no_such_file_or_directory)) {
      log_.Warn("reading state.json failed; starting from an empty state", "err", text.error());
    }
  } else {
    std::tie(s, dropped) = decodeState(*text);
  }
  if (dropped > 0) log_.Warn("dropped what was invalid in state.json and kept the rest", "dropped", dropped);
  bool expired = expireNetworks(s, unixMs(clock_.Wall()));
  std::lock_guard lock(mu_);
  state_ = std::move(s);
  stateDirty_ = dropped > 0 || expired;
}

// The text is encoded and the flag cleared under one lock, and the write happens outside it. A
// change made during the write sets the flag again and is saved next time; a failed write sets it
// back so that a later flush retries.
void Engine::flushState() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!stateDirty_) return;
    text = encodeState(state_);
    stateDirty_ = false;
  }
  if (auto w = config::WriteFileAtomic(joinPath(dir_, stateFile), text, 0600); !w) {
    log_.Warn("saving state failed", "err", w.error());
    std::lock_guard lock(mu_);
    stateDirty_ = true;
  }
}

// Flushes every stateEvery, or sooner when flush_ is notified. Waking on Ready does not consume
// the signal; the TryTake on the next turn does, and that ends the wait.
asio::awaitable<void> Engine::saveStateLoop(rt::Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    // The deadline is fixed once per round, so a wake-up after 4 s of the 10 waits only the
    // remaining 6.
    auto due = clock_.Now() + stateEvery;
    for (;;) {
      auto left = due - clock_.Now();
      if (left <= rt::Duration::zero() || flush_.TryTake()) break;
      auto r = co_await (ctx.Done(rt::Quiet) || flush_.Ready(rt::Quiet) || rt::QuietSleep(clock_, left));
      // Leaving without a flush loses nothing, because Run flushes once more after this loop has
      // ended.
      if (r.index() == 0) co_return;
    }
    if (ctx.IsDone()) co_return;
    auto write = [self] { self->flushState(); };
    co_await blocking(std::move(write));
  }
}

std::pair<state, bool> Engine::stateSnapshot() const {
  std::lock_guard lock(mu_);
  return {state_, stateDirty_};
}

// The stored timestamp only moves forward: with 60 stored, a call with 50 changes nothing.
void Engine::noteTimestamp(uint64_t last) {
  std::lock_guard lock(mu_);
  if (last > state_.LastTimestamp) {
    state_.LastTimestamp = last;
    stateDirty_ = true;
  }
}

// Addresses count only for the host they were stored under, compared without letter case. Entries
// that do not parse are skipped, and the rest come back in normalised form, so "::0001" is
// returned as "::1".
std::vector<std::string> Engine::cachedAddrs(const std::string& id, std::string_view host) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  auto it = state_.NodeAddrs.find(id);
  if (it == state_.NodeAddrs.end() || !asciiEqualFold(it->second.host, host)) return out;
  for (const auto& a : it->second.addrs) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    if (!ec) out.push_back(ip.to_string());
  }
  return out;
}

// Replaces the node's earlier entry and keeps only the first nodeAddrsMax addresses. flush_ is not
// notified, so the entry waits for the next periodic save.
void Engine::noteAddrs(const std::string& id, std::string_view host, const std::vector<std::string>& addrs) {
  nodeAddrs entry{std::string(host), addrs};
  if (entry.addrs.size() > nodeAddrsMax) entry.addrs.resize(nodeAddrsMax);
  std::lock_guard lock(mu_);
  state_.NodeAddrs[id] = std::move(entry);
  stateDirty_ = true;
}

// The marker ties a revocation to the link it happened under. A different link erases it and
// allows dialing again. The outcome is kept in flags so that the logging happens after mu_ is
// released.
bool Engine::startsRevoked(const std::string& id, const link::Link& l) {
  bool revoked = false, cleared = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_.Revoked.find(id);
    if (it == state_.Revoked.end()) return false;
    if (it->second == revokedMarker(l)) {
      revoked = true;
    } else {
      state_.Revoked.erase(it);
      stateDirty_ = true;
      cleared = true;
    }
  }
  if (revoked) log_.Warn("this device was revoked by the node; not dialing it until its link changes", "node", id);
  if (cleared) log_.Info("the node's link changed since it revoked this device; dialing it again", "node", id);
  return revoked;
}

void Engine::noteRevoked(const std::string& id, const link::Link& l) {
  std::string marker = revokedMarker(l);
  {
    std::lock_guard lock(mu_);
    state_.Revoked[id] = marker;
    stateDirty_ = true;
  }
  // Asks for an early save, so that a restart soon after still finds the revocation.
  flush_.Notify();
}

void Engine::clearRevoked() {
  {
    std::lock_guard lock(mu_);
    if (!state_.Revoked.empty()) {
      state_.Revoked.clear();
      stateDirty_ = true;
    }
  }
  // Notified even when nothing was cleared; flushState then returns at its dirty check without
  // writing.
  flush_.Notify();
}

// An empty string means nothing usable is stored: either no entry, or one noted under a link with
// another hash.
std::string Engine::cachedTransports(const std::string& id, const link::Link& l) {
  std::string key = linkHash(l);
  std::lock_guard lock(mu_);
  auto it = state_.Transports.find(id);
  if (it == state_.Transports.end() || it->second.key != key) return "";
  return it->second.t;
}

// The list comes from the node, so its size and form are checked before it is stored.
void Engine::noteTransports(const std::string& id, const link::Link& l, std::string_view t) {
  if (t.size() > transportsMax || !link::ParseTransports(t)) {
    log_.Warn("ignored a transport list the node announced: not a valid list of at most 256 bytes", "node", id);
    return;
  }
  nodeTransports entry{linkHash(l), std::string(t)};
  {
    std::lock_guard lock(mu_);
    auto it = state_.Transports.find(id);
    // An unchanged announcement returns here, so a node repeating its list causes no file writes.
    if (it != state_.Transports.end() && it->second == entry) return;
    state_.Transports[id] = std::move(entry);
    stateDirty_ = true;
  }
  flush_.Notify();
}

// Prunes the record to the configured nodes and replaces netLinks_, which loadMode and storeMode
// depend on: until this has run, both find no link and do nothing. A node whose link cannot be
// formed is only in hosts, so it keeps its revocation and addresses but loses its network entries
// and transports.
void Engine::dropUnknownState(const std::vector<config::Node>& nodes) {
  std::map<std::string, std::string> hosts, hashes, links;
  for (const auto& n : nodes) {
    hosts[n.ID] = n.Host;
    if (auto l = n.PublicLink()) {
      hashes[n.ID] = linkHash(*l);
      links[n.ID] = memoryLink(*l);
    }
  }
  std::lock_guard lock(mu_);
  netLinks_ = links;
  bool dirty = false;
  for (auto net = state_.Networks.begin(); net != state_.Networks.end();) {
    auto& entries = net->second.nodes;
    for (auto it = entries.begin(); it != entries.end();) {
      auto link = links.find(it->first);
      if (link == links.end() || link->second != it->second.link) {
        it = entries.erase(it);
        dirty = true;
      } else {
        ++it;
      }
    }
    // A network left without nodes goes as well.
    net = entries.empty() ? state_.Networks.erase(net) : std::next(net);
  }
  // Revocations are matched by ID alone, even if the link changed; startsRevoked compares the
  // marker and logs the change.
  for (auto it = state_.Revoked.begin(); it != state_.Revoked.end();) {
    if (hosts.count(it->first)) {
      ++it;
    } else {
      it = state_.Revoked.erase(it);
      dirty = true;
    }
  }
  for (auto it = state_.NodeAddrs.begin(); it != state_.NodeAddrs.end();) {
    auto h = hosts.find(it->first);
    if (h != hosts.end() && asciiEqualFold(h->second, it->second.host)) {
      ++it;
    } else {
      it = state_.NodeAddrs.erase(it);
      dirty = true;
    }
  }
  for (auto it = state_.Transports.begin(); it != state_.Transports.end();) {
    auto h = hashes.find(it->first);
    if (h != hashes.end() && h->second == it->second.key) {
      ++it;
    } else {
      it = state_.Transports.erase(it);
      dirty = true;
    }
  }
  stateDirty_ = stateDirty_ || dirty;
}

// One secret is pending per node, and a newer one replaces it. It is stored before poked_ is
// notified, so whoever wakes finds it.
void Engine::updateSecret(const std::string& id, const std::array<uint8_t, 32>& nodeKey, const secret::Key& secret) {
  {
    std::lock_guard lock(secretsMu_);
    secrets_[id] = pendingSecret{nodeKey, secret};
  }
  poked_.Notify();
}

// Gives an entry only if it was stored under the node's present link, and only such a hit touches
// the network.
std::optional<networkNode> Engine::loadMode(const std::string& netKey, const std::string& id, int64_t nowMs) {
  std::lock_guard lock(mu_);
  auto link = netLinks_.find(id);
  auto net = state_.Networks.find(netKey);
  if (link == netLinks_.end() || net == state_.Networks.end()) return std::nullopt;
  auto it = net->second.nodes.find(id);
  if (it == net->second.nodes.end() || it->second.link != link->second) return std::nullopt;
  // Copied before touchNetwork is given state_ to change, so the answer no longer depends on the
  // iterator.
  networkNode found = it->second;
  if (touchNetwork(state_, netKey, nowMs)) stateDirty_ = true;
  return found;
}

void Engine::seeNetwork(const std::string& netKey, int64_t nowMs) {
  std::lock_guard lock(mu_);
  if (touchNetwork(state_, netKey, nowMs)) stateDirty_ = true;
}

// A node without a current link is ignored. The caller's link field is overwritten with the
// current one, which is what loadMode and dropUnknownState later compare.
void Engine::storeMode(const std::string& netKey, const std::string& id, networkNode entry, int64_t nowMs) {
  std::lock_guard lock(mu_);
  auto link = netLinks_.find(id);
  if (link == netLinks_.end()) return;
  entry.link = link->second;
  if (storeNetworkNode(state_, netKey, id, entry, nowMs)) stateDirty_ = true;
}

}  // namespace vrx::engine
