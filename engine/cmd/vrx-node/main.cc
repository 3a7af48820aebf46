// vrx-node: init creates node.json and prints the enrolment link, run serves,
// link prints the link again, and devices, rotate-secret and settings act on
// the running node through its control socket or, while it is stopped, on
// its files.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/serialize.hpp>

#include "engine/internal/cmdline/options.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/node/command.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/lock.h"
#include "engine/internal/node/revoke.h"
#include "engine/internal/node/server.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/startup/startup.h"

namespace vrx::node {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// runCmd counts this from the moment its wait loop sees the signal flag. The text "10s" in two log
// records repeats the value by hand, so all three change together.
constexpr auto shutdownDeadline = 10s;
constexpr auto exitLogLimit = 1s;
constexpr int exitDeadline = 1;
// The result runCmd gets when the node's coroutine unwinds without having reported one of its own.
const Error errNodePanicked = errs::New("the node stopped on a panic");
// execute compares against this with ==, so parseAny hands it on unchanged instead of turning it
// into a usage error.
const Error errHelp = cmdline::ErrHelp;
// The open-file limits as the program found and left them.
startup::Files started;

// commandHelp cuts its output from this text, so the layout matters: a command's line starts with
// two spaces, "vrx-node", the command and a space, the first blank line comes just before the
// closing note, and the text ends with a newline.
const char* usageText =
    "usage:\n"
    "  vrx-node init --host <public address> [--ports tls:443,tls:8443,udp:20000-20999] [--label <name>] "
    "[--allow-private] [--config <path>] [--force]\n"
    "  vrx-node run [--config <path>] [--control <path>] [--debug]\n"
    "  vrx-node link [--config <path>]\n"
    "  vrx-node devices list [--json] [--config <path>] [--control <path>]\n"
    "  vrx-node devices revoke <id> [--config <path>] [--control <path>]\n"
    "  vrx-node devices lock | unlock [--config <path>] [--control <path>]\n"
    "  vrx-node rotate-secret [--config <path>] [--control <path>]\n"
    "  vrx-node settings [--json] [--config <path>] [--control <path>]\n"
    "  vrx-node settings private on | off [--json] [--config <path>] [--control <path>]\n"
    "  vrx-node settings ports <ports> [--json] [--config <path>] [--control <path>]\n"
    "\n"
    "devices, rotate-secret and settings act on the running node through its control\n"
    "socket ($RUNTIME_DIRECTORY/control.sock, else /run/vrx-node/control.sock) and\n"
    "edit the files themselves only while the node is stopped. settings ports takes\n"
    "the syntax of init --ports and takes effect at the node's next start.\n";

// One command's help: its lines of the usage text and what its options
// mean. Commands the program does not know get the whole usage text.
std::string commandHelp(const std::string& cmd) {
  // The keys are the commands that have help of their own. A name listed here needs an entry in
  // the map below, because meaning.at throws std::out_of_range for one that is absent.
  static const std::map<std::string, std::vector<std::string>> options = {
      {"init", {"host", "ports", "label", "allow-private", "config", "force"}},
      {"run", {"config", "control", "debug"}},
      {"link", {"config"}},
      {"devices", {"json", "config", "control"}},
      {"rotate-secret", {"config", "control"}},
      {"settings", {"json", "config", "control"}},
  };
  static const std::map<std::string, std::string> meaning = {
      {"host", "public address of this node"},
      {"ports", "transports to listen on, in the link's syntax"},
      {"label", "name shown in the client"},
      {"allow-private", "let devices reach private, loopback, link-local and multicast destinations"},
      {"config", "configuration file (default " + std::string(DefaultConfigPath) + ")"},
      {"force", "overwrite an existing configuration"},
      {"control", "control socket of the running node"},
      {"debug", "log debug messages"},
      {"json", "print JSON (devices list, settings)"},
  };
  auto it = options.find(cmd);
  if (it == options.end()) return usageText;
  std::string out = "usage:\n";
  std::string_view text(usageText);
  // The trailing space keeps a command from matching a longer word that begins the same way, while
  // "devices" still picks up the lines of its subcommands.
  const std::string prefix = "  vrx-node " + cmd + " ";
  // Walks the text line by line and relies on its final newline. Without one, find would return
  // npos, end + 1 would wrap to 0 and the walk would start over without end.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out += std::string(line) + "\n";
    at = end + 1;
  }
  out += "\noptions:\n";
  for (const auto& o : it->second) {
    std::string what = meaning.at(o);
    // run creates this socket where the other commands connect to it, so the shared wording about
    // a running node would not fit here.
    if (o == "control" && cmd == "run")
      what = "control socket (default $RUNTIME_DIRECTORY/control.sock, else /run/vrx-node/control.sock)";
    // Pads names to 16 characters so the descriptions line up: "config" has 6 and gets 10 spaces,
    // "allow-private" has 13 and gets 3. A name of 16 or more still gets one space.
    out += "  --" + o + std::string(o.size() < 16 ? 16 - o.size() : 1, ' ') + what + "\n";
  }
  if (cmd == "devices" || cmd == "rotate-secret" || cmd == "settings") {
    // The usage text's closing note.
    out += "\n" + std::string(text.substr(text.find("\n\n") + 2));
  }
  return out;
}

// Whether the arguments after the command ask for help ("--" ends the
// options: what follows it is an argument).
bool asksHelp(const std::vector<std::string>& args) {
  // Runs before any option is parsed, so help is given even when the other arguments are wrong, as
  // in "settings ports x --help". With "devices revoke -- -help" the scan stops at the dashes, and
  // "-help" goes to revoke as an id.
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

// An error in the use of the command line: message, usage text, status 2.
struct usageError {
  std::string text;
  std::string Message() const { return text; }
};
// The type is what counts: execute finds usageError with errs::As and answers with status 2 and
// the usage text, while other errors end with status 1 and their message alone.
Error usage(std::string text) { return errs::Make(usageError{std::move(text)}); }

// One command's options; a mistake in them is a usage error that names
// the command.
class optionSet : public cmdline::OptionSet {
 public:
  using cmdline::OptionSet::OptionSet;
  // Registers an option and returns where its value will be. Commands register first, then parse,
  // then read through these pointers while the set is still in scope.
  std::string* text(const std::string& n, std::string def) { return Text(n, std::move(def)); }
  bool* flag(const std::string& n) { return Flag(n); }
  const std::string& name() const { return Name(); }
  // The positional arguments are device ids. Ids are base64url and may
  // begin with a dash, so an argument shaped like an id that names no
  // option is taken as one; an option of that name still wins, and "--"
  // still quotes any id.
  void takesIDs() {
    // Must be called before parsing. With it "-AHU" is taken as an id, while "-AHU=x" does not
    // have the shape and is refused as an undefined flag.
    PositionalShape(IsDeviceQuery);
  }

  // The positional arguments, or a usage error.
  Result<std::vector<std::string>> parseAny(const std::vector<std::string>& args) {
    auto pos = Parse(args);
    // The command's name goes in front of the parser's message, as in "devices list: flag provided
    // but not defined: -AHU". A request for help is let through as it is.
    if (!pos && pos.error() != errHelp) return usage(name() + ": " + pos.error().Message());
    return pos;
  }
  // Demands exactly the wanted number of positional arguments, so a caller may index up to that
  // number without checking. For init with one stray word the message is "init takes 0
  // argument(s), got 1".
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args, size_t want) {
    auto pos = parseAny(args);
    if (!pos) return pos;
    if (pos->size() != want)
      return usage(gofmt::Sprintf("%s takes %d argument(s), got %d", name(), want, pos->size()));
    return pos;
  }
};

// Holds references, so the streams and the logger must outlive the command. log remains the logger
// execute was given: after run switches to debug logging, the new one is reached through runCmd's
// logger parameter, not through here.
struct io {
  std::ostream& out;
  std::ostream& err;
  logx::Logger& log;
};

// Advice only: it never changes the exit status, and when the overlap cannot be worked out it says
// nothing. Callers run it after the ports have been accepted.
void warnEphemeral(std::ostream& err, const std::string& ports) {
  auto r = EphemeralOverlap(ports);
  if (!r || !r->overlap) return;
  err << gofmt::Sprintf(
             "warning: udp ports in %s overlap the kernel's ephemeral port range %d-%d "
             "(net.ipv4.ip_local_port_range): outgoing connections may take them, and the node cannot bind a taken "
             "port until it is free; choose udp ports outside that range",
             ports, r->first, r->last)
      << "\n";
}

// Cells laid out in columns: each but the last padded to its column's
// widest cell plus two.
std::string table(const std::vector<std::vector<std::string>>& rows, std::string_view indent = "") {
  // The first pass measures, the second writes. The last cell of a row is neither measured nor
  // padded, so lines do not end in blanks and a long last cell widens nothing.
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i + 1 < r.size(); i++) {
      // Grows as longer rows turn up, so rows need not have the same number of cells.
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    out += indent;
    for (size_t i = 0; i < r.size(); i++) {
      out += r[i];
      // The subtraction cannot wrap below zero, because the first pass made width[i] at least as
      // large as this cell. With a widest cell of 8, "ID" is followed by 8 spaces.
      if (i + 1 < r.size()) out += std::string(width[i] + 2 - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

// The summary line is printed even for an empty list, and the table only when there are devices. A
// stopped node has no live carriers to count, so that column shows a dash.
void printDevices(std::ostream& out, const DeviceList& l, bool stopped) {
  out << gofmt::Sprintf("enrolment %s, %d/%d devices, %d accepted secrets", l.Locked ? "locked" : "open",
                        l.Devices.size(), MaxDevices, l.Secrets);
  if (stopped) out << " (the node is stopped; read from its files)";
  out << "\n";
  if (l.Devices.empty()) return;
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STATE", "CARRIERS", "NAME", "FIRST SEEN (UTC)", "LAST SEEN (UTC)"}};
  for (const auto& d : l.Devices)
    rows.push_back({d.ID, d.State, stopped ? "-" : std::to_string(d.Carriers), d.Name.empty() ? "-" : d.Name,
                    FormatWhen(d.FirstSeen), FormatWhen(d.LastSeen)});
  out << table(rows);
}

// Shared by revoke and rotate-secret. Only the link goes to standard output, and the notes and
// warnings go to standard error, so a script can capture the link by itself.
void printOutcome(const io& s, const Outcome& o, bool stopped) {
  if (stopped) s.err << "the node is stopped; the files are changed and take effect when it starts\n";
  if (!o.Stranded.empty()) {
    s.err << "warning: the oldest access secret was dropped. These devices were last seen before it was replaced "
             "and need the new link:\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : o.Stranded)
      rows.push_back({d.ID, d.Name.empty() ? "-" : d.Name, "last seen " + FormatWhen(d.LastSeen)});
    s.err << table(rows, "  ");
  }
  s.out << o.Link.Reveal() << "\n";
}

void commanderOptions(optionSet& fs, std::string** config, std::string** control) {
  *config = fs.text("config", std::string(DefaultConfigPath));
  *control = fs.text("control", "");
}

Error initCmd(const io& s, const std::vector<std::string>& args) {
  optionSet fs("init");
  auto host = fs.text("host", "");
  auto ports = fs.text("ports", std::string(defaultPorts));
  auto label = fs.text("label", "");
  auto allowPrivate = fs.flag("allow-private");
  auto config = fs.text("config", std::string(DefaultConfigPath));
  auto force = fs.flag("force");
  if (auto p = fs.parse(args, 0); !p) return p.error();
  if (host->empty()) return usage("init: --host is required");
  // The link is printed only once this has succeeded, so a failed init leaves standard output
  // empty.
  auto l = CreateConfig(*config, *force, *host, *ports, *label, *allowPrivate);
  if (!l) {
    // Two failures get advice on what to do next. %w wraps the cause, so errs::Is still finds it
    // in the longer message.
    if (errs::Is(l.error(), ErrConfigExists))
      return errs::Errorf("%w; --force replaces it, and every enrolled device then needs the new link", l.error());
    if (errs::Is(l.error(), ErrNodeRunning)) return errs::Errorf("%w; stop the node before init --force", l.error());
    return l.error();
  }
  s.out << l->Reveal() << "\n";
  warnEphemeral(s.err, *ports);
  return {};
}

// Reads the configuration directly rather than through a Commander, so it has no control option
// and works the same whether or not the node is running. After a rotation it prints the new link
// at once.
Error linkCmd(const io& s, const std::vector<std::string>& args) {
  optionSet fs("link");
  auto config = fs.text("config", std::string(DefaultConfigPath));
  if (auto p = fs.parse(args, 0); !p) return p.error();
  if (auto present = configPresent(*config); !present) return present.error();
  auto c = LoadConfig(*config);
  if (!c) return c.error();
  auto l = Link(*c);
  if (!l) return l.error();
  s.out << l->Reveal() << "\n";
  return {};
}

Error devicesCmd(const io& s, const std::vector<std::string>& args) {
  if (args.empty()) return usage("devices needs list, revoke, lock or unlock");
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Checked before the option set is built, because the subcommand decides which options exist and
  // becomes part of the name in error messages.
  if (sub != "list" && sub != "revoke" && sub != "lock" && sub != "unlock")
    return usage(gofmt::Sprintf("unknown devices command %q", sub));
  optionSet fs("devices " + sub);
  // Null for the other subcommands, which have no such option; it is dereferenced only in the list
  // branch below.
  bool* asJSON = sub == "list" ? fs.flag("json") : nullptr;
  std::string *config, *control;
  commanderOptions(fs, &config, &control);
  if (sub == "revoke") fs.takesIDs();
  auto pos = fs.parse(rest, sub == "revoke" ? 1 : 0);
  if (!pos) return pos.error();
  // The Commander's answers carry two things: result, a value or an error, and stopped, which
  // tells whether the files were used instead of a running node. The error is checked first, and
  // stopped then selects the notes printed.
  Commander c{*config, *control};
  if (sub == "list") {
    auto r = c.Devices();
    if (!r.result) return r.result.error();
    // The JSON form leaves out the note that the node is stopped; only the text form shows it.
    if (*asJSON) {
      s.out << jsonx::IndentJSON(jsonx::CompactJSON(toJSON(*r.result)), "", "  ") << "\n";
    } else {
      printDevices(s.out, *r.result, r.stopped);
    }
    return {};
  }
  if (sub == "revoke") {
    auto r = c.Revoke((*pos)[0]);
    if (!r.result) return r.result.error();
    s.err << gofmt::Sprintf("device %s revoked; its sessions are closed", r.result->Device.ID) << "\n";
    // Revoking a device again can find the secret already replaced. The link is still printed
    // below, so the operator has the current one in either case.
    if (!r.result->Rotated)
      s.err << "the access secret was already rotated after its revocation; this is the current link:\n";
    printOutcome(s, *r.result, r.stopped);
    return {};
  }
  // Only lock and unlock get this far, since list and revoke have returned and other words were
  // refused above.
  bool lock = sub == "lock";
  auto r = c.SetLocked(lock);
  if (!r.result) return r.result.error();
  s.out << (lock ? "enrolment locked: new devices are refused" : "enrolment open: a new device enrols with the current link")
        << "\n";
  if (r.stopped) s.out << "the node is stopped; it starts with this setting\n";
  return {};
}

Error rotateCmd(const io& s, const std::vector<std::string>& args) {
  optionSet fs("rotate-secret");
  std::string *config, *control;
  commanderOptions(fs, &config, &control);
  if (auto p = fs.parse(args, 0); !p) return p.error();
  Commander c{*config, *control};
  auto r = c.RotateSecret();
  if (!r.result) return r.result.error();
  s.err << "access secret rotated; enrolled devices receive it when they next connect\n";
  printOutcome(s, *r.result, r.stopped);
  return {};
}

Error settingsCmd(const io& s, const std::vector<std::string>& args) {
  optionSet fs("settings");
  auto asJSON = fs.flag("json");
  std::string *config, *control;
  commanderOptions(fs, &config, &control);
  // The number of words varies: none shows the settings, and a change takes two. So parseAny is
  // used here, and the branches below check the count themselves.
  auto pos = fs.parseAny(args);
  if (!pos) return pos.error();
  Commander c{*config, *control};
  commandResult<Settings> r;
  std::string note = "the node is stopped; read from its files";
  bool portsChange = false;
  if (pos->empty()) {
    r = c.Settings();
  } else if ((*pos)[0] == "private") {
    // The size is tested first, which keeps the second word from being read when it is absent.
    if (pos->size() != 2 || ((*pos)[1] != "on" && (*pos)[1] != "off")) return usage("settings private takes on or off");
    r = c.SetAllowPrivate((*pos)[1] == "on");
    note = "the node is stopped; it starts with this setting";
  } else if ((*pos)[0] == "ports") {
    if (pos->size() != 2)
      return usage("settings ports takes one list of ports, such as tls:443,tls:8443,udp:20000-20999");
    r = c.SetPorts((*pos)[1]);
    note = "the node is stopped; it starts with this setting";
    portsChange = true;
  } else {
    return usage(gofmt::Sprintf("unknown settings command %q", (*pos)[0]));
  }
  if (!r.result) return r.result.error();
  if (r.stopped) s.err << note << "\n";
  // Filled in when the running node still listens on other ports than the stored ones: after
  // "settings ports tls:8443" the result shows tls:8443, while this note names the ports still in
  // service.
  if (!r.result->Serving.empty())
    s.err << gofmt::Sprintf("the running node still serves %s; these ports take effect at its next start",
                            r.result->Serving)
          << "\n";
  if (portsChange) warnEphemeral(s.err, r.result->Ports);
  // The notes above went to standard error, so standard output holds nothing but one JSON object
  // and can be parsed as it is.
  if (*asJSON) {
    json::object o;
    o["allowPrivate"] = r.result->AllowPrivate;
    o["ports"] = r.result->Ports;
    s.out << jsonx::CompactJSON(o) << "\n";
  } else {
    s.out << "private destinations: " << (r.result->AllowPrivate ? "allowed" : "refused") << "\n";
    s.out << "ports: " << r.result->Ports << "\n";
  }
  return {};
}

[[noreturn]] void exitLogged(logx::Logger& log, int status, std::string_view msg, std::string_view key,
                             std::string_view value) {
  // The record is written on a thread of its own so a blocked log writer
  // cannot hold the exit back for more than a second.
  auto done = std::make_shared<rt::Latch>();
  // Copies, because the detached thread may still be running after the caller's views are no
  // longer needed. The latch is shared for the same reason. The logger may be held by reference
  // since this function never returns to the code that owns it.
  std::string m(msg), k(key), v(value);
  std::thread([&log, done, m, k, v] {
    log.Error(m, k, v);
    done->Close();
  }).detach();
  auto until = std::chrono::steady_clock::now() + exitLogLimit;
  while (!done->IsClosed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // _exit runs no destructors and flushes no C streams, so they are flushed by hand. Leaving this
  // way is what allows the process to end while node tasks and loop threads are still busy.
  std::fflush(nullptr);
  ::_exit(status);
}

// Sets up in a fixed order: logger, signal mask, loops, server, node task, signal thread. It then
// waits for a result and takes things down. The logger comes by reference so that --debug can
// replace it for the caller too.
Error runCmd(const io& s, const std::vector<std::string>& args, std::shared_ptr<logx::Logger>& logger) {
  optionSet fs("run");
  auto config = fs.text("config", std::string(DefaultConfigPath));
  auto control = fs.text("control", "");
  auto debug = fs.flag("debug");
  if (auto p = fs.parse(args, 0); !p) return p.error();
  if (*debug) {
    logger = std::make_shared<logx::StderrLogger>(logx::Level::Debug);
    logx::SetDefault(logger);
  }
  // Taken after the possible switch to debug, so the server and the threads below log through the
  // logger in force.
  logx::Logger& log = *logger;

  // Every thread of the program inherits a mask that leaves SIGINT and
  // SIGTERM to one waiting thread; SIGUSR1 only wakes it when the run ends.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // Must come before the loops and the waiting thread are created, since a thread takes its mask
  // from its creator. A signal that arrives before the waiter runs stays pending until sigwait
  // collects it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Declared before the server, so on return the server is destroyed first, while the loops it was
  // given still exist.
  rt::Loops loops;
  auto ex = loops.Next();
  auto server = Server::open(*config, log, std::chrono::duration_cast<std::chrono::milliseconds>(lockWait), ex,
                             &loops.Blocking());
  if (!server) return server.error();
  // main filled this in before any command ran. It is logged here, so the short commands do not
  // print it.
  if (started.RaiseErr)
    log.Warn("cannot raise the open-file limit to the hard limit", "soft", started.Soft, "hard", started.Hard, "err",
             started.RaiseErr);
  else
    log.Info("open files", "soft", started.Soft, "was", started.Before, "hard", started.Hard);
  (*server)->SetControl(ControlPath(*control));
  (*server)->SetLoops(&loops);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Room for one value lets the node's task leave its result without waiting for a reader. One
  // place is enough, because the guard below sends only when the normal path has not.
  rt::Chan<Error> result(1);
  safe::Group group("vrx-node");
  Server* srv = server->get();
  group.Go("node", ex, [srv, ctx = ctx, &result]() -> asio::awaitable<void> {
    struct guard {
      rt::Chan<Error>* ch;
      bool sent = false;
      ~guard() {
        if (!sent) ch->TrySend(Error(errNodePanicked));
      }
    } g{&result};
    // If Run throws, the guard's destructor sends errNodePanicked as the coroutine unwinds.
    // Without that the wait loop below would never see a result, and a program whose node had died
    // would stay up.
    auto r = co_await srv->Run(ctx);
    g.sent = true;
    result.TrySend(r ? Error{} : r.error());
  });

  // SIGINT and SIGTERM end the run; a second one ends the process at once.
  std::atomic<bool> signalled{false}, finished{false};
  std::thread waiter([&] {
    int sig = 0;
    // sigwait takes signals that are blocked in this thread, which the inherited mask ensures. The
    // checks run in order: a finished run ends the thread, a stray SIGUSR1 is ignored, the first
    // stop signal cancels the context, and a second falls through to the default action.
    while (sigwait(&set, &sig) == 0) {
      if (finished.load()) return;
      if (sig == SIGUSR1) continue;
      if (!signalled.exchange(true)) {
        log.Info("stopping", "signal", sig == SIGINT ? "SIGINT" : "SIGTERM", "deadline", "10s");
        cancel();
        continue;
      }
      ::signal(sig, SIG_DFL);
      // Unblocking the signal in this thread alone is enough, because raise sends it to the
      // calling thread. The process then dies of the signal itself, which its parent can see in
      // the wait status.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
    }
  });

  // Wait for the result, or, after a signal, for at most the deadline.
  Error out;
  // Polls every 10 ms. A result is taken whether or not a signal came, so a node that fails by
  // itself also ends the command. After a signal the worst case is about 11 s: 10 s for the
  // shutdown and up to 1 s for the last log record.
  for (;;) {
    if (auto r = result.TryReceive()) {
      out = *r;
      break;
    }
    if (signalled.load()) {
      auto until = std::chrono::steady_clock::now() + shutdownDeadline;
      std::optional<Error> r;
      while (!(r = result.TryReceive()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      // A status of its own, so that a supervisor can tell a stop that
      // left work undone from one that finished.
      if (!r) exitLogged(log, exitDeadline, "shutdown did not finish in time; exiting", "deadline", "10s");
      out = *r;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Set before the wake-up signal is sent. In the other order the waiter could see false, treat
  // SIGUSR1 as stray and go back to sigwait, and the join below would hang.
  finished = true;
  ::pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  // The tasks run on the loops and refer to locals of this function, so they must end before the
  // loops stop and the function returns.
  group.WaitBlocking();
  loops.Stop();
  return out;
}

// Turns a command's outcome into the exit status: 0 for success or requested help, 2 for misuse of
// the command line, 1 for any other error a command returns.
int execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            std::shared_ptr<logx::Logger>& log) {
  if (args.empty()) {
    err << usageText;
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    out << usageText;
    return 0;
  }
  io s{out, err, *log};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help is answered before the command starts, so "init --help" creates nothing. An unknown
  // command followed by --help gets the whole usage text and status 0.
  if (asksHelp(rest)) {
    out << commandHelp(cmd);
    return 0;
  }
  Error e;
  if (cmd == "init") e = initCmd(s, rest);
  else if (cmd == "run") e = runCmd(s, rest, log);
  else if (cmd == "link") e = linkCmd(s, rest);
  else if (cmd == "devices") e = devicesCmd(s, rest);
  else if (cmd == "settings") e = settingsCmd(s, rest);
  else if (cmd == "rotate-secret") e = rotateCmd(s, rest);
  else e = usage(gofmt::Sprintf("unknown command %q", cmd));
  if (!e) return 0;
  if (e == errHelp) {
    out << commandHelp(cmd);
    return 0;
  }
  if (auto u = errs::As<usageError>(e)) {
    err << "vrx-node: " << u->text << "\n" << usageText;
    return 2;
  }
  err << "vrx-node: " << e.Message() << "\n";
  return 1;
}

}  // namespace
}  // namespace vrx::node

int main(int argc, char** argv) {
  using namespace vrx;
  auto log = std::make_shared<logx::StderrLogger>(logx::Level::Info);
  // A second owner of the same logger. run may point this one at a debug logger, while log keeps
  // the first alive for the references still held to it.
  std::shared_ptr<logx::Logger> logger = log;
  logx::SetDefault(logger);
  // Asks for the default logger when a crash happens rather than capturing one now, so the record
  // goes through the debug logger if run has installed it.
  safe::SetPanicHandler([](std::string_view task, std::string_view value, std::string_view stack) {
    logx::Default()->Error("task crashed", "task", task, "panic", value, "stack", stack);
  });
  // Ends the process at once, without unwinding, so the C streams are flushed by hand first.
  safe::SetFatalHandler([](std::string_view task, std::string_view value) {
    auto l = logx::Default();
    l->Error("a task keeps crashing; exiting", "task", task, "panic", value);
    std::fflush(nullptr);
    ::_exit(2);
  });
  // Done before execute, because run logs these limits and raising them has to precede the node's
  // opening of its sockets.
  node::started = startup::Prepare();
  std::vector<std::string> args(argv + 1, argv + argc);
  return node::execute(args, std::cout, std::cerr, logger);
}
