/*
 * Builds the node, serves until its context ends and takes it down in a fixed order. open takes
 * the directory lock, loads the configuration and leaves the wiring to NewServer, which joins
 * budget, flow host, session host, admission, registry and handshake responder through bare
 * pointers and callbacks into the one Server. The long-lived loops that Run starts belong to
 * group_, stream relays and flow tasks to relays_. Shutdown cuts off new arrivals first, then ends
 * the sessions, waits for both groups, closes the registry and frees the lock last.
 */
#include "engine/internal/node/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/noise/crypto.h"
#include "engine/internal/startup/startup.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Says what bounded the budget, so that an operator who gave the node a
// memory limit sees it taken.
void logMemoryBudget(logx::Logger& log, const resolvedLimits& l) {
  const auto& b = l.BudgetFrom;
  if (!b.badGoMemLimit.empty())
    log.Warn("GOMEMLIMIT is not a size; the memory budget ignores it", "GOMEMLIMIT", b.badGoMemLimit);
  // Bytes to whole MiB, rounded down: 1610612736 bytes are logged as 1536.
  const uint64_t limitMiB = b.limit >> 20;
  if (!b.file.empty()) {
    log.Info("memory budget", "budgetMiB", l.BudgetMiB, "source", b.source, "limitMiB", limitMiB, "file", b.file);
  } else if (b.limit != 0) {
    log.Info("memory budget", "budgetMiB", l.BudgetMiB, "source", b.source, "limitMiB", limitMiB);
  } else {
    log.Info("memory budget", "budgetMiB", l.BudgetMiB, "source", b.source);
  }
}

}  // namespace

// log is kept by reference, so the caller's logger must outlive the server. start_ is the zero
// point of now().
Server::Server(Config cfg, parsed p, logx::Logger& log, asio::any_io_executor ex)
    : cfg_(std::move(cfg)), parsed_(std::move(p)), log_(log), ex_(std::move(ex)), start_(rt::RealClock().Now()) {}

// Members go in reverse order of declaration, so both task groups are destroyed before the
// registry, the admission and the hosts that their tasks point to.
Server::~Server() = default;

// Does not take the directory lock; that is open's part. Configuration and certificate are checked
// before a Server exists, and a later failure destroys the half-built one through its unique_ptr.
Result<std::unique_ptr<Server>> Server::NewServer(const Config& cfg, const std::string& configPath, logx::Logger& log,
                                                  asio::any_io_executor ex, asio::thread_pool* pool) {
  auto p = parse(cfg);
  if (!p) return p.error();
  auto tls = carrier::ServerTLS(cfg.Cert, cfg.CertKey);
  if (!tls) return tls.error();
  std::unique_ptr<Server> s(new Server(cfg, *p, log, ex));
  s->notify_ = std::make_unique<startup::notifier>(log);
  s->allowPrivate_.store(cfg.AllowPrivate);
  // The 64-bit factor keeps the product from overflowing 32 bits: 4096 MiB become 4294967296
  // bytes.
  s->budget_ = bufpool::NewBudget(s->parsed_.limits.BudgetMiB * (int64_t(1) << 20));
  logMemoryBudget(log, s->parsed_.limits);
  // The server's logger lives as long as the server and every session.
  std::shared_ptr<logx::Logger> sharedLog(std::shared_ptr<void>(), &s->log_);
  flowHostOptions fo;
  fo.budget = s->budget_;
  // A high mark of zero leaves both marks at the flow host's defaults; flowLow is then ignored.
  if (s->parsed_.flowHigh != 0) {
    fo.low = s->parsed_.flowLow;
    fo.high = s->parsed_.flowHigh;
  }
  fo.bind = s->parsed_.listen;
  fo.allowPrivate = &s->allowPrivate_;
  fo.log = sharedLog;
  fo.ex = s->ex_;
  fo.group = &s->relays_;
  s->flows_ = std::make_unique<flowHost>(std::move(fo));
  sessionDeps deps;
  deps.budget = s->budget_;
  deps.log = sharedLog;
  deps.ex = s->ex_;
  deps.group = &s->relays_;
  // A pointer, not a copy: the session host loads the flag at each destination check, so
  // SetAllowPrivate also acts on sessions already open.
  deps.allowPrivate = &s->allowPrivate_;
  deps.nofile = startup::DescriptorLimit();
  // The callbacks hold a bare pointer because the server owns the session host that keeps them; a
  // shared one would be a cycle.
  Server* srv = s.get();
  deps.now = [srv] { return srv->now(); };
  deps.liveFlows = [srv] { return srv->flows_->live(); };
  deps.newFlows = [srv](Context parent) { return srv->flows_->newTable(parent); };
  // registry_ is still empty at this point. The callback reads it only when a session ends, so it
  // must not be captured by value here.
  deps.closed = [srv](std::shared_ptr<nodeSession> rec) { srv->registry_->closed(std::move(rec)); };
  s->sessions_ = std::make_unique<sessionHost>(std::move(deps));
  admissionLimits lim;
  const auto& l = s->parsed_.limits;
  lim.PreAuth = l.PreAuth;
  lim.PerPrefix = l.PerPrefix;
  lim.Lingering = l.Lingering;
  lim.RateTable = l.RateTable;
  lim.RateBurst = double(l.RateBurst);
  lim.RatePerSecond = l.RatePerSecond;
  // A flood of strangers must leave descriptors for the devices, their
  // destinations and the control socket.
  const uint64_t bound = startup::UntrustedBound(startup::DescriptorLimit());
  // When nothing had to be lowered, lim goes on to the admission as configured.
  if (auto [fitted, lowered] = lim.fittedTo(bound); lowered) {
    const auto asked = lim.normalized().first;
    s->log_.Warn("admission limits lowered to fit the open-file limit; raise it (LimitNOFILE, ulimit -n) to keep them",
                 "nofile", startup::DescriptorLimit(), "share", bound, "preAuth", asked.PreAuth, "lingering",
                 asked.Lingering, "fitted", gofmt::Sprintf("preAuth=%d lingering=%d", fitted.PreAuth, fitted.Lingering));
    lim = fitted;
  }
  s->adm_ = std::make_unique<admission>(lim, sharedLog);
  // Comes after the session host, because the registry's way to a session, NewSession,
  // dereferences sessions_.
  auto reg = registry::newRegistry(*s, configPath, cfg, *p, pool);
  if (!reg) return reg.error();
  s->registry_ = std::move(*reg);

  handshake::Params params;
  // Drawn anew for each server, so a restarted node shows a different Instance.
  if (Error e = noise::SystemRand(params.Instance)) return e;
  params.Transports = s->parsed_.announce;
  auto resp = std::make_shared<handshake::Responder>();
  resp->Key = s->parsed_.key;
  registry* r = s->registry_.get();
  // Asks the registry at the time of the call instead of holding a copy, so a changed set of
  // secrets needs no new responder.
  resp->Secrets = [r] { return r->secretKeys(); };
  // Hardware AES-GCM needs both the AES rounds and the carry-less multiplication; a processor with
  // just one of them counts as having neither.
  resp->HasAES = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  resp->Params = params;
  resp->Admission = s->registry_->admission();
  s->responder_ = resp;
  s->acceptor_.TLS = *tls;
  s->acceptor_.Responder = resp;
  if (s->parsed_.announce.empty())
    s->log_.Warn("the ports list is longer than a handshake can carry; devices learn no ports from the node", "bytes",
                 link::FormatTransports(s->parsed_.all).size(), "limit", maxAnnounce);
  if (auto u = s->newUDP(sharedLog); !u) return u.error();
  return s;
}

Result<std::unique_ptr<Server>> Server::open(const std::string& configPath, logx::Logger& log,
                                             std::chrono::milliseconds lockWait, asio::any_io_executor ex,
                                             asio::thread_pool* pool) {
  // Checked before the lock, so that a missing configuration fails at once and not after a wait of
  // up to lockWait.
  if (auto present = configPresent(configPath); !present) return present.error();
  const std::string dir = dirOf(configPath);
  auto lock = LockConfigDir(dir, std::chrono::milliseconds(0));
  // Only a lock held by another node is worth waiting for; any other error, or a lockWait of zero,
  // falls through to the return below.
  if (!lock && errs::Is(lock.error(), ErrNodeRunning) && lockWait.count() > 0) {
    // Said at once, so that whoever started this one is not left guessing
    // for the length of the wait.
    log.Warn("another vrx-node holds the configuration directory; waiting for it to stop", "dir", dir, "wait",
             std::chrono::duration_cast<std::chrono::nanoseconds>(lockWait));
    lock = LockConfigDir(dir, lockWait);
  }
  if (!lock) return lock.error();
  unsigned mode = 0;
  // Read only under the lock: a stopping node frees it after closeRegistry returns, so this read
  // does not normally run beside its last save.
  auto cfg = LoadConfig(configPath, &mode);
  if (!cfg) return cfg.error();
  // Any permission bit for group or others triggers the warning: 0640 & 077 is 040, 0600 & 077 is
  // 0. Startup goes on either way.
  if (mode & 077)
    log.Warn("node.json is open to its group or others; it holds the node's private key and access secrets", "path",
             configPath, "mode", modeText(mode & 0777), "fix", "chmod 600 " + configPath);
  auto s = NewServer(*cfg, configPath, log, ex, pool);
  if (!s) return s.error();
  (*s)->lock_ = std::move(*lock);
  return s;
}

Result<std::shared_ptr<liveSession>> Server::NewSession(const std::shared_ptr<nodeSession>& s,
                                                       const handshake::Hello& hello) {
  return sessions_->newSession(s, hello);
}

asio::awaitable<Result<void>> Server::Run(Context ctx) {
  // The exchange tests and marks in one step, so two concurrent calls cannot both pass. The mark
  // stays even when listening fails.
  if (ran_.exchange(true)) co_return errs::New("node: a server runs once");
  registry_->start(ex_);
  // Only the registry is running so far, so it is all that has to be undone before the lock is
  // freed.
  if (auto l = listen(); !l) {
    co_await closeRegistry();
    lock_.Release();
    co_return l.error();
  }
  for (const auto& l : listeners_) {
    // With an error code a failed query yields an empty endpoint instead of throwing; only the
    // logged text suffers.
    boost::system::error_code ec;
    auto ep = l->acc.local_endpoint(ec);
    std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                             : ep.address().to_string() + ":" + std::to_string(ep.port());
    auto loop = [this, l](Context c) { return acceptLoop(c, l); };
    group_.Loop(ctx, std::string("accept ") + std::string(link::String(l->kind)) + " " + addr, ex_, std::move(loop));
    log_.Info("listening", "transport", std::string(link::String(l->kind)), "addr", addr);
  }
  admission* adm = adm_.get();
  // Stays empty without UDP ports, and the admission is then handed an empty function.
  std::function<std::string()> portStats;
  if (ports_) {
    std::shared_ptr<carrier::PortSet> ps = ports_;
    portStats = [ps] { return portStatsText(ps->Stats()); };
  }
  auto admit = [adm, this, portStats](Context c) {
    return adm->run(c, [this] { return now(); }, rt::RealClock(), portStats);
  };
  group_.Loop(ctx, "node admission", ex_, std::move(admit));
  flowHost* flows = flows_.get();
  auto report = [flows](Context c) { return flows->report(c); };
  group_.Loop(ctx, "node flow counters", ex_, std::move(report));
  auto stopUDP = startUDP();
  if (ports_) {
    std::vector<link::Transport> udp;
    for (const auto& t : parsed_.all)
      if (t.Kind == link::UDP) udp.push_back(t);
    const auto st = ports_->Stats();
    std::string addr = parsed_.listen ? parsed_.listen->to_string() : "*";
    log_.Info("listening", "transport", "udp", "addr", addr, "ports", link::FormatTransports(udp), "bound", st.Bound,
              "missing", st.Missing);
  }
  if (ctl_) ctl_->start(ctx, *registry_, group_, ex_);
  // Sent only after listening has succeeded and the loops are launched, so the service manager
  // does not count the node as started too early.
  notify_->send("READY=1");
  startWatchdog(ctx);

  // as_tuple returns an error as a value instead of throwing it, so the shutdown below runs
  // however the wait ends.
  co_await ctx.Done(asio::as_tuple(asio::use_awaitable));

  notify_->send("STOPPING=1");
  // Taken before closeAll, so that the last log line tells what was open when the stop began.
  const auto before = adm_->stats();
  // Everything that lets devices in is shut before stop() collects the sessions; a device joining
  // later would miss the Goaway.
  closeListeners();
  if (ctl_) ctl_->close();
  adm_->closeAll();
  if (udp_) co_await udp_->Stop();
  const size_t sessions = co_await stop();
  stopUDP();
  // Can finish because stop() has cancelled the relays. The registry is closed only after both
  // waits, as tasks in the groups still use it.
  co_await relays_.Wait();
  co_await group_.Wait();
  const bool saved = co_await closeRegistry();
  lock_.Release();
  log_.Info("stopped", "listeners", listeners_.size() + (ports_ ? 1 : 0), "sessions", sessions, "handshakes",
            before.PreAuth + before.UDPPending, "lingering", before.Lingering, "devicesSaved", saved);
  co_return Result<void>{};
}

namespace {

// The registry and the admission as the watchdog probes them.
class registryProbe final : public watchdog::Prober {
 public:
  explicit registryProbe(registry& r) : r_(r) {}
  asio::awaitable<Error> Probe(rt::Context ctx) override {
    // The probe's value is dropped; an empty Error means that the registry answered.
    auto r = co_await r_.Probe(std::move(ctx));
    co_return r ? Error() : r.error();
  }

 private:
  registry& r_;
};

class admissionProbe final : public watchdog::Prober {
 public:
  explicit admissionProbe(admission& a) : a_(a) {}
  asio::awaitable<Error> Probe(rt::Context ctx) override { return a_.Probe(std::move(ctx)); }

 private:
  admission& a_;
};

}  // namespace

// The probes hold plain references. Run waits for group_, where the watchdog loops, before it
// closes the registry, so no probe meets a registry that closeRegistry has let go.
void Server::startWatchdog(Context ctx) {
  watchdog::Config wc;
  startup::notifier* n = notify_.get();
  wc.Beat = [n] { n->beat(); };
  wc.Logger = std::shared_ptr<logx::Logger>(std::shared_ptr<void>(), &log_);
  watch_ = watchdog::New(std::move(wc));
  watch_->Register("node registry", std::make_shared<registryProbe>(*registry_));
  watch_->Register("node admission", std::make_shared<admissionProbe>(*adm_));
  watchdog::Watchdog* w = watch_.get();
  auto run = [w](Context c) { return w->Run(std::move(c)); };
  group_.Loop(ctx, "node watchdog", ex_, std::move(run));
}

asio::awaitable<size_t> Server::stop() {
  auto sessions = co_await registry_->stopAll();
  for (const auto& s : sessions) {
    if (s->sess) s->sess->Goaway(CodeShutdown);
  }
  if (!sessions.empty()) {
    // One full drainTime for all sessions together, even if they leave sooner; without sessions
    // there is no wait.
    asio::steady_timer t(ex_, drainTime);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  sessions_->stopRelays();
  // Every session is told to close before the first is waited for, so the closes overlap and the
  // wait is not their sum.
  for (const auto& s : sessions) {
    if (s->sess) s->sess->Shutdown(CodeShutdown, "node stopping");
  }
  for (const auto& s : sessions) {
    if (s->sess) co_await s->sess->Wait();
  }
  co_return sessions.size();
}

asio::awaitable<bool> Server::closeRegistry() {
  // A group of its own, not group_, so that a close that overruns can be left behind without
  // holding up the server's end.
  auto own = std::make_shared<safe::Group>("node registry close");
  auto done = std::make_shared<rt::Latch>();
  registry* reg = registry_.get();
  own->Go("node registry close", ex_, [reg, done]() -> asio::awaitable<void> {
    co_await reg->close();
    done->Close();
  });
  asio::steady_timer t(ex_, registryCloseLimit);
  // The first to finish cancels the other, but only the wait on the latch: the close itself runs
  // in its own group and goes on.
  co_await (done->Wait() || t.async_wait(asio::use_awaitable));
  // Asks the latch, not which wait won, so a close that ends just as the timer fires still counts
  // as saved.
  if (!done->IsClosed()) {
    log_.Error("the device list was not saved in time; stopping without it", "limit",
               std::chrono::duration_cast<std::chrono::nanoseconds>(registryCloseLimit));
    // The close goes on while the process ends: the registry and the group
    // it runs in must outlive it.
    (void)registry_.release();
    (void)new std::shared_ptr<safe::Group>(own);
    // registry_ is null from here on, so devices() must not be used after this result.
    co_return false;
  }
  // The latch closes shortly before the task returns; this lets the task end before its group is
  // destroyed.
  co_await own->Wait();
  co_return true;
}

}  // namespace vrx::node
