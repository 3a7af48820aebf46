// vrx-service: the service host. Started by the service manager (with an
// inherited control socket) it runs the service "vrx", whose work is the
// engine supervisor; from a root shell it takes one command: install or
// uninstall the service, start or stop it, or run the supervisor in the
// console. Under systemd, deploy/vrx-service.service starts "run".
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/cmdline/options.h"
#include "engine/internal/config/lock.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/logx/file.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/service/import.h"
#include "engine/internal/service/location.h"
#include "engine/internal/service/registration.h"
#include "engine/internal/startup/notify.h"
#include "engine/internal/startup/startup.h"
#include "engine/internal/supervisor/supervisor.h"

namespace vrx::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exit statuses for the command line. dispatch returns 0, 1 or 2 itself and takes 4 to 6 from a
// stepError; 3 comes from the fatal handler, which ends the process on the spot.
constexpr int exitOK = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitCrash = 3;
constexpr int exitRegister = 4;
constexpr int exitImport = 5;
constexpr int exitService = 6;

const Error errUsage = errs::New("usage");
const Error errHelp = cmdline::ErrHelp;
const Error errEnded = errs::New("vrx-service: the supervisor ended without being asked to stop");

constexpr auto logFlush = 1s;
constexpr const char* engineName = "vrx-engine";
constexpr const char* defaultDataDir = "/var/lib/vrx";

const char* usageText =
    "usage, in an elevated console:\n"
    "  vrx-service install [--start] [--import <dir>]\n"
    "  vrx-service uninstall [--purge]\n"
    "  vrx-service start\n"
    "  vrx-service stop\n"
    "  vrx-service run [--data <dir>]\n"
    "Started by the service manager, it takes no command.\n";

// A failure with the exit status it gives.
struct stepError {
  int code;
  Error err;
  std::string Message() const { return err.Message(); }
  Error Unwrap() const { return err; }
};

// One parsed command line. Each option belongs to a single command: purge to uninstall, data to
// run, start and importFrom to install; parse refuses it elsewhere because the option is not
// registered there.
struct command {
  std::string name;
  bool purge = false;
  // Empty means that run falls back to defaultData().
  std::string data;
  bool start = false;
  // Empty means no import, which is why parse rejects an empty value instead of storing it.
  std::string importFrom;
};

// The service's data directory: systemd's state directory when it gives
// one, else /var/lib/vrx.
std::string defaultData() {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state && *state) {
    std::string s(state);
    // With "/var/lib/a:/var/lib/b" this gives "/var/lib/a". Without a colon find returns npos, and
    // substr then keeps the whole string.
    return s.substr(0, s.find(':'));  // the first of several
  }
  return defaultDataDir;
}

// The words a boolean option of the host takes after "=".
Error setBool(std::string_view v, bool& to) {
  if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True") {
    to = true;
  } else if (v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False") {
    to = false;
  } else {
    return errs::New("parse error");
  }
  return {};
}

// Turns the words after the program name into a command. Help comes back as errHelp itself, every
// other failure wrapped around errUsage. For example, "install --start --import /old" gives start
// = true and importFrom = "/old", while "stop now" fails because stop takes no argument.
Result<command> parse(const std::vector<std::string>& args) {
  if (args.empty()) return errs::Errorf("%w: a command is required", errUsage);
  command c{.name = args[0]};
  if (c.name == "-h" || c.name == "help" || c.name == "-help" || c.name == "--help") return errHelp;
  cmdline::OptionSet fs(c.name);
  // The setters hold references into c, so c has to outlive the Parse call below; the values are
  // in place once that returns.
  auto boolOption = [&fs](const std::string& name, bool& to) {
    fs.Value(name, "", [&to](std::string_view v) { return setBool(v, to); }, true);
  };
  if (c.name == "run") {
    fs.Value("data", "", [&c](std::string_view v) -> Error {
      c.data = v;
      return {};
    }, false, "dir");
  } else if (c.name == "install") {
    boolOption("start", c.start);
    fs.Value("import", "", [&c](std::string_view v) -> Error {
      if (v.empty()) return errs::New("an empty directory");
      c.importFrom = v;
      return {};
    }, false, "dir");
  } else if (c.name == "uninstall") {
    boolOption("purge", c.purge);
  } else if (c.name != "start" && c.name != "stop") {
    return errs::Errorf("%w: unknown command %q", errUsage, c.name);
  }
  auto pos = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!pos) {
    // Help asked for after a command, and reported by the option parser, is passed on unwrapped so
    // that it does not read as a usage failure.
    if (pos.error() == errHelp) return errHelp;
    return errs::Errorf("%w: %s: %w", errUsage, c.name, pos.error());
  }
  if (!pos->empty()) return errs::Errorf("%w: %s takes no argument %q", errUsage, c.name, pos->front());
  return c;
}

Result<std::string> executable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or the working directory says. The
  // engine path and the registered service path are both built from it.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errs::Errorf("vrx-service: own executable: %w", errs::FromCode(ec));
  return p.string();
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The crash handlers, logging to log; flush, when given, runs before a fatal exit.
void installHandlers(std::shared_ptr<logx::Logger> log, std::function<void()> flush) {
  safe::SetPanicHandler([log](std::string_view task, std::string_view value, std::string_view stack) {
    log->Error("goroutine panicked", "goroutine", task, "panic", value, "stack", stack);
  });
  safe::SetFatalHandler([log, flush](std::string_view task, std::string_view value) {
    log->Error("goroutine keeps panicking, exiting", "goroutine", task, "panic", value);
    // The flush has to come before _exit, which runs no destructors and would drop records still
    // queued in the log.
    if (flush) flush();
    std::fprintf(stderr, "vrx-service: goroutine %.*s keeps panicking: %.*s\n", int(task.size()), task.data(),
                 int(value.size()), value.data());
    std::fflush(nullptr);
    _exit(exitCrash);
  });
}

// One run of the supervisor with its log.
struct instance {
  std::shared_ptr<logx::Logger> log;
  // Set only when the log file could be opened, and then the same object as log. Null marks both
  // the stderr fallback and an instance already closed.
  std::shared_ptr<logx::FileLogger> logs;
  rt::CancelFunc cancel;
  safe::Group writer{"log writer"};
  std::unique_ptr<supervisor::Supervisor> sup;

  ~instance() {
    // Closing comes first; the handlers are then replaced because the fatal one installed by open
    // holds a raw pointer to this instance.
    close();
    // Nothing process-wide may point at this run any longer.
    auto fallback = std::make_shared<logx::StderrLogger>();
    logx::SetDefault(fallback);
    installHandlers(fallback, nullptr);
  }
  // For the fatal handler: waits at most logFlush and leaves the writer unjoined, as the process
  // exits right after.
  void flush() {
    if (logs) logs->Shutdown(std::chrono::steady_clock::now() + logFlush);
  }
  void close() {
    // Makes a second call harmless, which happens whenever a caller closes and the destructor
    // follows. It also covers the stderr fallback, where cancel was never set.
    if (!logs) return;
    cancel();
    if (auto err = logs->Shutdown(std::chrono::steady_clock::now() + logFlush)) {
      std::fprintf(stderr, "vrx-service: log not flushed: %s\n", err.Message().c_str());
    }
    // Blocks until the writer task has returned, so the loops must still be running here; callers
    // stop them only afterwards.
    writer.WaitBlocking();
    logs.reset();
  }
};

// Builds a run but does not start the supervisor; the caller spawns sup->Run. An unusable data
// directory or unknown executable path is an error, whereas a log file that cannot be opened only
// moves logging to stderr.
Result<std::unique_ptr<instance>> open(const std::string& data, bool console, rt::Loops& loops) {
  // Runs before the log is opened because the log lives under data. What it moved aside is kept in
  // moved and reported once there is a log.
  auto moved = secureData(data);
  if (!moved) return errs::Errorf("%w: %w", errDataDir, moved.error());
  auto exe = executable();
  if (!exe) return exe.error();
  auto in = std::make_unique<instance>();
  logx::Options lo{.Dir = data + "/logs", .Name = "supervisor"};
  if (console) lo.Console = [](std::string_view rec) { std::fwrite(rec.data(), 1, rec.size(), stderr); };
  auto fl = logx::FileLogger::New(lo);
  if (!fl) {
    in->log = std::make_shared<logx::StderrLogger>();
    installHandlers(in->log, nullptr);
    in->log->Error("log file unavailable; logging to stderr", "err", fl.error());
  } else {
    in->logs = *fl;
    in->log = in->logs;
    // The writer has a context of its own, apart from the supervisor's, so that cancelling the
    // supervisor leaves the log working for its last records. close() cancels this one.
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    in->cancel = cancel;
    // The task holds its own reference to the logger and does not depend on the instance's member.
    auto logs = in->logs;
    in->writer.Go("log writer", loops.Next(), [logs, ctx = ctx]() { return logs->Run(ctx); });
    instance* raw = in.get();
    installHandlers(in->log, [raw] { raw->flush(); });
  }
  logx::SetDefault(in->log);
  if (!moved->empty()) in->log->Warn("data directory: foreign entries moved aside", "dir", data, "moved", joinNames(*moved));
  std::string engine = folderOf(*exe) + "/" + engineName;
  in->log->Info("supervisor starting", "data", data, "engine", engine);
  logLocation(*in->log, checkLocation(folderOf(*exe)));
  in->sup = std::make_unique<supervisor::Supervisor>(
      supervisor::Options{.Engine = engine, .Data = data, .Log = in->log.get()});
  return in;
}

// Blocks the calling thread until the supervisor ends, while the loops do the work. The end counts
// as a success only if a signal had cancelled ctx; otherwise errEnded is returned, which dispatch
// turns into exit status 1.
Error runConsole(const std::string& data) {
  rt::Loops loops(2);
  auto in = open(data, true, loops);
  if (!in) return in.error();
  auto ex = loops.Next();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Under systemd the states go to it: running once the supervisor runs,
  // stopping once asked to stop.
  startup::notifier notify(*(*in)->log);
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // Waits for one signal, so a second SIGINT or SIGTERM has no further effect. When the wait is
  // cancelled at the end, ec is set and the handler leaves without touching notify.
  signals.async_wait([cancel = cancel, &notify](const boost::system::error_code& ec, int) {
    if (ec) return;
    // Sent before the cancel, so the stopping state is announced before the supervisor begins to
    // wind down.
    notify.send("STOPPING=1");
    cancel();
  });
  auto done = asio::co_spawn(ex, (*in)->sup->Run(ctx), asio::use_future);
  notify.send("READY=1");
  done.wait();
  Error out;
  if (ctx.IsDone()) {
    (*in)->log->Info("supervisor stopped");
  } else {
    (*in)->log->Error("the supervisor ended without being asked to stop");
    out = errEnded;
  }
  auto cancelWait = [&signals] { signals.cancel(); };
  // A signal set must not be used from two threads at once, so the cancel is posted to the
  // executor that runs its handler instead of being called here.
  asio::post(ex, cancelWait);
  (*in)->close();
  // Comes after close(), which waits for a log writer running on these loops.
  loops.Stop();
  return out;
}

Error execute(const command& c) {
  if (c.name == "run") {
    std::string data = c.data.empty() ? defaultData() : c.data;
    std::error_code ec;
    // Makes a relative --data independent of the working directory: "../vrx" given in /srv/a
    // becomes /srv/vrx. The normalizing works on the text alone, so the directory need not exist
    // yet.
    auto abs = std::filesystem::absolute(data, ec);
    if (ec) return errs::Errorf("data directory %s: %w", data, errs::FromCode(ec));
    return runConsole(abs.lexically_normal().string());
  }
  if (c.name == "start" || c.name == "stop") {
    auto op = [&c](manager& m) {
      return c.name == "start" ? startAndWait(m, serviceName, stateWait) : stopAndWait(m, serviceName, stateWait);
    };
    return withService(serviceName, op);
  }
  if (c.name == "uninstall") {
    auto [installed, err] = uninstallService(serviceName, stateWait);
    // Returns before the purge, so a failed uninstall leaves the data in place.
    if (err) return err;
    // Not an error: the exit status stays 0, and a requested purge still goes ahead.
    if (!installed) std::printf("service %s is not installed\n", serviceName);
    if (c.purge) {
      // The purge covers the default directory, not one that was given to run with --data.
      std::string data = defaultData();
      if (auto perr = purge(data)) return errs::Errorf("purge %s: %w", data, perr);
    }
    return {};
  }
  // install
  auto exe = executable();
  if (!exe) return exe.error();
  // The import precedes the registration, so when it fails nothing has been registered by this
  // call.
  if (!c.importFrom.empty()) {
    std::error_code ec;
    auto from = std::filesystem::absolute(c.importFrom, ec);
    if (ec) return errs::Make(stepError{exitImport, errs::Errorf("import from %s: %w", c.importFrom, errs::FromCode(ec))});
    std::string source = from.lexically_normal().string(), target = defaultData();
    auto [r, err] = importData(source, target);
    // Checked before err, so that entries moved aside are reported even when the import then
    // failed.
    if (!r.moved.empty()) {
      std::fprintf(stderr, "vrx-service: data directory: foreign entries moved aside: %s\n", joinNames(r.moved).c_str());
    }
    if (err) return errs::Make(stepError{exitImport, err});
    print(r, source, target, stdout);
  }
  if (auto err = installService(serviceName, displayName, *exe)) return errs::Make(stepError{exitRegister, err});
  std::printf("service %s installed: %s\n", serviceName, exe->c_str());
  // Pushes the buffered line out before the location warning goes to stderr, keeping the two in
  // order when both reach the same terminal.
  std::fflush(stdout);
  warn(stderr, checkLocation(folderOf(*exe)));
  if (c.start) {
    // Stops before starting, so that a service already running from an earlier install is replaced
    // by a fresh process. If the stop fails, no start is tried.
    auto restart = [](manager& m) -> Error {
      if (auto err = stopAndWait(m, serviceName, stateWait)) return err;
      return startAndWait(m, serviceName, stateWait);
    };
    if (auto err = withService(serviceName, restart)) return errs::Make(stepError{exitService, err});
    std::printf("service %s running\n", serviceName);
  }
  return {};
}

// The service's side of the manager: status reports out, controls in.
class serviceLink {
 public:
  explicit serviceLink(int fd) : fd_(fd) {}
  // Sends one status line. MSG_NOSIGNAL turns a departed manager into a failed send instead of a
  // SIGPIPE that would kill the process; the result is ignored because next() notices the closed
  // socket.
  void report(const serviceStatus& s) {
    std::string line = statusLine(s);
    (void)!::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  // The next control within limit; none at the limit; a code of -1 when the
  // manager went away.
  std::optional<controlRequest> next(std::chrono::milliseconds limit) {
    for (;;) {
      // Complete lines already buffered are served first, so several controls arriving in one recv
      // are handed out one per call, even after the socket has closed. A line that does not parse
      // is skipped.
      if (auto nl = in_.find('\n'); nl != std::string::npos) {
        auto c = parseControl(std::string_view(in_).substr(0, nl));
        in_.erase(0, nl + 1);
        if (c) return *c;
        continue;
      }
      if (closed_) return controlRequest{.code = -1};
      pollfd p{fd_, POLLIN, 0};
      // A failed or interrupted poll counts as a timeout. The limit applies to each poll, so a
      // partial line starts the wait afresh.
      if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
      } else if (in_.size() < 65536) {
        in_.append(buf, size_t(n));
      }
    }
  }

 private:
  int fd_;
  std::string in_;
  bool closed_ = false;
};

constexpr auto startHint = 30s;
constexpr auto pendingHint = 3s;
constexpr auto pendingEvery = 1s;
constexpr auto stopLimit = 10s;
// Announced with the running state. The loop in executeService handles each of these; interrogate
// is answered there too, though it is not part of the mask.
constexpr uint32_t accepts = acceptStop | acceptShutdown | acceptPowerEvent | acceptPreshutdown;
constexpr uint32_t codeStart = 1;
constexpr uint32_t codeEnded = 2;
constexpr uint32_t pbtResumeAutomatic = 18;
constexpr uint32_t pbtResumeSuspend = 7;

// Doubles as the test for a stop request: null means the control does not ask the service to stop.
const char* stopControlName(int code) {
  switch (code) {
    case controlStop: return "stop";
    case controlShutdown: return "shutdown";
    case controlPreshutdown: return "preshutdown";
    default: return nullptr;
  }
}

// The service's life, from start pending to its exit code (the service's
// own when specific).
std::pair<uint32_t, bool> executeService(serviceLink& link) {
  // Reported before open(), whose work on the data directory and log falls under this hint of
  // 30000 ms.
  link.report({.state = serviceState::startPending, .waitHint = uint32_t(std::chrono::milliseconds(startHint).count())});
  rt::Loops loops(2);
  auto in = open(defaultData(), false, loops);
  if (!in) {
    std::fprintf(stderr, "vrx-service: %s\n", in.error().Message().c_str());
    // No log exists at this point, hence stderr. The true marks code 1 as the service's own, and
    // runService reports it in the specific field.
    return {codeStart, true};
  }
  auto ex = loops.Next();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto done = asio::co_spawn(ex, (*in)->sup->Run(ctx), asio::use_future);
  link.report({.state = serviceState::running, .accepts = accepts});

  uint32_t checkpoint = 0;
  auto stopPending = [&] {
    // The checkpoint grows with each report, starting at 1, to show progress. Reports come about
    // every second against a hint of 3 seconds, so a late one does not exceed it.
    link.report({.state = serviceState::stopPending,
                 .checkpoint = ++checkpoint,
                 .waitHint = uint32_t(std::chrono::milliseconds(pendingHint).count())});
  };
  // Both stay empty until the first stop request. limit also serves as the mark that a stop is
  // under way, so a repeated request is answered but does not extend the 10 seconds.
  std::optional<std::chrono::steady_clock::time_point> tick, limit;
  std::pair<uint32_t, bool> out{0, false};
  for (;;) {
    // Bounds how long a finished supervisor or a due report goes unnoticed while no control
    // arrives.
    auto wait = 50ms;
    auto c = link.next(wait);
    if (c) {
      // A vanished manager is treated as a shutdown, but gets no immediate stop-pending reply.
      const char* stop = c->code == -1 ? "shutdown" : stopControlName(c->code);
      if (stop) {
        if (!limit) {
          (*in)->log->Info("service stop requested", "control", stop);
          cancel();
          tick = std::chrono::steady_clock::now() + pendingEvery;
          limit = std::chrono::steady_clock::now() + stopLimit;
        }
        if (c->code != -1) stopPending();
      } else if (c->code == controlInterrogate) {
        link.report(c->status);
      } else if (c->code == controlPowerEvent &&
                 (c->eventType == pbtResumeAutomatic || c->eventType == pbtResumeSuspend)) {
        (*in)->sup->Resume();
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (tick && now >= *tick) {
      stopPending();
      *tick += pendingEvery;
    }
    if (limit && now >= *limit) {
      (*in)->log->Error("the supervisor did not stop in time; the service stops without it", "limit",
                        std::chrono::duration_cast<std::chrono::nanoseconds>(stopLimit));
      // The supervisor still runs on the loops: the process ends under it,
      // and its engine with the process.
      (*in)->close();
      link.report({.state = serviceState::stopped});
      std::fflush(nullptr);
      // Leaves without running destructors or stopping the loops, on which the supervisor is still
      // active.
      _exit(exitOK);
    }
    // A zero wait only polls the future. Whether ctx was cancelled tells a requested stop from the
    // supervisor ending by itself, which yields the service's own code 2.
    if (done.wait_for(0s) == std::future_status::ready) {
      if (ctx.IsDone()) {
        (*in)->log->Info("service stopped");
      } else {
        (*in)->log->Error("the supervisor ended without being asked to stop; the service manager restarts the service");
        out = {codeEnded, true};
      }
      break;
    }
  }
  // Needed when the supervisor ended by itself, as ctx is then not yet cancelled.
  cancel();
  (*in)->close();
  loops.Stop();
  return out;
}

// Never returns to dispatch. The stopped state goes out after the log is closed and the loops are
// stopped; the process status is 0 either way, the outcome travelling in the report.
int runService(int fd) {
  serviceLink link(fd);
  auto [code, specific] = executeService(link);
  serviceStatus stopped{.state = serviceState::stopped};
  if (specific) {
    stopped.exitCode = serviceSpecificError;
    stopped.specific = code;
  } else {
    stopped.exitCode = code;
  }
  link.report(stopped);
  std::fflush(nullptr);
  // A supervisor that did not stop in time is left to the process's end,
  // which takes its engine along.
  _exit(exitOK);
}

int dispatch(const std::vector<std::string>& args) {
  auto ctl = serviceControlFd();
  if (!ctl) {
    std::fprintf(stderr, "vrx-service: %s\n", ctl.error().Message().c_str());
    return exitFailed;
  }
  // An inherited control socket decides the mode, and the arguments are then ignored. The outer
  // dereference opens the Result, the inner one the optional descriptor.
  if (*ctl) return runService(**ctl);
  auto c = parse(args);
  if (!c) {
    if (errs::Is(c.error(), errHelp)) {
      std::fputs(usageText, stdout);
      return exitOK;
    }
    std::fprintf(stderr, "vrx-service: %s\n%s", c.error().Message().c_str(), usageText);
    return exitUsage;
  }
  Error err = execute(*c);
  if (!err) return exitOK;
  std::fprintf(stderr, "vrx-service: %s\n", err.Message().c_str());
  if (auto* step = errs::As<stepError>(err)) return step->code;
  return exitFailed;
}

}  // namespace
}  // namespace vrx::service

int main(int argc, char** argv) {
  using namespace vrx;
  auto log = std::make_shared<logx::StderrLogger>();
  // Crashes are reported on stderr from the outset; open() later redirects them to the run's log.
  service::installHandlers(log, nullptr);
  startup::Prepare();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = service::dispatch(args);
  std::fflush(nullptr);
  return status;
}
