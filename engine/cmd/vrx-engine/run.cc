/*
 * Runs the engine as a process, from its options to its exit status. run prepares the data
 * directory, lock and log, and serve then wires the engine to its companions and blocks in
 * supervise until a stop or the engine's end. The way out is bounded: exitAt arms a forced exit,
 * shutdown waits for the tasks and then the log, and disarming lets run return. The tasks share
 * one stop context and one group, while the log writer has its own of each. What tasks use is
 * largely allocated with new and never freed, since a task may outlast the wait for it.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/cmd/vrx-engine/program.h"
#include "engine/internal/cmdline/options.h"
#include "engine/internal/control/server.h"
#include "engine/internal/datadir/datadir.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/parts.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/crash.h"
#include "engine/internal/methods/handler.h"
#include "engine/internal/netmon/identity.h"
#include "engine/internal/netmon/monitor.h"
#include "engine/internal/procinfo/procinfo.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/crash.h"
#include "engine/internal/supervision/status.h"
#include "engine/internal/watchdog/watchdog.h"

namespace vrx::enginecmd {

const char* const usageText =
    "usage:\n"
    "  vrx-engine run [--data <dir>] [--supervised] [--safe | --safe=defaults] [--safe-reason <text>] [--pipe "
    "<name>] [--debug]\n"
    "  vrx-engine add-node [--data <dir>] [--id <id>]    (reads the vrx:// link from stdin)\n"
    "  vrx-engine nodes [--data <dir>]\n";

std::chrono::milliseconds lockWait = engine::lockWait;
std::function<Result<std::vector<std::string>>(const std::string&)> secureData = datadir::Secure;

namespace {

void writeErrLine(std::string_view line) {
  // The line end is added first so that text and line end go out in one call, straight to
  // descriptor 2 and past the stream buffers.
  std::string out = std::string(line) + "\n";
  safe::detail::writeAll(2, out);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  // The separator goes before each entry but the first: a and b joined with ", " give "a, b", and
  // an empty list gives an empty string.
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Standard error at a level that may change while it runs: the log when
// the log file cannot be had.
class levelStderr final : public logx::Logger {
 public:
  explicit levelStderr(std::shared_ptr<logx::LevelVar> level) : level_(std::move(level)) {}
  bool Enabled(logx::Level l) const override { return l >= level_->Get(); }
  void Log(logx::Level l, std::string_view msg, std::span<const logx::Attr> attrs) override { out_.Log(l, msg, attrs); }

 private:
  std::shared_ptr<logx::LevelVar> level_;
  // Opened at Debug so that it adds no stricter limit of its own: level_ decides through Enabled,
  // and a change to it counts from the next message.
  logx::StderrLogger out_{logx::Level::Debug};
};

// The names marked as moved aside, as the engine reports them in status.
std::string foreignEntries(const std::string& dir, logx::Logger& log) {
  auto names = datadir::Foreign(dir);
  // A failed listing goes into the returned text as well as the log, so that status does not look
  // as if there were no foreign entries.
  if (!names) {
    log.Warn("data directory: foreign entries not listed", "dir", dir, "err", names.error());
    return "foreign entries not listed: " + names.error().Message();
  }
  if (names->empty()) return "";
  return "foreign entries moved aside: " + join(*names, ", ");
}

// A standalone run's crash output goes to a file of its own in the data
// directory as well as to standard error.
void crashOutput(const std::string& dir, rt::WallTime start, logx::Logger& log) {
  // Old files are pruned before this run's file is created, so the new one is not among the
  // candidates. A failure here is only logged, and the crash file is still tried.
  if (auto e = logx::Prune(dir, logx::PruneKeep, logx::PruneMaxBytes))
    log.Warn("crash files and dumps not pruned", "err", e);
  auto fd = logx::CrashFile(dir, start);
  if (!fd) {
    log.Warn("crash output stays on stderr", "err", fd.error());
    return;
  }
  if (auto e = safe::SetCrashFile(*fd)) log.Warn("crash output stays on stderr", "err", e);
  ::close(*fd);
}

// Text that is no level leaves the level as it was. serve calls this only without --debug, when
// run has set it to info, which is why the warning can name info.
void startLevel(logx::LevelVar& level, const std::string& text, logx::Logger& log) {
  if (auto l = parseLevel(text)) {
    level.Set(*l);
    return;
  }
  log.Warn("log.level is not a level; logging stays at info", "level", text);
}

// The stop of a run: Ctrl+C, SIGTERM or the program itself. Every thread
// inherits a mask that leaves SIGINT and SIGTERM to one waiting thread;
// once the run stops, that thread lets them end the process as usual.
class stopper {
 public:
  // The calling thread must already block signals(), as run arranges: the new thread inherits that
  // mask, and sigwait needs its signals blocked to receive them reliably.
  explicit stopper(rt::CancelFunc cancel) : cancel_(std::move(cancel)) {
    sigset_t set = signals();
    waiter_ = std::thread([this, set] {
      int sig = 0;
      while (sigwait(&set, &sig) == 0) {
        // SIGUSR1 counts only once stop has set stopped_; one sent from elsewhere is swallowed and
        // the wait goes on.
        if (sig == SIGINT || sig == SIGTERM || stopped_.load()) break;
      }
      // When stop woke this thread, the context has been cancelled already, so cancel_ must bear
      // being called twice.
      cancel_();
      stopped_ = true;
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      // With the default actions back and the two signals unblocked in this thread, another Ctrl+C
      // or SIGTERM ends the process at once, even while the shutdown is still waiting for tasks.
      sigset_t back;
      sigemptyset(&back);
      sigaddset(&back, SIGINT);
      sigaddset(&back, SIGTERM);
      pthread_sigmask(SIG_UNBLOCK, &back, nullptr);
      // The thread must not return: it is the one that leaves these signals unblocked, and stop
      // may still use its handle.
      for (;;) ::pause();
    });
    // Read before detach, after which the std::thread no longer refers to the thread.
    handle_ = waiter_.native_handle();
    waiter_.detach();
  }
  void stop() {
    cancel_();
    // The exchange lets just one caller send the signal, and none does if the waiter has already
    // marked the stop. Should the signal arrive after the waiter has left its loop, it stays
    // pending harmlessly, because SIGUSR1 is not unblocked there.
    if (!stopped_.exchange(true)) ::pthread_kill(handle_, SIGUSR1);
  }
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked along with the others because the default action of SIGUSR1 would end the process
    // instead of waking the waiter.
    sigaddset(&set, SIGUSR1);
    return set;
  }

 private:
  rt::CancelFunc cancel_;
  std::thread waiter_;
  pthread_t handle_{};
  std::atomic<bool> stopped_{false};
};

asio::awaitable<void> runControl(control::Server* srv, rt::Context ctx, std::shared_ptr<logx::Logger> log) {
  auto r = co_await srv->Run(ctx);
  // The failure is logged and goes no further: supervise waits for the stop or the engine, so a
  // lost control server does not end the run.
  if (!r) log->Error("control server stopped", "err", r.error());
}

asio::awaitable<void> runEngine(RunFunc engine, rt::Context stop, std::shared_ptr<rt::Chan<Error>> ran) {
  // Assumes a panic until the engine's run returns: body overwrites this only after its co_await,
  // so an exception on the way leaves errEnginePanicked in place for supervise to recognise.
  Error result = errEnginePanicked;
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await engine(stop);
    result = r ? Error{} : r.error();
  };
  // A crash is reported under the task's name before the result goes out.
  co_await safe::CallAwait("engine", body);
  // The channel supervise creates holds one value, so the result fits even when supervise has
  // returned and nobody receives it.
  ran->TrySend(result);
}

asio::awaitable<void> waitGroup(safe::Group* g, std::shared_ptr<rt::Latch> done) {
  co_await g->Wait();
  // The latch is shared, so closing it is valid even after the waiter has given up at its deadline
  // and dropped its own reference.
  done->Close();
}

asio::awaitable<bool> latchOrDeadline(std::shared_ptr<rt::Latch> latch, rt::Clock* clock, rt::TimePoint deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Tested first so that a closed latch wins over a deadline that has passed as well.
  if (latch->IsClosed()) co_return true;
  auto woke = co_await (latch->Wait() || clock->SleepUntil(deadline));
  // Index 0 is the latch and index 1 the clock, so true means the latch closed in time.
  co_return woke.index() == 0;
}

// Blocks the calling thread (never a loop thread) for a on ex.
template <class T>
T block(asio::any_io_executor ex, asio::awaitable<T> a) {
  // On a loop thread, get could wait for work that only this same thread would run. It also
  // rethrows an exception that escapes from a.
  return asio::co_spawn(ex, std::move(a), asio::use_future).get();
}

// Builds the engine and its companions and runs them until the stop.
int serve(rt::Loops& loops, safe::Group& g, const runFlags& f, const engine::DataLock* lock,
          const std::string& dirProblem, std::shared_ptr<logx::Logger> log, std::shared_ptr<logx::LevelVar> level) {
  auto [stopCtx, cancel] = rt::WithCancel(rt::Background());
  // Everything below lives until the process ends: tasks abandoned at the
  // shutdown deadline may still use it, and the process ends by _exit.
  auto* st = new stopper(cancel);
  std::function<void()> stop = [st] { st->stop(); };
  auto ex = loops.Next();

  watchdog::Config wc;
  wc.Logger = log;
  watchdog::Watchdog* wd = watchdog::New(std::move(wc)).release();
  g.Go("watchdog", ex, [wd, ctx = stopCtx] { return wd->Run(ctx); });

  if (f.supervised) {
    // Reading standard input blocks, so it has a thread of its own rather than a loop's. It is
    // detached because nothing could wake it for a join; it gets stop so that the supervisor's
    // commands can end the run.
    std::thread([stop, log] { supervision::ReadCommands(supervision::FDReader(0), stop, *log); }).detach();
  }

  // The network monitor keeps the process's route view fresh (the engine's
  // own sockets bind and find DNS servers through it) and tells the node
  // connections whether the machine has a usable network.
  auto& view = routes::DefaultView();
  auto* net = new netmon::Monitor(netmon::MonitorOptions{.Log = log.get(), .View = &view});
  // The identifier of the working device key, once there is one: a changed
  // route makes it forget the identities it has cached.
  auto* ids = new std::atomic<netmon::Identifier*>(nullptr);

  engine::partsOptions po;
  po.Loops = &loops;
  po.Online = [net] { return net->Online(); };
  // A network's identity depends on the device key; its identifier serves
  // its neighbour resolutions from the pool for blocking work.
  po.Identity = [gp = &g, vp = &view, lp = &loops, ex, stopCtx, ids](const handshake::KeyPair& key) {
    auto* id = new netmon::Identifier(key.Public, netmon::newSystemSource(*vp),
                                      netmon::IdentifierOptions{.Blocking = lp->Blocking().get_executor()});
    // Published for toParts, which reads it on each network event and passes on null until a
    // device key exists. The pointer is atomic because the two may run on different threads; a
    // later call replaces it without freeing the earlier identifier.
    ids->store(id);
    gp->Go("network identity", ex, [id, ctx = stopCtx] { return id->Run(ctx); });
    return std::function<netmon::ID(const asio::ip::address&)>(
        [id](const asio::ip::address& a) { return id->Identity(a); });
  };
  char host[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and even a cut-off name is
  // terminated. On failure Hostname keeps its default.
  if (::gethostname(host, sizeof host - 1) == 0) po.Hostname = host;
  // The capture comes up with the tunnel when capture.enabled is set. The
  // programs behind its flows are found in this network namespace's
  // tables; without them the capture still runs, and application rules
  // match no program.
  procinfo::Resolver* programs = nullptr;
  procinfo::Options pio;
  pio.Executor = loops.Blocking().get_executor();
  pio.Log = log.get();
  if (auto r = procinfo::Resolver::New(stopCtx, std::move(pio))) programs = r->release();
  else log->Warn("process attribution is unavailable; application rules match no program", "err", r.error());
  if (!engine::markSockets()) log->Info("the engine's sockets carry no mark: setting one needs CAP_NET_ADMIN");
  engine::withCapture(po, programs);

  engine::Options eo;
  eo.Dir = f.data;
  eo.Level = f.level;
  eo.Supervised = f.supervised;
  eo.SafeReason = safeReason(f);
  eo.Log = log;
  eo.LogLevel = level.get();
  eo.Watchdog = wd;
  eo.Lock = lock;
  eo.DataDirProblem = dirProblem;
  eo.Version = version();
  eo.Blocking = &loops.Blocking();
  auto parts = std::make_shared<engine::nodeParts>(std::move(po));
  eo.Components = parts;
  // The node connections follow the system's network events: a moved
  // default route re-dials their carriers, a lost network pauses dialing.
  auto toParts = [parts, ids](const netmon::Event& ev) { parts->NetworkEvent(ev, ids->load()); };
  g.Go("network monitor", ex, [net, toParts, ctx = stopCtx] { return net->Run(ctx, toParts); });
  auto made = engine::Engine::New(std::move(eo));
  if (!made) {
    log->Error("engine not created", "err", made.error());
    // The watchdog and the network monitor are running by now; cancelling their context lets the
    // shutdown in run wait for them with success.
    stop();
    return exitFailed;
  }
  // The heap copy of the shared pointer is never released, so the engine cannot be destroyed under
  // a task that outlasts the shutdown.
  auto* e = new std::shared_ptr<engine::Engine>(*made);
  // The configured level is known only once the engine has loaded its configuration, so earlier
  // messages follow the starting level. --debug outranks the configuration.
  if (!f.debug) startLevel(*level, (*e)->Config().Settings.LogLevel, *log);

  std::function<Error()> retry;
  if (f.supervised) {
    // A supervised run keeps standard output for these status reports, which is why run gives its
    // logger no console in that case.
    auto sw = supervision::StatusWriter::New(
        supervision::FDWriter(1), [wd] { return wd->Healthy(); }, [e] { return (*e)->Serving(); }, log);
    g.Go("status pipe", ex, [sw, ctx = stopCtx] { return sw->Run(ctx); });
    retry = [sw] { return sw->Retry(); };
  }

  // The handler asks the server for its pipe, and the server is built on
  // the handler: the server is filled in before anyone can call.
  auto server = std::make_shared<control::Server*>(nullptr);
  methods::Options mo;
  mo.Version = version();
  mo.Protocol = 1;
  mo.Pipe = [server] { return (*server)->Pipe(); };
  mo.Control = [server] { return (*server)->Published(); };
  mo.Retry = retry;
  mo.Log = log.get();
  mo.Blocking = &loops.Blocking();
  mo.Loops = loops.Size();
  auto* h = new std::shared_ptr<methods::Handler>(methods::New(methods::FromEngine(*e), std::move(mo)));
  control::Options co;
  co.Pipe = f.pipe;
  co.Publish = f.publishes();
  co.Handler = h->get();
  // Captures a shared pointer of its own to the handler, so the hook does not depend on the
  // handler variable in serve.
  co.OnSubscribe = [h = *h](std::string_view topic) { h->OnSubscribe(topic); };
  co.Log = log.get();
  auto* srv = new control::Server(std::move(co));
  *server = srv;

  RunFunc runIt = [e](rt::Context ctx) { return (*e)->Run(ctx); };
  TaskFunc controlIt = [srv, log](rt::Context ctx) { return runControl(srv, ctx, log); };
  TaskFunc eventsIt = [h, srv](rt::Context ctx) { return (*h)->Run(ctx, *srv); };
  int status = block(ex, supervise(stopCtx, g, runIt, controlIt, eventsIt, *log));
  // If the engine ended by itself, the stop context is still open. Without this call the other
  // tasks would not be told to finish, and the shutdown would use up its time waiting for them.
  stop();
  return status;
}

}  // namespace

Result<runFlags> parseRunFlags(const std::vector<std::string>& args, std::ostream& err) {
  runFlags f;
  cmdline::OptionSet fs("run");
  auto data = fs.Text("data", "",
                      "data directory (default: " + std::string(supervisedData) +
                          " supervised, data/ beside the executable standalone)",
                      "dir");
  auto supervised = fs.Flag("supervised", "run as the supervisor's child: status on stdout, commands on stdin");
  // The callback writes to f while Parse runs, so f must outlive that call. A bare --safe arrives
  // as "true" and gives level 1, --safe=defaults gives 2, and --safe=false returns to 0.
  fs.Value(
      "safe", "start at safe-mode level 1 (--safe) or 2 (--safe=defaults)",
      [&f](std::string_view v) -> Error {
        if (v == "true") f.level = 1;
        else if (v == "defaults") f.level = 2;
        else if (v == "false") f.level = 0;
        else return errs::New("want --safe (last-known-good) or --safe=defaults (built-in defaults)");
        return {};
      },
      true);
  auto reason =
      fs.Text("safe-reason", "", "the supervisor's reason for the safe-mode level, reported in status", "text");
  auto pipe = fs.Text("pipe", "", "control pipe name; given, nothing is published", "name");
  auto debug = fs.Flag("debug", "log debug messages");
  auto pos = fs.Parse(args);
  if (!pos) {
    if (pos.error() != cmdline::ErrHelp) err << pos.error().Message() << "\n";
    err << "options of run:\n" << fs.Defaults();
    return pos.error();
  }
  if (!pos->empty()) return errs::New(gofmt::Sprintf("run takes no argument %q", pos->front()));
  f.supervised = *supervised;
  // The default cannot be given to the option itself, because it depends on --supervised, which is
  // known only after parsing. An empty --data also takes the default.
  f.data = data->empty() ? defaultData(f.supervised) : *data;
  f.reason = *reason;
  f.pipe = *pipe;
  f.debug = *debug;
  return f;
}

std::string defaultData(bool supervised) {
  if (supervised) return std::string(supervisedData);
  std::error_code ec;
  // The link names the executable whatever the working directory is: /opt/x/vrx-engine gives
  // /opt/x/data. If it cannot be read, the fallback "data" is relative to the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "data";
  return (exe.parent_path() / "data").string();
}

std::string version() { return buildVersion.empty() ? "dev" : std::string(buildVersion); }

std::string safeReason(const runFlags& f) {
  // The supervisor's own text wins at every level; the built-in sentences only fill in for a
  // missing one, and level 0 without a text gives an empty reason.
  if (!f.reason.empty()) return f.reason;
  if (f.level == 1) return "started on the last-known-good configuration (--safe)";
  if (f.level >= 2) return "started on built-in defaults with the tunnel off (--safe=defaults)";
  return "";
}

// Splits the text at the first sign and adds the offset to the named level. "Warn+2" gives the
// name "warn" and the digits "2", so the result is two above Warn; "info-" has a sign without
// digits and gives none, as does an empty text.
std::optional<logx::Level> parseLevel(std::string_view text) {
  std::string name;
  size_t i = 0;
  for (; i < text.size() && text[i] != '+' && text[i] != '-'; i++)
    name.push_back(char(std::tolower(static_cast<unsigned char>(text[i]))));
  static const std::pair<std::string_view, logx::Level> names[] = {
      {"debug", logx::Level::Debug}, {"info", logx::Level::Info}, {"warn", logx::Level::Warn},
      {"error", logx::Level::Error}};
  auto it = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.first == name; });
  if (it == std::end(names)) return std::nullopt;
  int value = static_cast<int>(it->second);
  if (i < text.size()) {
    auto digits = text.substr(i + 1);
    // Six digits at most keep the number at 999999 or below, so std::stoi cannot throw and the sum
    // cannot overflow an int.
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    int n = std::stoi(std::string(digits));
    value += text[i] == '+' ? n : -n;
  }
  return static_cast<logx::Level>(value);
}

process realProcess(asio::any_io_executor ex) {
  process p;
  p.ex = std::move(ex);
  p.errLine = writeErrLine;
  // Ends by _exit, so no destructors run while abandoned tasks still use their objects; stdio has
  // to be flushed by hand for that reason.
  p.exit = [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
  return p;
}

asio::awaitable<int> supervise(rt::Context stop, safe::Group& g, RunFunc engine, TaskFunc control, TaskFunc events,
                               logx::Logger& log) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  g.Loop(stop, "control server", ex, control);
  g.Loop(stop, "status events", ex, events);
  auto ran = std::make_shared<rt::Chan<Error>>(1);
  g.Go("engine", ex, [engine, stop, ran] { return runEngine(engine, stop, ran); });
  // Whichever comes first decides, and the other wait is cancelled. Only the wait for the result
  // is dropped: the engine itself goes on in g, and the shutdown waits for it there.
  auto woke = co_await (stop.Done() || ran->Receive());
  if (woke.index() == 0) {
    log.Info("stopping");
    co_return exitRequested;
  }
  // A receive that brings no value is taken as an end without error.
  Error err = std::get<1>(woke).value_or(Error{});
  // Has to come before the general error case, which would otherwise turn a panic into exitFailed
  // instead of exitCrash.
  if (err == errEnginePanicked) {
    log.Error("engine stopped by a panic; exiting");
    co_return exitCrash;
  }
  if (!err) co_return exitRequested;
  log.Error("engine stopped", "err", err);
  co_return exitFailed;
}

bool waitUntil(const process& p, safe::Group& g, rt::TimePoint deadline) {
  // A wait that outlasts its deadline is abandoned with the group it waits
  // for, so its own group is never destroyed: it lasts as the process does.
  static safe::Group* const waits = new safe::Group("shutdown wait");
  auto done = std::make_shared<rt::Latch>();
  // The task keeps a reference to g and may still be waiting after this function returns false, so
  // g must not be destroyed afterwards; run allocates its groups on the heap and leaves them
  // there.
  waits->Go("shutdown wait", p.ex, [&g, done] { return waitGroup(&g, done); });
  return block(p.ex, latchOrDeadline(done, p.clock, deadline));
}

std::function<void()> exitAt(const process& p, rt::TimePoint deadline, int status) {
  auto disarmed = std::make_shared<rt::Latch>();
  // The returned function holds this group, so the timer's group lives until the caller drops that
  // function.
  auto own = std::make_shared<safe::Group>("shutdown deadline");
  auto task = [p, deadline, status, disarmed]() -> asio::awaitable<void> {
    bool stopped = co_await latchOrDeadline(disarmed, p.clock, deadline);
    // A disarmed timer ends here without touching the process; only a passed deadline reaches the
    // forced exit.
    if (stopped) co_return;
    p.errLine("vrx-engine: the shutdown deadline passed; exiting");
    p.exit(status);
  };
  own->Go("shutdown deadline", p.ex, task);
  return [own, disarmed] {
    // The latch is closed before the wait. In the other order the wait would last until the
    // deadline and the process would be forced out. Once WaitBlocking returns, the timer task is
    // over and can no longer end the process.
    disarmed->Close();
    own->WaitBlocking();
  };
}

Error logWriter::stop(const process& p, rt::TimePoint deadline) {
  cancel();
  Error err = lg->Shutdown(deadline);
  // The writer's task is given whatever time is left, but its outcome is not returned: the error
  // tells only how the logger's own shutdown went.
  waitUntil(p, *run, deadline);
  return err;
}

void shutdown(const process& p, rt::TimePoint deadline, safe::Group& g, logWriter* lw, logx::Logger& log) {
  // The log's share is held back: with 5s in all and 1s for logFlush, the tasks get at most 4s,
  // and a group that finishes early leaves the log more.
  if (!waitUntil(p, g, deadline - logFlush)) log.Error("shutdown did not finish in time; exiting");
  if (!lw) return;
  // Goes to standard error directly, because the log that failed to flush cannot be relied on to
  // carry the message. lw is null when there is no log file, and then nothing needs flushing.
  if (auto err = lw->stop(p, deadline)) p.errLine("vrx-engine: log not flushed: " + err.Message());
}

void installHandlers(std::shared_ptr<logx::Logger> log) {
  // The handlers hold the logger by shared pointer. main installs them with its stderr logger, and
  // run calls this again once its own log is open, so that later reports go there.
  safe::SetPanicHandler([log](std::string_view task, std::string_view value, std::string_view stack) {
    log->Error("goroutine panicked", "goroutine", task, "panic", value, "stack", stack);
  });
  safe::SetFatalHandler([log](std::string_view task, std::string_view value) {
    log->Error("goroutine keeps panicking, exiting", "goroutine", task, "panic", value);
    // Written to standard error as well, since the process exits right after and a log file's
    // writer may not have reached the record yet.
    writeErrLine(gofmt::Sprintf("vrx-engine: goroutine %s keeps panicking: %s", task, value));
    std::fflush(nullptr);
    ::_exit(exitCrash);
  });
}

int run(const std::vector<std::string>& args) {
  // Taken first, so that the time given to the crash file is the start of the run and not the end
  // of a wait for the lock.
  rt::WallTime start = std::chrono::system_clock::now();
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t set = stopper::signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto f = parseRunFlags(args, std::cerr);
  if (!f) {
    writeErrLine("vrx-engine: " + f.error().Message());
    return exitFailed;
  }
  // Kept until the log is open: the directory is secured before it is locked and before the log
  // goes into it, so the names can be logged only later.
  std::vector<std::string> moved;
  if (f->supervised) {
    auto r = secureData(f->data);
    if (!r) {
      writeErrLine("vrx-engine: data directory not secured: " + r.error().Message());
      return exitFailed;
    }
    moved = std::move(*r);
  }
  auto locked = engine::LockData(f->data, lockWait);
  if (!locked) {
    writeErrLine("vrx-engine: " + locked.error().Message());
    return exitFailed;
  }
  // Held until the process ends, which releases it however it ends.
  auto* lock = new engine::DataLock(std::move(*locked));

  // Shared by the logger and serve, so the level set from the configuration takes effect in the
  // logger already running.
  auto level = std::make_shared<logx::LevelVar>(f->debug ? logx::Level::Debug : logx::Level::Info);
  logx::Options lo;
  lo.Dir = (std::filesystem::path(f->data) / "logs").string();
  lo.Name = "engine";
  lo.Level = level;
  // Standalone, each record also goes to standard error; a supervised run writes its records to
  // the file alone.
  if (!f->supervised) lo.Console = [](std::string_view record) { safe::detail::writeAll(2, record); };
  std::shared_ptr<logx::FileLogger> lg;
  std::shared_ptr<logx::Logger> log;
  // On failure lg stays null, and with it lw, so no writer task is started and the shutdown has
  // none to stop; the run itself goes on.
  if (auto made = logx::FileLogger::New(std::move(lo))) {
    lg = *made;
    log = lg;
  } else {
    log = std::make_shared<levelStderr>(level);
    log->Error("log file unavailable; logging to stderr", "err", made.error());
  }
  logx::SetDefault(log);
  installHandlers(log);
  if (!moved.empty())
    log->Warn("data directory: foreign entries moved aside", "dir", f->data, "moved", join(moved, ", "));
  std::string dirProblem;
  if (f->supervised) dirProblem = foreignEntries(f->data, *log);
  else crashOutput(f->data, start, *log);

  auto* loops = new rt::Loops();
  logWriter* lw = nullptr;
  if (lg) {
    // The writer has its own context and group instead of those of serve, so it keeps writing
    // while the other tasks stop and can record what they say on the way out.
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    lw = new logWriter{lg, cancel, std::make_unique<safe::Group>("log")};
    lw->run->Go("log writer", loops->Blocking().get_executor(), [lg, ctx = ctx] { return lg->Run(ctx); });
  }
  auto* g = new safe::Group("vrx-engine");
  int status = serve(*loops, *g, *f, lock, dirProblem, log, level);

  auto p = realProcess(loops->Next());
  // Counted from the moment serve returns, so the whole shutdown, log included, has
  // shutdownDeadline however long the run lasted.
  rt::TimePoint deadline = p.clock->Now() + shutdownDeadline;
  // Armed before the shutdown begins, so that a wait that hangs still ends the process with the
  // status already decided. It is disarmed only after the log has been stopped.
  auto disarm = exitAt(p, deadline, status);
  shutdown(p, deadline, *g, lw, *log);
  disarm();
  return status;
}

}  // namespace vrx::enginecmd
