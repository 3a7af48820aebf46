// One run: parse, read standard input, connect, call (or subscribe and
// print events), print, exit with a status that tells the failures apart.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/cmd/vrxctl/ctl.h"
#include "engine/internal/jsonx/record.h"

namespace vrx::ctl {

namespace {

// A run goes from execute, which parses and reads input with no connection open, into the
// coroutine online, which dials, makes one call or follows events, and hands its Error back for
// exitStatus to turn into a message and a status. The App supplies the dialer, signals, clock and
// streams throughout. One Context, cancelled by a signal, ends waits at every stage. The loop
// returns only when nothing is pending on it, so online must stop the signal wait and release the
// closer before it ends.
Error writeOut(const Streams& io, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(io.Out, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errs::Errorf("write the output: %w", errs::Errno(n < 0 ? errno : EIO));
    s.remove_prefix(size_t(n));
  }
  return {};
}

// A failure here is dropped, since there is no other place to report it; the exit status still
// tells the outcome.
void writeErr(const Streams& io, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(io.Err, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Two errors count as no engine: the socket file is missing, or it exists but nobody accepts on
// it.
bool noSuchPipe(const Error& err) {
  return errs::Is(err, std::errc::no_such_file_or_directory) || errs::Is(err, std::errc::connection_refused);
}

// Turns a dial failure into a sentence for the user, testing the specific causes before the
// general one. The cause stays wrapped in each message.
asio::awaitable<Result<api::ClientPtr>> connect(App* app, Context ctx, std::string pipe) {
  api::DialOptions o;
  o.Pipe = pipe;
  auto c = co_await app->dial(ctx, o);
  if (c) co_return c;
  Error err = c.error();
  if (errs::Is(err, api::ErrNotPublished)) co_return errs::Errorf("no engine is running or installed: %w", err);
  if (errs::Is(err, api::ErrVerify))
    co_return errs::Errorf("the control pipe is not served by the installed engine: %w", err);
  // A socket file with no one listening is what a dead engine leaves.
  if (noSuchPipe(err) && !pipe.empty()) co_return errs::Errorf("no engine is serving %s: %w", pipe, err);
  // Reached only with no --pipe given, so there is no name to put in the message.
  if (noSuchPipe(err)) co_return errs::Errorf("no engine is running: %w", err);
  co_return errs::Errorf("cannot connect to the engine: %w", err);
}

// Makes one request under its own time limit. An empty answer becomes "{}", so that both the
// renderers and --json get a JSON object.
asio::awaitable<Result<std::string>> call(App* app, Context ctx, api::ClientPtr client, std::string method,
                                          std::optional<std::string> params) {
  auto timed = rt::WithTimeout(ctx, app->callLimit);
  Context cctx = timed.first;
  auto r = co_await client->Call(cctx, method, params);
  timed.second();
  if (r) co_return r->empty() ? std::string("{}") : std::move(*r);
  Error err = r.error();
  // The engine's own refusal passes through unwrapped and comes first; exitStatus looks for its
  // code.
  if (errs::As<api::CallError>(err)) co_return err;
  // This tests the run's ctx, not the timed cctx, so it is true for a signal and not for a call
  // that merely ran out of time.
  if (ctx.IsDone()) co_return errInterrupted;
  if (errs::Is(err, rt::ErrDeadlineExceeded))
    co_return errs::Errorf("no answer from the engine to %s within %s", method, gofmt::Duration(app->callLimit));
  if (errs::Is(err, api::ErrClosed)) co_return errs::Errorf("the engine closed the connection: %w", err);
  co_return err;
}

// Prints one event at once, as a single JSON line or as a header and text. A topic with no
// renderer still shows its data, passed through clean.
Error event(App* app, const api::Event& ev, bool json) {
  std::string text;
  if (json) {
    auto line = api::Encode(ev);
    if (!line) return errs::Errorf("encode the %s event: %w", ev.Topic, line.error());
    text = *line + "\n";
  } else {
    // A fresh Printer for each event keeps earlier events' text from being written again.
    Printer p(app->now(), app->loc);
    p.header(ev.Topic);
    Error err;
    if (ev.Topic == "status") err = renderStatus(ev.Data.Text, p);
    else if (ev.Topic == "stats") err = renderStats(ev.Data.Text, p);
    else p.line(clean(ev.Data.Text));
    if (err) return err;
    text = p.Text();
  }
  return writeOut(app->io, text);
}

// The answer to the subscribing call is checked for failure but not printed. The call limit covers
// that call alone; waiting for events has no limit.
asio::awaitable<Error> watch(App* app, Context ctx, api::ClientPtr client, Command cmd, bool json) {
  auto sub = co_await call(app, ctx, client, cmd.method, cmd.params);
  if (!sub) co_return sub.error();
  for (;;) {
    auto ev = co_await client->NextEvent();
    if (!ev) break;
    if (auto err = event(app, *ev, json)) co_return err;
  }
  // An interrupt is the normal way to end a watch and gives status 0, while a stream that ends by
  // itself is an error.
  if (ctx.IsDone()) co_return Error();
  co_return errs::New("the engine closed the connection");
}

// The part of a run that talks to the engine, on the run's loop.
asio::awaitable<Error> online(App* app, Globals g, Command cmd) {
  auto ex = co_await asio::this_coro::executor;
  // Signals are hooked before dialing, so an interrupt also cancels a connection attempt.
  auto sig = app->signals(ex);
  Context ctx = sig.first;
  auto stopSignals = sig.second;
  auto c = co_await connect(app, ctx, g.pipe);
  if (!c) {
    // Without this the pending signal wait would keep io.run() from returning after a failed dial.
    stopSignals();
    co_return c.error();
  }
  api::ClientPtr client = *c;
  // The run's end closes the client, which also ends a wait for events.
  auto liveCtx = rt::WithCancel(ctx);
  // A child of ctx, so either a signal or endLive below finishes it and wakes the closer.
  Context live = liveCtx.first;
  auto endLive = liveCtx.second;
  // The client and context are parameters, not captures: the coroutine keeps its own copies and
  // does not depend on the lambda object's lifetime.
  auto closer = [](Context live, api::ClientPtr client) -> asio::awaitable<void> {
    try {
      co_await live.Done();
    } catch (...) {
    }
    co_await client->Close();
  };
  asio::co_spawn(ex, closer(live, client), asio::detached);

  Error err;
  if (!cmd.topics.empty()) {
    err = co_await watch(app, ctx, client, cmd, g.json);
  } else {
    auto raw = co_await call(app, ctx, client, cmd.method, cmd.params);
    if (!raw) {
      err = raw.error();
    } else if (g.json) {
      // The answer goes out as received, with only a newline added.
      err = writeOut(app->io, *raw + "\n");
    } else {
      Printer p(app->now(), app->loc);
      err = cmd.render(*raw, p);
      if (!err) err = writeOut(app->io, p.Text());
    }
  }
  // Releases the closer, which otherwise would wait forever and hold the loop open. Close is then
  // reached both there and on the next line, so the client has to accept it twice.
  endLive();
  co_await client->Close();
  stopSignals();
  co_return err;
}

// The returned function owns the signal set through its shared pointer; the caller must keep it
// for as long as signals should be heard, and call it to end the wait.
std::pair<Context, std::function<void()>> processSignals(asio::any_io_executor ex) {
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto set = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM);
  set->async_wait([cancel = cancel](const boost::system::error_code& ec, int) {
    // Stopping completes the wait with an error code, which is not a signal.
    if (!ec) cancel();
  });
  return {ctx, [set, cancel = cancel] {
            boost::system::error_code ec;
            set->cancel(ec);
            cancel();
          }};
}

}  // namespace

// Ties an App to the real dialer, signals, clock and time zone; a caller may replace these fields
// before run.
App DefaultApp() {
  App app;
  app.dial = [](Context ctx, api::DialOptions o) { return api::Dial(std::move(ctx), std::move(o)); };
  app.signals = processSignals;
  app.now = [] {
    using namespace std::chrono;
    return int64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  app.loc = [](time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
  };
  return app;
}

// Help is answered before the command is parsed, so it works beside a command that would not
// parse. Input is read before the loop exists, so bad input fails without contacting the engine.
Error execute(App& app, const std::vector<std::string>& args) {
  auto g = parseGlobals(args);
  if (!g) return g.error();
  auto& [globals, rest] = *g;
  if (globals.help) return writeOut(app.io, usageText);
  auto cmd = parseCommand(rest);
  if (!cmd) return cmd.error();
  if (cmd->help) return writeOut(app.io, usageText);
  if (cmd->input)
    if (auto err = cmd->input(app.io, *cmd)) return err;
  asio::io_context io;
  Error err;
  // The coroutine's pointer to app and the handler's reference to err stay valid because io.run()
  // below blocks until both are finished with.
  asio::co_spawn(io, online(&app, globals, std::move(*cmd)), [&err](std::exception_ptr e, Error r) {
    // Rethrown inside the handler, an exception leaves through io.run() to the caller of execute.
    if (e) std::rethrow_exception(e);
    err = std::move(r);
  });
  io.run();
  return err;
}

// Picks the status from the kind of error, narrowest first: a usageError gives 2, a CallError with
// code ELEVATION_REQUIRED gives 3, and any other error, including other CallErrors, gives 1.
int exitStatus(App& app, const Error& err) {
  if (!err) return exitOK;
  if (auto u = errs::As<usageError>(err)) {
    writeErr(app.io, "vrxctl: " + u->msg + "\nrun vrxctl --help for usage\n");
    return exitUsage;
  }
  if (auto c = errs::As<api::CallError>(err); c && c->Value.Code == "ELEVATION_REQUIRED") {
    writeErr(app.io, "vrxctl: " + clean(c->Value.Text()) +
                         "\nvrxctl: this change needs an administrator: run vrxctl again from an elevated prompt\n");
    return exitElevation;
  }
  writeErr(app.io, "vrxctl: " + clean(err.Message()) + "\n");
  return exitError;
}

int run(App& app, const std::vector<std::string>& args) { return exitStatus(app, execute(app, args)); }

// Goes to the output when help is asked for; a usage error only points to it. The exit codes
// listed at its end must stay in step with exitStatus.
const char* const usageText =
    R"(usage: vrxctl [--pipe <name>] [--json] <command>

commands:
  status                          engine state, capture, nodes and carriers
  info                            version, process and data directory
  connect | disconnect            set the desired tunnel state
  retry                           in safe mode: try the normal configuration now
  dump                            write goroutine stacks and runtime statistics
  stats                           counters per application and per node
  flows [--app <path or name>] [--limit <n>]
                                  open and recently ended connections and associations
  watch [status] [stats]          print events until interrupted
  nodes [list] | nodes get <id> | nodes rm <id>
  nodes add [--id <id>] [--label <l>] [--disabled]
                                  the link is read from stdin
  nodes set <id> [--label <l>] [--enable | --disable] [--link]
                 [--carriers <key>=<value>,...]
                                  --link reads the new link from stdin;
                                  --carriers replaces the node's own carrier
                                  settings (mode, udp, target, maxAge,
                                  byteBudget), the others follow carriers.*;
                                  --carriers= clears them
  nodes probe                     per port of a link read from stdin, whether
                                  the node answers and admits this device
  rules [list] | rules get <id> | rules rm <id>
  rules add | rules set           the rule is read from stdin as JSON
  settings [get]
  settings set <key>=<value> ...  inbound.password only as inbound.password=-,
                                  the password read from stdin; dns.tunnel as
                                  addresses separated by commas
  selection [get] | selection set <auto|id>
  dns servers [list] | dns servers get <id> | dns servers remove <id>
  dns servers add [--id <id>] --address <ip[:port]> [--label <l>]
                  [--transport udp|tcp] [--path direct|node|rules] [--node <auto|id>]
  dns servers update <id> --address <ip[:port]> [--label <l>]
                  [--transport udp|tcp] [--path direct|node|rules] [--node <auto|id>]
                                  replaces the server whole
  dns rules [list] | dns rules get <id> | dns rules remove <id>
  dns rules add | dns rules update
                                  the DNS rule is read from stdin as JSON
  dns journal [--name <s>] [--limit <n>]
                                  the latest DNS queries, newest first
  dns check <name> [<type>]       what an application's query of that type gets now
  geo status                      the geosite.dat and geoip.dat files
  geo update [site | ip]          download the files now, both when no kind is given
  geo categories site | ip [--query <s>] [--limit <n>]
                                  the categories a file holds

--pipe connects to a development engine's pipe without verifying the server.
--json prints the engine's answer as JSON.

exit codes: 0 ok, 1 API or connection error, 2 usage, 3 elevation required
)";

}  // namespace vrx::ctl
