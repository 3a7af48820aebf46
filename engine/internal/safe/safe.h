// Crash-contained tasks. Every background task runs under a name through a
// Group; an exception that escapes a task is a crash: it is reported with the
// task's name and never ends the process by itself. Loop restarts a task
// after a crash with a growing delay and hands one that keeps crashing to the
// program's fatal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/rt/wait.h"

namespace vrx::safe {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds backoffMin = 100ms;
inline constexpr std::chrono::seconds backoffMax = 10s;
inline constexpr std::chrono::seconds panicWindow = 60s;
inline constexpr size_t panicsToExit = 3;

// (task name, crash value as text, stack text)
using PanicHandler = std::function<void(std::string_view, std::string_view, std::string_view)>;
// (task name, crash value as text)
using FatalHandler = std::function<void(std::string_view, std::string_view)>;

// Install process-wide handlers; an empty function removes the handler.
void SetPanicHandler(PanicHandler h);
void SetFatalHandler(FatalHandler h);

// Crashes reported since start, and tasks started with Go not yet ended.
uint64_t Panics();
int64_t Live();

// Runs fn in the calling task; true when it crashed (the crash is reported
// under name and the caller goes on).
bool Call(std::string_view name, const std::function<void()>& fn);
// The same for a coroutine: awaits fn in the calling task; true when it
// crashed.
asio::awaitable<bool> CallAwait(std::string name, std::function<asio::awaitable<void>()> fn);

// A live task, as the watchdog's dump lists it.
struct TaskInfo {
  uint64_t id;
  std::string name;
  std::string group;
  rt::WallTime started;
};
std::vector<TaskInfo> Tasks();

// The calling thread's stack, one frame a line.
std::string Stack();

// The text of a crash value: an error's message, an exception's what(), a
// thrown text unchanged.
std::string CrashValue(std::exception_ptr crash);

class Group {
 public:
  using TaskFn = std::function<asio::awaitable<void>()>;
  using LoopFn = std::function<asio::awaitable<void>(rt::Context)>;

  // name only labels the group's tasks in dumps; clock drives Loop's waits.
  explicit Group(std::string name = "", rt::Clock& clock = rt::RealClock());
  // Every task must have ended (owners cancel and Wait before).
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn as a task named name on ex. Returns at once: the task's
  // first step goes through ex's queue, even when the caller runs on ex.
  void Go(std::string name, asio::any_io_executor ex, TaskFn fn);
  // The same, but a caller already on ex runs the task's first steps itself,
  // up to its first wait, before this returns: no trip through the queue.
  // Only for a caller that holds no lock the task takes and whose own state
  // is settled, since the task runs in the middle of it.
  void GoNow(std::string name, asio::any_io_executor ex, TaskFn fn);
  // Starts a task that runs fn(ctx) and runs it again after a crash, until
  // fn returns or ctx ends while it waits to restart.
  void Loop(rt::Context ctx, std::string name, asio::any_io_executor ex, LoopFn fn);

  // Waits until every task of the group has ended, including tasks that
  // tasks of the group started meanwhile.
  asio::awaitable<void> Wait();
  // The same for a thread that is not a loop thread.
  void WaitBlocking();
  size_t Running() const;

 private:
  // Counts a task in and returns it, to be spawned on TaskExecutor(ex).
  asio::awaitable<void> enter(std::string name, TaskFn fn);
  static asio::awaitable<void> Run(Group* g, std::string name, uint64_t id, TaskFn fn);
  static asio::awaitable<void> RunLoop(Group* g, rt::Context ctx, std::string name, LoopFn fn);
  void Done();

  std::string name_;
  rt::Clock& clock_;
  mutable rt::WaitList waiters_;  // its mutex guards count_
  size_t count_ = 0;
  std::condition_variable idle_;
};

}  // namespace vrx::safe
