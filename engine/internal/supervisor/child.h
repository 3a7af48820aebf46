// One engine process as the supervisor sees it. The engine runs in a
// process group of its own (its "job": a kill ends the engine and whatever
// it started), led by a small keeper process that ends the whole group when
// the service host ends, even by SIGKILL. The engine itself also dies with
// the host (PR_SET_PDEATHSIG). It cannot dump
// core, and inherits exactly three descriptors: its standard input is the
// read side of the command pipe, its standard output the write side of the
// status pipe, its standard error the crash file. Its end is watched through
// a pidfd on the supervisor's loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/sanitizers.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::supervisor {

namespace asio = boost::asio;

// The exit status a kill by the supervisor reports.
inline constexpr uint32_t killExitCode = 1;
// The data limit of the engine (RLIMIT_DATA: RLIMIT_AS would refuse the
// large reservations that allocators and the loops make without using them).
inline constexpr uint64_t memoryLimit = uint64_t{2} << 30;

// The data limit by default: none in sanitizer builds, whose programs
// reserve shadow memory far beyond any such limit and cannot start under it.
#if defined(VRX_ASAN) || defined(VRX_TSAN)
inline constexpr uint64_t defaultDataLimit = 0;
#else
inline constexpr uint64_t defaultDataLimit = memoryLimit;
#endif

// The status of a process that ended by a signal: a fault (a signal whose
// default action dumps core) is a crash, exceptionBase | signal; a kill by
// the supervisor is killExitCode; any other signal 128 + signal, as a shell
// reports it.
uint32_t signalStatus(int sig, bool killedBySupervisor);

struct startSpec {
  std::string program;            // absolute path
  std::vector<std::string> args;  // after the program's name
  std::string dir;                // working directory; empty: the host's
  int stderrFd = -1;              // the crash file; -1: the null device
  uint64_t dataLimit = defaultDataLimit;  // 0: no limit
};

class child {
 public:
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // Starts the process; its exit watch, the task "engine exit wait", runs on
  // ex. Errors begin "supervisor: ".
  static asio::awaitable<Result<std::unique_ptr<child>>> start(asio::any_io_executor ex, startSpec spec);

  pid_t pid() const { return pid_; }
  // The exit status and whether it is known; (0, false) until the end was seen.
  std::pair<uint32_t, bool> exitCode() const;
  // Closed once the end of the process was seen.
  rt::Latch& exited() { return done_; }
  // Ends the process group with SIGKILL; the engine's status is then killExitCode.
  Error kill();
  // Writes one command line to the engine's standard input without waiting
  // (the pipe is empty but for what the supervisor wrote).
  Error command(std::string_view line);
  // The read side of the status pipe.
  asio::posix::stream_descriptor& status() { return out_; }
  // Ends the exit watch and closes every descriptor; the job's group is
  // killed and its keeper reaped.
  asio::awaitable<void> release();

 private:
  explicit child(asio::any_io_executor ex);
  void watchExit(asio::any_io_executor ex);
  void reapKeeper();
  static asio::awaitable<void> wait(child* c);

  pid_t pid_ = -1;
  pid_t keeper_ = -1;  // leads the group; reaped only once the job is over
  int keep_ = -1;      // its pipe: closed, the keeper kills the group
  int in_ = -1;  // write side of the command pipe
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor pidfd_;
  rt::Latch done_;
  uint32_t code_ = 0;
  bool known_ = false;
  bool killed_ = false;
  safe::Group waiter_{"engine exit wait"};
};

}  // namespace vrx::supervisor
