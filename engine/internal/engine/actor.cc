/*
 * Runs all changes to the engine's configuration through one coroutine: callers queue a request
 * and wait, and the actor edits a copy, saves it, makes it current and passes it to the engine's
 * parts before it answers. The same loop does the timed work: obtaining the device key, unsealing
 * the proxy password, sealing rotated secrets, keeping the last-known-good copy and trimming
 * memory. File and sealing work goes through e_.blocking while the actor waits for it, so no two
 * steps change cfg_ at once. State shared with other threads is guarded by mu_, and pending
 * secrets by secretsMu_. Closing serving_ admits callers; closing stopped_ releases those still
 * waiting.
 */
#include "engine/internal/engine/actor.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/document.h"
#include "engine/internal/config/read.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/secret/seal.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An unset Error, which the actor sends for success, becomes an empty result.
Result<void> asResult(const Error& e) {
  if (e) return e;
  return {};
}

// The watchdog's handle on the actor: a probe is answered at the actor's
// next turn, so it measures whether the loop turns, not how many changes
// wait in the mailbox.
class actorProbe final : public watchdog::Prober {
 public:
  explicit actorProbe(std::weak_ptr<Engine> e) : e_(std::move(e)) {}
  asio::awaitable<Error> Probe(rt::Context ctx) override {
    // The shared pointer lives in the coroutine's frame, so the engine stays alive until the probe
    // is answered.
    auto e = e_.lock();
    if (!e) co_return ErrShuttingDown;
    auto r = co_await e->Probe(ctx);
    co_return r ? Error() : r.error();
  }

 private:
  // Weak, so that the watchdog's registration does not keep the engine alive.
  std::weak_ptr<Engine> e_;
};

// Read errors that say nothing about the file: the same read may work in a
// moment.
bool transientRead(const Error& err) {
  for (int code : {EMFILE, ENFILE, ENOMEM, EIO, EAGAIN, EINTR, EBUSY, ENOBUFS, ETIMEDOUT, ENOLCK})
    if (errs::Is(err, std::error_code(code, std::generic_category()))) return true;
  return false;
}

// The process's resident size, 0 when it cannot be read.
uint64_t residentBytes() {
  // The second field of statm counts resident pages: 25600 pages of 4096 bytes give 100 MiB. The
  // "e" flag closes the descriptor on exec.
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Admission and answers.

asio::awaitable<Result<void>> Engine::call(rt::Context ctx, std::shared_ptr<request> req) {
  // One deadline covers both waits, for the actor to start serving and for room in the mailbox:
  // time spent on the first is taken from the second. The wait for the answer is bounded by ctx
  // alone.
  auto deadline = clock_.Now() + busyWait;
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  if (!serving_.IsClosed()) {
    auto r = co_await (ctx.Done(rt::Quiet) || rt::QuietSleep(clock_, busyWait) || stopped_.Wait(rt::Quiet) ||
                       serving_.Wait(rt::Quiet));
    // The index follows the order of the branches above; 3 means that the actor serves, and goes
    // on.
    if (r.index() == 0) co_return ctx.Err();
    if (r.index() == 1) co_return ErrBusy;
    if (r.index() == 2) co_return ErrShuttingDown;
  }
  // Checked again because the engine may have stopped during the wait. A request that still slips
  // in behind the last round is released by stopped_ in answer().
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  // TrySend takes the item only when it succeeds; the copy keeps req.
  if (auto sent = req; !mailbox_.TrySend(sent)) {
    auto left = deadline - clock_.Now();
    if (left <= rt::Duration::zero()) co_return ErrBusy;
    auto r = co_await (mailbox_.Send(req) || ctx.Done(rt::Quiet) || rt::QuietSleep(clock_, left) ||
                       stopped_.Wait(rt::Quiet));
    if (r.index() == 1) co_return ctx.Err();
    if (r.index() == 2) co_return ErrBusy;
    if (r.index() == 3) co_return ErrShuttingDown;
  }
  co_return co_await answer(ctx, req);
}

asio::awaitable<Result<void>> Engine::answer(rt::Context ctx, std::shared_ptr<request> req) {
  // When ctx ends first the caller leaves, but the request stays queued: handle() skips it if it
  // has not begun, while a change already running is completed. In the other two cases the answer
  // is looked for first, so one sent just before the stop is still delivered.
  auto r = co_await (req->done.Ready(rt::Quiet) || stopped_.Wait(rt::Quiet) || ctx.Done(rt::Quiet));
  if (r.index() == 2) co_return ctx.Err();
  if (auto a = req->done.TryReceive()) co_return asResult(*a);
  co_return ErrShuttingDown;
}

asio::awaitable<Result<void>> Engine::Change(rt::Context ctx, ChangeFunc fn) {
  auto req = std::make_shared<request>();
  req->ctx = ctx;
  req->fn = std::move(fn);
  co_return co_await call(ctx, req);
}

asio::awaitable<Result<void>> Engine::Connect(rt::Context ctx) {
  auto req = std::make_shared<request>();
  req->ctx = ctx;
  req->fn = [](config::Engine& c) -> Result<void> {
    c.Desired.Connected = true;
    return {};
  };
  // Makes handle() call explicitConnect() even when Connected was already true and the edit itself
  // changes nothing.
  req->connect = true;
  co_return co_await call(ctx, req);
}

asio::awaitable<Result<void>> Engine::Disconnect(rt::Context ctx) {
  auto req = std::make_shared<request>();
  req->ctx = ctx;
  req->fn = [](config::Engine& c) -> Result<void> {
    c.Desired.Connected = false;
    return {};
  };
  co_return co_await call(ctx, req);
}

// The request carries no fn, so it goes to a queue of its own, which serve() answers without
// handle(). There is no busy limit here: a full queue is waited on until ctx ends or the engine
// stops.
asio::awaitable<Result<void>> Engine::Probe(rt::Context ctx) {
  auto req = std::make_shared<request>();
  req->ctx = ctx;
  if (stopped_.IsClosed()) co_return ErrShuttingDown;
  if (auto sent = req; !watchProbes_.TrySend(sent)) {
    auto r = co_await (watchProbes_.Send(req) || ctx.Done(rt::Quiet) || stopped_.Wait(rt::Quiet));
    if (r.index() == 1) co_return ctx.Err();
    if (r.index() == 2) co_return ErrShuttingDown;
  }
  co_return co_await answer(ctx, req);
}

// The actor.

actor::actor(Engine& e, rt::Context ctx, config::Engine cfg, policy::Set rules,
             std::shared_ptr<handshake::Clock> clock)
    : e_(e),
      ctx_(std::move(ctx)),
      cfg_(std::move(cfg)),
      rules_(std::make_shared<const policy::Set>(std::move(rules))),
      clock_(std::move(clock)) {
  // Gives the starting configuration the form that change() gives each edited copy, so that the
  // two compare equal when nothing was edited.
  canonicalAsSaved(cfg_);
}

asio::awaitable<void> actor::init() { co_await applyAuth(cfg_.Settings, e_.clock_.Now()); }

asio::awaitable<void> actor::serve() {
  watchdog::Watchdog::Unregister unregister;
  if (e_.watchdog_) unregister = e_.watchdog_->Register("engine", std::make_shared<actorProbe>(e_.weak_from_this()));
  auto& clock = e_.clock_;
  auto now = clock.Now();
  // The configuration must stay in use for lkgAfter before writeLKG() copies it; each adopted
  // change starts the wait again.
  lkgDue_ = now + lkgAfter;
  auto nextTick = now + tickEvery;
  // Releases the callers held in call(); their requests are taken once the first Settle is done.
  e_.serving_.Close();
  co_await e_.parts_->Settle(cfg_, now);
  // Each round takes at most one of each kind of event, so a full mailbox
  // never keeps the tick or a poke waiting behind it; the watchdog's probes
  // are all answered every round, ahead of the mailbox.
  for (;;) {
    // Comes before the stop check, so that what the last round changed is still announced.
    observe();
    if (ctx_.IsDone()) break;
    bool did = false;
    now = clock.Now();
    if (now >= nextTick) {
      // Adding the period keeps the rhythm when a tick runs slightly late; ticks missed altogether
      // are dropped instead of run in a burst. Were the period 10, a tick due at 10 but seen at 35
      // would move to 20, which is past, and so to 45.
      nextTick += tickEvery;
      if (nextTick <= now) nextTick = now + tickEvery;
      co_await tick(now);
      did = true;
    }
    if (e_.poked_.TryTake()) {
      co_await adoptSecrets(clock.Now());
      did = true;
    }
    while (auto probe = e_.watchProbes_.TryReceive()) (*probe)->done.TrySend(Error{});
    if (auto req = e_.mailbox_.TryReceive()) {
      co_await handle(std::move(*req));
      did = true;
    }
    // A round that did work is followed by another without sleeping, until one finds nothing to
    // do. Answered probes do not count as work, so they cause no Settle.
    if (did) {
      co_await e_.parts_->Settle(cfg_, clock.Now());
      continue;
    }
    auto left = nextTick - clock.Now();
    if (left <= rt::Duration::zero()) continue;
    // Only waits for something to be ready; the next round takes it, in the fixed order above.
    co_await (ctx_.Done(rt::Quiet) || e_.mailbox_.Ready(rt::Quiet) || e_.watchProbes_.Ready(rt::Quiet) ||
              e_.poked_.Ready(rt::Quiet) || rt::QuietSleep(clock, left));
  }
  // The watchdog is told first, since no probe is answered from here on. Callers are released
  // before Shutdown, so they do not wait for the parts to stop.
  if (unregister) unregister();
  e_.stopped_.Close();
  co_await e_.parts_->Shutdown();
}

asio::awaitable<void> actor::handle(std::shared_ptr<request> req) {
  Error answer;
  // A request whose caller gave up while it was queued is answered without running its edit.
  if (req->ctx.IsDone()) {
    answer = req->ctx.Err();
  } else {
    auto r = co_await change(req->fn);
    if (!r) answer = r.error();
    else if (req->connect) explicitConnect();
  }
  // Does not wait, since the caller may have left answer() already.
  req->done.TrySend(answer);
}

// The edit runs on a copy, and cfg_ is replaced only after the file is written: an edit that
// panics, fails, does not validate or cannot be saved leaves everything as it was. Success is
// returned after apply() has finished, so the caller finds the change in force.
asio::awaitable<Result<void>> actor::change(const ChangeFunc& fn) {
  config::Engine next = cloneConfig(cfg_);
  Result<void> edited;
  auto run = [&] { edited = fn(next); };
  if (safe::Call("engine change", run)) co_return ErrPanicked;
  if (!edited) co_return edited.error();
  canonicalAsSaved(next);
  if (auto v = next.Validate(); !v) co_return v.error();
  if (cfg_ == next) co_return Result<void>{};
  auto nextText = config::encode(next);
  // The text of cfg_ is encoded once and kept until cfg_ changes.
  if (!cfgText_) cfgText_ = config::encode(cfg_);
  // Two configurations may differ in memory and still encode to the same file; then there is
  // nothing to write or apply.
  if (nextText && *cfgText_ && **cfgText_ == *nextText) co_return Result<void>{};
  auto write = [e = &e_, next] { return e->write(next); };
  auto written = co_await e_.blocking(std::move(write));
  if (!written) {
    // Returned as it is, not wrapped in ErrSave, so that the caller can tell a refused write from
    // a failed one.
    if (errs::Is(written.error(), ErrReadOnly)) co_return written.error();
    e_.log_.Error("engine.json could not be written; the change is not applied", "err", written.error());
    co_return errs::Errorf("%w: %w", ErrSave, written.error());
  }
  config::Engine old = std::move(cfg_);
  cfg_ = std::move(next);
  cfgText_ = std::move(nextText);
  co_await apply(std::move(old), cfg_);
  lkgDue_ = e_.clock_.Now() + lkgAfter;
  co_return Result<void>{};
}

// Each part of the work is done only where old and next differ. New nodes are made known to the
// statistics before the parts see them, and removed ones are forgotten after the parts have been
// told.
asio::awaitable<void> actor::apply(config::Engine old, config::Engine next) {
  if (old.Settings.LogLevel != next.Settings.LogLevel) applyLogLevel(next.Settings.LogLevel);
  auto has = [](const config::Engine& c, const std::string& id) {
    for (const auto& n : c.Nodes)
      if (n.ID == id) return true;
    return false;
  };
  for (const auto& n : next.Nodes)
    if (!has(old, n.ID)) e_.stats_->KnowNode(n.ID);
  if (old.Rules != next.Rules || old.Settings.DefaultAction != next.Settings.DefaultAction) {
    auto rules = policy::Compile(next.Rules, next.Settings.DefaultAction, nullptr);
    // The set is replaced whole, never edited in place; rules that do not compile leave the
    // previous set.
    if (rules) rules_ = std::make_shared<const policy::Set>(std::move(*rules));
  }
  e_.parts_->Apply(old, next);
  if (old.Settings.Username != next.Settings.Username || old.Settings.Password != next.Settings.Password) {
    co_await applyAuth(next.Settings, e_.clock_.Now());
  }
  for (const auto& n : old.Nodes)
    if (!has(next, n.ID)) e_.stats_->ForgetNode(n.ID);
  e_.reportReferences(next, rules_.get());
}

void actor::applyLogLevel(const std::string& name) {
  if (!e_.logLevel_) return;
  std::string lower;
  // Lowered so that "INFO" and "Info" match too.
  for (char c : name) lower.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static const std::pair<std::string_view, logx::Level> levels[] = {
      {"debug", logx::Level::Debug}, {"info", logx::Level::Info}, {"warn", logx::Level::Warn},
      {"error", logx::Level::Error}};
  for (const auto& [n, l] : levels) {
    if (lower == n) {
      e_.logLevel_->Set(l);
      return;
    }
  }
  e_.log_.Warn("log.level is not a level; the level in use stays", "level", name, "inUse",
               logx::LevelName(e_.logLevel_->Get()));
}

// Called by handle() for Connect() requests, not for a Change() that sets Connected itself. The
// clearing comes first so that the retry starts from the cleared state.
void actor::explicitConnect() {
  e_.clearRevoked();
  e_.parts_->Retry();
}

asio::awaitable<void> actor::tick(rt::TimePoint now) {
  // Once a key is held it is not read again.
  if (!device_ && now >= keyNext_) co_await tryKey(now);
  if (authNext_ && now >= *authNext_) co_await applyAuth(cfg_.Settings, now);
  // Also run from the tick because secrets put back after a failure bring no new poke.
  co_await adoptSecrets(now);
  co_await writeLKG(now);
  if (now >= trimNext_) {
    // The soft memory limit: past it, the allocator hands its free pages
    // back to the system.
    trimNext_ = now + trimEvery;
    // A negative setting counts as 0, and 64 MiB becomes 67108864 bytes. With a limit of 0 every
    // check trims, unless the size could not be read and came back as 0.
    uint64_t limit = uint64_t(std::max<int64_t>(cfg_.Settings.SoftLimitMiB, 0)) << 20;
    auto trim = [limit] {
      if (residentBytes() > limit) ::malloc_trim(0);
    };
    co_await e_.blocking(std::move(trim));
  }
}

// Compares what observers can see with the last round's and notifies only on a difference. The
// first call always notifies, as last_ is still empty.
void actor::observe() {
  auto v = e_.View();
  signature s{cfg_.Desired.Connected, v.keyOK, v.source, v.problem, v.keyProblem, v.authProblem, e_.signature()};
  if (last_ && *last_ == s) return;
  last_ = std::move(s);
  e_.changes_.Notify();
}

// The device key.

Result<handshake::KeyPair> Engine::generateKey(const std::string& path) {
  auto pair = hooks_.generate();
  if (!pair) return errs::Errorf("%w: %w", ErrDeviceKey, pair.error());
  auto sealed = hooks_.seal(pair->Private);
  if (!sealed) return errs::Errorf("%w: sealing a new key: %w", ErrDeviceKey, sealed.error());
  // The key is returned only once its sealed form is on disk. Using an unsaved key would make this
  // machine a different device after a restart.
  if (auto w = config::WriteFileAtomic(path, std::span<const uint8_t>(*sealed), 0600); !w)
    return errs::Errorf("%w: %w", ErrDeviceKey, w.error());
  log_.Info("device key generated");
  return pair;
}

// Sorts failures by what they say about the file. A missing file gets a new key. Unavailable
// unsealing or a passing read error leaves the file alone, and tryKey() comes back later. Anything
// else counts as an unusable key: it is moved aside and replaced.
Engine::keyResult Engine::deviceKey(rt::WallTime now) {
  std::string path = dir_ + "/" + std::string(deviceKeyFile);
  auto bytes = config::ReadFileBounded(path, deviceKeyMaxBytes);
  Error cause;
  if (bytes) {
    auto key = hooks_.unseal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!key) {
      if (errs::Is(key.error(), secret::ErrUnavailable))
        return {errs::Errorf("%w: %w", ErrDeviceKey, key.error()), ""};
      cause = key.error();
    } else {
      auto pair = handshake::KeyPairFrom(*key);
      if (pair) return {std::move(*pair), ""};
      cause = pair.error();
    }
  } else if (errs::Is(bytes.error(), std::errc::no_such_file_or_directory)) {
    return {generateKey(path), ""};
  } else if (transientRead(bytes.error())) {
    // A full descriptor table or a failing disk says nothing about the key:
    // moving it aside would make this machine a new device.
    return {errs::Errorf("%w: %w", ErrDeviceKey, bytes.error()), ""};
  } else {
    cause = bytes.error();
  }
  // The old file must be out of the way first, because generateKey() writes to the same path and
  // would replace it. If the move fails, no key is generated.
  auto moved = config::MoveAside(path, now);
  if (!moved)
    return {errs::Errorf("%w: device.key cannot be read (%v) nor moved aside: %w", ErrDeviceKey, cause, moved.error()),
            ""};
  log_.Error("device.key could not be read; moved aside, generating a new key: the nodes will see a new device", "to",
             *moved, "err", cause);
  // The new name is returned even when generating fails, so that tryKey() can still report it.
  return {generateKey(path), *moved};
}

// All three fields change under one hold of mu_, so a reader that takes it never sees a key beside
// the message of an earlier try.
void Engine::setKey(std::optional<handshake::KeyPair> pair, std::string problem) {
  std::lock_guard lock(mu_);
  keyOK_ = pair.has_value();
  device_ = std::move(pair);
  keyProblem_ = std::move(problem);
}

asio::awaitable<bool> actor::tryKey(rt::TimePoint now) {
  auto read = [e = &e_, wall = e_.clock_.Wall()] { return e->deviceKey(wall); };
  auto got = co_await e_.blocking(std::move(read));
  // Kept across tries: if the first moves the file aside but cannot generate a key, the second
  // finds no file and returns no name, yet the message must still tell of the move.
  if (!got.moved.empty()) keyMoved_ = got.moved;
  std::string movedText =
      keyMoved_.empty() ? "" : "device.key could not be read and was moved aside as " + baseName(keyMoved_);
  if (!got.pair) {
    keyNext_ = now + keyRetryEvery;
    std::string problem = got.pair.error().Message() + "; the tunnel stays off and the key is tried again every 10 s";
    if (!movedText.empty()) problem = movedText + "; " + problem;
    e_.setKey(std::nullopt, std::move(problem));
    e_.log_.Warn("the device key is unavailable; the tunnel stays off until it is", "err", got.pair.error());
    co_return false;
  }
  device_ = *got.pair;
  // Published before KeyReady, so that the engine already shows the key when the parts begin to
  // use it.
  e_.setKey(*got.pair,
            movedText.empty() ? "" : movedText + ", and a new key was generated: the nodes see a new device");
  e_.parts_->KeyReady(*device_);
  co_return true;
}

// Rotated access secrets, the last-known-good copy and the proxy's
// credentials.

asio::awaitable<void> actor::adoptSecrets(rt::TimePoint now) {
  // Holds back pokes as well as ticks after a failure; secrets arriving meanwhile stay in the map
  // until the delay is over.
  if (now < secretsNext_) co_return;
  std::map<std::string, Engine::pendingSecret> pending;
  {
    std::lock_guard lock(e_.secretsMu_);
    // The map is emptied in one step, so the lock is not held during the slow sealing.
    pending.swap(e_.secrets_);
  }
  if (pending.empty()) co_return;

  struct sealing {
    config::Engine next;
    std::map<std::string, Engine::pendingSecret> sealed, retry;
  };
  // Sealing needs the machine's data protection, which reads its key file.
  auto seal = [e = &e_, next = cloneConfig(cfg_), pending]() mutable {
    sealing out{std::move(next), {}, {}};
    for (auto& node : out.next.Nodes) {
      auto it = pending.find(node.ID);
      if (it == pending.end()) continue;
      auto pub = node.PublicLink();
      // A secret is sealed only into the link it was issued for. One whose node has been removed
      // matches no node here and is dropped as well.
      if (!pub || pub->NodeKey != it->second.nodeKey) {
        e->log_.Info("a node's new access secret belongs to a link that changed since; dropped", "node", node.ID);
        continue;
      }
      if (auto s = e->hooks_.setSecret(node, it->second.secret); !s) {
        e->log_.Error("sealing the node's new access secret failed; retried", "node", node.ID, "err", s.error());
        out.retry.emplace(it->first, it->second);
      } else {
        out.sealed.emplace(it->first, it->second);
      }
    }
    return out;
  };
  sealing s = co_await e_.blocking(std::move(seal));

  if (!s.sealed.empty()) {
    auto write = [e = &e_, next = s.next] { return e->write(next); };
    auto written = co_await e_.blocking(std::move(write));
    bool adopt = true;
    // A refused write still adopts the secrets in memory, whereas any other failure adopts
    // nothing.
    if (!written && errs::Is(written.error(), ErrReadOnly)) {
      e_.log_.Warn(
          "the node rotated its access secret; kept in memory only, since the engine runs a configuration it must "
          "not write");
      std::lock_guard lock(e_.mu_);
      e_.cfg_ = cloneConfig(s.next);
    } else if (!written) {
      e_.log_.Error("saving the node's new access secret failed; retried", "err", written.error());
      // The edited copy is discarded whole, so secrets that were sealed into it must go through
      // sealing again.
      s.retry.merge(s.sealed);
      adopt = false;
    } else {
      e_.log_.Info("the node rotated its access secret; saved");
      lkgDue_ = now + lkgAfter;
    }
    if (adopt) {
      cfg_ = std::move(s.next);
      // The kept text belongs to the configuration just replaced; change() would otherwise compare
      // the next edit with stale text.
      cfgText_.reset();
      e_.parts_->AdoptNodes(cfg_.Nodes);
    }
  }
  if (!s.retry.empty()) {
    secretsNext_ = now + secretRetryEvery;
    std::lock_guard lock(e_.secretsMu_);
    // A newer secret that arrived meanwhile wins.
    for (auto& [id, p] : s.retry) e_.secrets_.emplace(id, p);
  }
}

asio::awaitable<void> actor::writeLKG(rt::TimePoint now) {
  if (!lkgDue_ || now < *lkgDue_) co_return;
  bool eligible;
  {
    std::lock_guard lock(e_.mu_);
    eligible = e_.level_ == 0 && e_.source_ == config::EngineFile && !e_.readOnly_;
  }
  if (!eligible) {
    // Clearing the due time ends the checks until a later change or adopted secret sets it again.
    lkgDue_.reset();
    co_return;
  }
  auto save = [e = &e_, cfg = cloneConfig(cfg_)] { return e->hooks_.saveLKG(e->dir_, cfg); };
  auto saved = co_await e_.blocking(std::move(save));
  if (!saved) {
    e_.log_.Warn("writing engine.lkg.json failed; retried in a minute", "err", saved.error());
    lkgDue_ = now + lkgAfter;
    co_return;
  }
  lkgDue_.reset();
  e_.log_.Info("the configuration in use ran for a minute; saved as engine.lkg.json");
}

asio::awaitable<void> actor::applyAuth(config::Settings s, rt::TimePoint now) {
  auto unseal = [e = &e_, s] { return e->hooks_.inboundPassword(s); };
  auto pw = co_await e_.blocking(std::move(unseal));
  // Only unavailable unsealing sets a new time below. Other failures would repeat with the same
  // stored password, so they wait for a change of the credentials.
  authNext_.reset();
  std::string problem;
  if (!pw) {
    if (errs::Is(pw.error(), secret::ErrUnavailable)) {
      problem =
          "inbound.password could not be unsealed; peers that are not loopback are refused and it is tried again "
          "every 10 s";
      authNext_ = now + authRetryEvery;
    } else {
      problem = "inbound.password cannot be unsealed; peers that are not loopback are refused until it is set again";
    }
  }
  // On failure no password is passed, so an earlier one does not stay in force.
  e_.parts_->SetAuth(s.Username, pw ? *pw : std::optional<secret::Text>());
  bool changed;
  {
    std::lock_guard lock(e_.mu_);
    // Logged only when the problem changes, so a retry that fails in the same way adds no line.
    changed = e_.authProblem_ != problem;
    e_.authProblem_ = problem;
  }
  if (!changed) co_return;
  if (!pw) e_.log_.Error(problem, "err", pw.error());
  else if (!s.Password.empty()) e_.log_.Info("inbound.password unsealed; peers that are not loopback are admitted with it");
}

}  // namespace vrx::engine
