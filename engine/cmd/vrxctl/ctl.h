// vrxctl: one control call per run. Its parts live in a library so that
// tests drive a run with their own streams, dialer, clock and time zone.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/api/dial.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/context.h"

namespace vrx::ctl {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds callTimeout{30000};
inline constexpr int exitOK = 0, exitError = 1, exitUsage = 2, exitElevation = 3;
// The longest line and document read from standard input.
inline constexpr size_t maxLine = 65536;
inline constexpr size_t maxDocument = 1048576;
// Bytes met in typed input: Ctrl+C, the two erasers, Ctrl+D (the end of
// input at a terminal).
inline constexpr unsigned char ctrlC = 3, ctrlD = 4, backspace = 8, del = 127;

inline const Error errInterrupted = errs::New("interrupted");
inline const Error errTooLong = errs::New("the input on stdin is too long");

// A mistake in the command line or in what an input step read: exit
// status 2 and a hint to the usage.
struct usageError {
  std::string msg;
  std::string Message() const { return msg; }
};
Error usage(std::string msg);
template <class... A>
Error usagef(std::string_view format, const A&... args) {
  return usage(gofmt::Sprintf(format, args...));
}

// The standard streams of a run. OwnIn says the input is the process's
// own, the only one whose terminal a run may switch to hidden input.
struct Streams {
  int In = 0, Out = 1, Err = 2;
  bool OwnIn = true;
};

using DialFunc = std::function<asio::awaitable<Result<api::ClientPtr>>(Context, api::DialOptions)>;
// The run's context, ended by an interrupt or a terminate signal, and the
// step that lets the signals go again.
using SignalsFunc = std::function<std::pair<Context, std::function<void()>>(asio::any_io_executor)>;
using ZoneFunc = std::function<std::tm(time_t)>;

// One run's environment.
struct App {
  Streams io;
  DialFunc dial;
  SignalsFunc signals;
  std::function<int64_t()> now;  // Unix milliseconds
  ZoneFunc loc;
  std::chrono::milliseconds callLimit = callTimeout;
};

// The process's streams, Dial, SIGINT and SIGTERM, the wall clock and the
// local zone.
App DefaultApp();

// Text built for one answer or event; written in one piece.
class Printer {
 public:
  Printer(int64_t nowMs, ZoneFunc loc) : now_(nowMs), loc_(std::move(loc)) {}

  // A line as it stands (callers clean engine texts in it).
  void line(std::string_view text);
  // One row of an aligned table: trailing empty cells dropped, control
  // characters replaced in every cell.
  void row(std::vector<std::string> cells);
  void header(std::string_view topic);
  std::string Text() const;

  int64_t Now() const { return now_; }
  std::string at(int64_t ms) const;
  std::string clock(int64_t ms) const;
  std::string ago(int64_t ms) const;
  std::string since(int64_t ms) const;

 private:
  struct entry {
    std::vector<std::string> cells;
    bool aligned;
  };
  int64_t now_;
  ZoneFunc loc_;
  std::vector<entry> rows_;
};

// The texts every printer shares.
std::string clean(std::string_view s);
std::string span(std::chrono::nanoseconds d);
std::string millis(int64_t ms);
std::string bytesText(uint64_t n);
std::string rate(uint64_t bytesPerSecond);
std::string percent(double fraction);
std::string orNone(std::string_view s);
std::string joined(const std::vector<std::string>& list);
std::string withProblem(std::string text, std::string_view problem);
std::string processName(std::string_view path, std::string_view name);

using RenderFunc = std::function<Error(std::string_view raw, Printer&)>;

// A parsed command.
struct Command {
  std::string method;
  std::optional<std::string> params;             // JSON; none: no params
  std::function<Error(Streams&, Command&)> input;  // before connecting
  RenderFunc render;
  std::vector<std::string> topics;  // not empty: a subscription
  bool help = false;
};

struct Globals {
  std::string pipe;
  bool json = false, help = false;
};

struct Options {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::vector<std::string> args;
};

Result<std::pair<Globals, std::vector<std::string>>> parseGlobals(const std::vector<std::string>& args);
Result<Options> parseOptions(const std::vector<std::string>& args, std::initializer_list<std::string_view> valued,
                             std::initializer_list<std::string_view> flags);
Result<Command> parseCommand(const std::vector<std::string>& args);
// " " and the name when it is a short plain word, else nothing: messages
// never repeat arbitrary text typed by the user.
std::string word(std::string_view name);

// Standard input.
bool isConsole(int fd);
// Echo, line editing and signal keys off at a terminal; the step puts the
// mode back (also when the process is ended by a signal meanwhile). None
// when fd is not a terminal.
Result<std::optional<std::function<void()>>> hideInput(int fd);
Result<std::string> readTyped(int fd, size_t limit);
Result<std::string> readLine(int fd, size_t limit);
Result<std::string> readSecret(Streams& io, std::string_view prompt);
Result<std::string> readDocument(Streams& io, std::string_view hint);

// The renderers of the answers that watch also prints.
Error renderStatus(std::string_view raw, Printer& p);
Error renderStats(std::string_view raw, Printer& p);

extern const char* const usageText;

Error execute(App& app, const std::vector<std::string>& args);
// The exit status of a run's outcome, its message written to the error
// stream.
int exitStatus(App& app, const Error& err);
int run(App& app, const std::vector<std::string>& args);

}  // namespace vrx::ctl
