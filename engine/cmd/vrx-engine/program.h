// vrx-engine: the client engine as a program. "run" secures and locks the
// data directory, opens the log, builds the engine, serves the control API
// and, as the service host's child, talks to it over standard input and
// output; it runs until told to stop or the engine ends, gives its tasks a
// bounded time to finish and exits with a status that tells the supervisor
// what happened. "add-node" and "nodes" work on a data directory while no
// engine runs.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/file.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::enginecmd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr int exitRequested = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitCrash = 2;

inline constexpr rt::Duration shutdownDeadline = 5s;
inline constexpr rt::Duration logFlush = 1s;
inline constexpr std::string_view buildVersion = "0.0.2";
inline constexpr std::string_view supervisedData = "/var/lib/vrx";

inline const Error errEnginePanicked = errs::New("vrx-engine: the engine's run panicked");

extern const char* const usageText;

// The longest wait for the data directory's lock.
extern std::chrono::milliseconds lockWait;
// How a supervised run secures its data directory: the entries moved aside.
extern std::function<Result<std::vector<std::string>>(const std::string&)> secureData;

struct runFlags {
  std::string data;
  bool supervised = false;
  int level = 0;  // 0 normal, 1 last-known-good, 2 built-in defaults
  std::string reason;
  std::string pipe;
  bool debug = false;

  // Only a supervised run with a pipe of its own choosing publishes it.
  bool publishes() const { return supervised && pipe.empty(); }
};

// The options of run; a mistake is printed on err with the option list.
Result<runFlags> parseRunFlags(const std::vector<std::string>& args, std::ostream& err);
std::string defaultData(bool supervised);
std::string version();
std::string safeReason(const runFlags& f);
// A configured log.level ("debug", "info", "warn" or "error" in any case,
// optionally with "+n" or "-n"); none when it is not one.
std::optional<logx::Level> parseLevel(std::string_view text);

// What the shutdown needs of the process: where its timers run, their
// clock, how a line reaches standard error and how the process ends.
struct process {
  asio::any_io_executor ex;
  rt::Clock* clock = &rt::RealClock();
  std::function<void(std::string_view)> errLine;
  std::function<void(int)> exit;
};
process realProcess(asio::any_io_executor ex);

// The engine's run and the two companions supervise starts.
using RunFunc = std::function<asio::awaitable<Result<void>>(rt::Context)>;
using TaskFunc = std::function<asio::awaitable<void>(rt::Context)>;

// Runs the engine, the control server and the event publisher in g and
// decides the exit status: 0 once stop ends (without waiting for the
// engine), else by how the engine's run ended.
asio::awaitable<int> supervise(rt::Context stop, safe::Group& g, RunFunc engine, TaskFunc control, TaskFunc events,
                               logx::Logger& log);

// The file logger and its writer task, stopped last.
struct logWriter {
  std::shared_ptr<logx::FileLogger> lg;
  rt::CancelFunc cancel;
  std::unique_ptr<safe::Group> run;
  Error stop(const process& p, rt::TimePoint deadline);
};

// Arms the forced exit with status at deadline; the result disarms it.
std::function<void()> exitAt(const process& p, rt::TimePoint deadline, int status);
// Gives g until a second before deadline, then flushes the log.
void shutdown(const process& p, rt::TimePoint deadline, safe::Group& g, logWriter* lw, logx::Logger& log);
// Whether g finished before deadline.
bool waitUntil(const process& p, safe::Group& g, rt::TimePoint deadline);

// The crash and fatal handlers, logging to log from now on.
void installHandlers(std::shared_ptr<logx::Logger> log);

// The commands; run gives the exit status, the others an error.
int run(const std::vector<std::string>& args);
Error addNodeCmd(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err,
                 logx::Logger& log);
Error nodesCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, logx::Logger& log);

}  // namespace vrx::enginecmd
