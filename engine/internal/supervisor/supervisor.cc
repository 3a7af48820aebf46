/*
 * Keeps an engine process running until the context is done, one run at a time. Run alternates
 * runEngine, which starts a child and sees it to its end, with pause, which waits out the restart
 * delay. During a run, readStatus turns pipe lines into the beats_ and retries_ signals, and watch
 * waits on these, the exit and the deadlines. The result passes through classify into the ladder
 * and the restart delay, which live in Run and so carry over from one engine to the next.
 */
#include "engine/internal/supervisor/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/logx/crash.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/supervisor/status.h"

namespace vrx::supervisor {

using namespace boost::asio::experimental::awaitable_operators;

Supervisor::Supervisor(Options o, const timing& t, rt::Clock& clock)
    : o_(std::move(o)), log_(o_.Log ? *o_.Log : logx::Discard()), t_(t), clock_(clock) {}

asio::awaitable<void> Supervisor::Run(rt::Context ctx) {
  ladder l(t_.cooldowns);
  restartDelay d(t_);
  while (!ctx.IsDone()) {
    // Also catches a cooldown that ended during the pause, when no watch was running.
    if (l.due(clock_.Boot())) attempt(l, "cooldown");
    Duration wait = co_await runEngine(ctx, l, d);
    if (ctx.IsDone() || !co_await pause(ctx, wait, l)) co_return;
  }
}

void Supervisor::attempt(ladder& l, std::string_view on) {
  int from = l.level();
  l.attempt();
  log_.Info("trying the normal configuration again", "from", from, "on", on);
}

namespace supervising {

std::string folderOf(const std::string& path) {
  // "/opt/x/engine" gives "/opt/x", "/engine" gives "/", and a bare "engine" gives the empty
  // string.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Feeds the supervisor's queues and logs the first line it cannot use.
struct statusSink final : statusLines::sink {
  rt::Signal& beats;
  rt::Signal& retries;
  logx::Logger& log;
  // The sink is built anew in readStatus, so each engine run can warn once.
  bool warned = false;
  statusSink(rt::Signal& b, rt::Signal& r, logx::Logger& l) : beats(b), retries(r), log(l) {}
  void beat() override { beats.Notify(); }
  void retry() override { retries.Notify(); }
  void ignored(size_t bytes) override {
    if (warned) return;
    warned = true;
    log.Warn("status line from the engine ignored; later ones are ignored silently", "bytes", bytes);
  }
};

}  // namespace supervising

using supervising::folderOf;
using supervising::statusSink;

void Supervisor::startReader(safe::Group& g, asio::any_io_executor ex, child* c, rt::Latch* read) {
  g.Go("engine status pipe", ex, [this, c, read] { return readStatus(c, read); });
}

asio::awaitable<void> Supervisor::readStatus(child* c, rt::Latch* read) {
  statusSink sink(beats_, retries_, log_);
  statusLines lines(sink);
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await c->status().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Fed before ec is tested, so bytes that came with an error are not lost; with n = 0 feed does
    // nothing.
    lines.feed(std::string_view(buf, n));
    if (ec) break;
  }
  // Lets runEngine go on before drainWait is over.
  read->Close();
}

asio::awaitable<Duration> Supervisor::runEngine(rt::Context ctx, ladder& l, restartDelay& d) {
  auto ex = co_await asio::this_coro::executor;
  const int level = l.level();
  const std::string reason = l.reason();
  if (auto err = logx::Prune(o_.Data, logx::PruneKeep, logx::PruneMaxBytes)) {
    log_.Warn("crash files and dumps not pruned", "err", err);
  }
  // Taken before the start and on the same clock as w.at, so the uptime includes the time the
  // start took.
  const Duration started = clock_.Boot();
  std::string crashPath;
  int crashFd = -1;
  // Read once, so that the file opened and the name in crashPath come from the same time.
  const rt::WallTime wall = clock_.Wall();
  auto crash = logx::CrashFile(o_.Data, wall);
  if (crash) {
    crashFd = *crash;
    crashPath = o_.Data + "/crash/" + logx::CrashFileName(wall);
  } else {
    // The child gets the null device instead.
    log_.Warn("crash file not opened; the engine's crash output is lost", "err", crash.error());
  }
  startSpec spec{.program = o_.Engine,
                 .args = engineArgs(o_.Data, level, reason),
                 .dir = folderOf(o_.Engine),
                 .stderrFd = crashFd,
                 .dataLimit = dataLimit};
  auto made = co_await child::start(ex, std::move(spec));
  // Closed here whether or not the start worked; from now on only crashPath refers to the file.
  if (crashFd >= 0) close(crashFd);
  if (!made) {
    log_.Error("engine not started; retrying", "engine", o_.Engine, "err", made.error(), "retry", t_.binaryRetry);
    removeIfEmpty(crashPath);
    // A failed start leaves the ladder and the restart delay untouched: it says nothing about the
    // configuration.
    co_return t_.binaryRetry;
  }
  std::unique_ptr<child> c = std::move(*made);
  if (level > 0) {
    log_.Info("engine started", "pid", c->pid(), "level", level, "reason", reason, "crash", crashPath);
  } else {
    log_.Info("engine started", "pid", c->pid(), "level", level, "crash", crashPath);
  }
  // The signals outlive a run. A beat or resume from before this engine is dropped before the new
  // reader can add its own.
  beats_.TryTake();
  resumes_.TryTake();

  safe::Group readers("engine status pipe");
  rt::Latch read;
  startReader(readers, ex, c.get(), &read);

  watched w = co_await watch(ctx, *c, l);
  // Whatever is left of the job ends; the reader gets a moment for the last
  // lines, then the pipes close under it.
  c->kill();
  co_await (read.Wait() || clock_.Sleep(t_.drainWait));
  co_await c->release();
  // readStatus holds pointers to the child and to read, both owned by this frame, so it must have
  // ended before they go.
  co_await readers.Wait();

  const Duration uptime = w.at - started;
  auto [code, known] = c->exitCode();
  const exitClass cls = classify(code, known, w.stopped, w.hung);
  const logx::Level lv = cls == exitClass::requested ? logx::Level::Info
                         : cls == exitClass::killed  ? logx::Level::Warn
                                                     : logx::Level::Error;
  const std::string codeStr = known ? codeText(code) : "unknown";
  if (w.exited) {
    log_.Emit(lv, "engine exited", "pid", c->pid(), "level", level, "code", codeStr, "uptime", uptime, "class",
              ClassText(cls));
  } else {
    log_.Emit(lv, "engine exited", "pid", c->pid(), "level", level, "code", codeStr, "uptime", uptime, "class",
              ClassText(cls), "abandoned", "true");
  }
  removeIfEmpty(crashPath);
  d.ran(uptime);
  // Tested before the class, because a run stopped for a try is classified as requested too. It
  // returns no delay, and the try's exit is not counted against the ladder.
  if (!w.attempt.empty()) {
    attempt(l, w.attempt);
    co_return Duration(0);
  }
  if (cls == exitClass::requested) co_return Duration(0);
  // Must come before l.exit. It clears from_, so the exit of a try that ran long enough becomes
  // the first entry of a new row instead of a failed try.
  if (uptime >= t_.stable && l.stable()) log_.Info("the normal configuration ran stable; safe-mode ladder reset");
  const int from = l.level();
  if (l.exit(clock_.Boot(), describe(cls, code, known, w.hung, uptime))) {
    log_.Warn("safe-mode level changed", "from", from, "to", l.level(), "reason", l.reason());
  }
  // d.ran above has already seen this uptime, so after a stable run this is firstDelay.
  co_return d.next();
}

asio::awaitable<Supervisor::watched> Supervisor::watch(rt::Context ctx, child& c, ladder& l) {
  rt::TimePoint last = clock_.Now();
  std::string attempt;
  bool hung = false;
  for (;;) {
    // The exit is tested first, so an engine already gone is not taken for a hung one.
    if (c.exited().IsClosed() || ctx.IsDone()) break;
    // Both are taken: a resume and a beat pending together count once.
    const bool beat = beats_.TryTake();
    const bool resumed = resumes_.TryTake();
    // A resume counts like a beat: the engine gets a full heartbeat interval after it.
    if (beat || resumed) last = clock_.Now();
    if (retries_.TryTake()) {
      if (l.retry()) {
        attempt = "retry";
        break;
      }
      log_.Info("retry ignored: the engine runs the normal configuration");
    }
    // Woken at points in time, so that a clock moving before the sleep
    // begins cannot make the deadline later.
    const rt::TimePoint now = clock_.Now();
    rt::TimePoint wake = last + t_.heartbeat;
    // With a 30 s limit and the last beat at 100 s, the engine is hung from 130 s on.
    if (wake <= now) {
      hung = true;
      break;
    }
    if (l.level() > 0) {
      // tryAt is a boot time and wake a point on the Now clock, so the time left is carried over,
      // not the point: tryAt 900 s at boot time 880 s gives now + 20 s.
      Duration due = l.tryAt() - clock_.Boot();
      if (due <= Duration(0)) {
        attempt = "cooldown";
        break;
      }
      wake = std::min(wake, now + due);
    }
    // It does not matter which wait ended; the top of the loop tests every condition again.
    co_await (c.exited().Wait() || beats_.Ready() || resumes_.Ready() || retries_.Ready() ||
              clock_.SleepUntil(wake) || ctx.Done());
  }
  // Locals, not temporaries, cross each co_await: GCC 12 mishandles
  // temporaries with strings in coroutine frames.
  watched w;
  if (c.exited().IsClosed()) {
    // Kept for the restart delay, where it is honoured.
    if (attempt == "retry") retries_.Notify();
    w.exited = true;
    w.at = clock_.Boot();
    co_return w;
  }
  // Either a try is wanted or the context is done; in the second case attempt is empty, and
  // runEngine returns through the requested class.
  if (!hung) {
    w.attempt = attempt;
    watched ended = co_await stop(c, w);
    co_return ended;
  }
  log_.Error("no heartbeat from the engine; killing it", "pid", c.pid(), "for", t_.heartbeat);
  w.hung = true;
  watched ended = co_await kill(c, w);
  co_return ended;
}

asio::awaitable<bool> Supervisor::waitExit(child& c, Duration limit) {
  if (!c.exited().IsClosed()) co_await (c.exited().Wait() || clock_.Sleep(limit));
  // Asks the latch and not which wait ended, so an exit right at the limit still counts.
  co_return c.exited().IsClosed();
}

asio::awaitable<Supervisor::watched> Supervisor::stop(child& c, watched w) {
  if (auto err = c.command("stop\n")) log_.Debug("stop not written to the engine", "pid", c.pid(), "err", err);
  // Set whether or not the write worked, and carried into kill, so the end is classified as
  // requested even when the engine had to be killed. A failed write still leaves it the full
  // stopWait.
  w.stopped = true;
  if (co_await waitExit(c, t_.stopWait)) {
    w.exited = true;
    w.at = clock_.Boot();
    co_return w;
  }
  log_.Warn("engine did not stop in time; killing it", "pid", c.pid(), "after", t_.stopWait);
  watched ended = co_await kill(c, w);
  co_return ended;
}

asio::awaitable<Supervisor::watched> Supervisor::kill(child& c, watched w) {
  if (auto err = c.kill()) log_.Error("engine not killed", "pid", c.pid(), "err", err);
  if (co_await waitExit(c, t_.killWait)) {
    w.exited = true;
  } else {
    log_.Error("engine still running after being killed; abandoning it", "pid", c.pid());
  }
  // Set for an abandoned engine as well, since runEngine computes the uptime from it.
  w.at = clock_.Boot();
  co_return w;
}

asio::awaitable<bool> Supervisor::pause(rt::Context ctx, Duration d, ladder& l) {
  if (d <= Duration(0)) co_return true;
  const rt::TimePoint end = clock_.Now() + d;
  for (;;) {
    // A retry cuts the delay short, but only above level 0; at level 0 it is used up and the wait
    // goes on to the same end.
    if (retries_.TryTake()) {
      if (l.retry()) {
        attempt(l, "retry");
        co_return true;
      }
      continue;
    }
    if (ctx.IsDone()) co_return false;
    if (clock_.Now() >= end) co_return true;
    co_await (clock_.SleepUntil(end) || ctx.Done() || retries_.Ready());
  }
}

void Supervisor::removeIfEmpty(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  // A file that holds output is kept, and so is one whose size cannot be read.
  if (stat(path.c_str(), &st) != 0 || st.st_size > 0) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_.Warn("empty crash file not removed", "path", path, "err", errs::Errno(errno));
  }
}

}  // namespace vrx::supervisor
