#include "engine/internal/safe/safe.h"

#include <execinfo.h>
#include <sched.h>
#include <unistd.h>

#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/crash.h"
#include "engine/internal/safe/crashtext.h"

namespace vrx::safe {
namespace {

std::mutex handlersMu;
std::shared_ptr<const PanicHandler> onPanic;
std::shared_ptr<const FatalHandler> onFatal;
std::atomic<uint64_t> panics{0};
std::atomic<int64_t> live{0};

std::mutex tasksMu;
std::map<uint64_t, TaskInfo> tasks;
std::atomic<uint64_t> nextTask{0};

std::shared_ptr<const PanicHandler> PanicHandlerNow() {
  std::lock_guard lock(handlersMu);
  return onPanic;
}

std::shared_ptr<const FatalHandler> FatalHandlerNow() {
  std::lock_guard lock(handlersMu);
  return onFatal;
}

void Report(std::string_view name, std::string_view value, std::string_view stack) {
  panics.fetch_add(1);
  // A broken handler or logger must not take the reporting task down.
  try {
    if (auto h = PanicHandlerNow()) {
      (*h)(name, value, stack);
    } else {
      logx::Default()->Error("goroutine panicked", "goroutine", name, "panic", value, "stack", stack);
    }
  } catch (...) {
  }
}

void Fatal(std::string_view name, std::string_view value) {
  try {
    if (auto h = FatalHandlerNow()) {
      (*h)(name, value);
    } else {
      logx::Default()->Error("goroutine keeps panicking and no fatal handler is set", "goroutine", name, "panic",
                             value);
    }
  } catch (...) {
  }
}

uint64_t Register(std::string name, std::string group) {
  uint64_t id = nextTask.fetch_add(1) + 1;
  std::lock_guard lock(tasksMu);
  tasks.emplace(id, TaskInfo{id, std::move(name), std::move(group), std::chrono::system_clock::now()});
  return id;
}

void Unregister(uint64_t id) {
  std::lock_guard lock(tasksMu);
  tasks.erase(id);
}

}  // namespace

// Crash reports take the stack where the crash was caught: the frames of the
// crashed function are unwound by then, but the task's entry and its caller
// remain.
std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  free(symbols);
  return out;
}

void detail::writeTasksForCrash(const int* fds, int nfds) {
  auto emit = [&](const crashText& t) {
    for (int i = 0; i < nfds; i++) writeAll(fds[i], {t.data(), t.size()});
  };
  crashText t;
  // Never wait for the table: the crashing thread may hold its lock. A
  // try-lock is one atomic exchange.
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; i++) {
    locked = tasksMu.try_lock();
    if (!locked) ::sched_yield();
  }
  if (!locked) {
    emit(t.add("task list unavailable: the task table stayed busy\n"));
    return;
  }
  emit(t.add("tasks running: ").num(static_cast<int64_t>(tasks.size())).add("\n"));
  for (const auto& [id, task] : tasks) {
    t.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(task.started.time_since_epoch()).count();
    t.add("  \"").add(task.name).add("\" in group \"").add(task.group).add("\", started ").utc(ms).add("\n");
    emit(t);
  }
  tasksMu.unlock();
}

void SetPanicHandler(PanicHandler h) {
  std::lock_guard lock(handlersMu);
  onPanic = h ? std::make_shared<const PanicHandler>(std::move(h)) : nullptr;
}

void SetFatalHandler(FatalHandler h) {
  std::lock_guard lock(handlersMu);
  onFatal = h ? std::make_shared<const FatalHandler>(std::move(h)) : nullptr;
}

uint64_t Panics() { return panics.load(); }
int64_t Live() { return live.load(); }

std::vector<TaskInfo> Tasks() {
  std::lock_guard lock(tasksMu);
  std::vector<TaskInfo> out;
  out.reserve(tasks.size());
  for (const auto& [id, t] : tasks) out.push_back(t);
  return out;
}

std::string CrashValue(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const ErrorException& e) {
    return e.error().Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const Error& e) {
    return e.Message();
  } catch (...) {
    return "unknown exception";
  }
}

bool Call(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return false;
  } catch (...) {
    Report(name, CrashValue(std::current_exception()), Stack());
    return true;
  }
}

asio::awaitable<bool> CallAwait(std::string name, std::function<asio::awaitable<void>()> fn) {
  std::exception_ptr crash;
  std::string stack;
  try {
    co_await fn();
  } catch (...) {
    crash = std::current_exception();
    stack = Stack();
  }
  if (!crash) co_return false;
  Report(name, CrashValue(crash), stack);
  co_return true;
}

Group::Group(std::string name, rt::Clock& clock) : name_(std::move(name)), clock_(clock) {}

Group::~Group() {
  std::lock_guard lock(waiters_.Mutex());
  if (count_ != 0) {
    // Tasks would resume into a destroyed group.
    logx::Default()->Error("task group destroyed while its tasks run", "group", name_, "tasks", count_);
    std::abort();
  }
}

asio::awaitable<void> Group::enter(std::string name, TaskFn fn) {
  {
    std::lock_guard lock(waiters_.Mutex());
    ++count_;
  }
  live.fetch_add(1);
  uint64_t id = Register(name, name_);
  return Run(this, std::move(name), id, std::move(fn));
}

void Group::Go(std::string name, asio::any_io_executor ex, TaskFn fn) {
  // Spawning alone would run the task inside its starter, up to its first
  // wait, whenever the starter already runs on ex: a starter holding a lock
  // the task takes would deadlock, and one in the middle of changing state
  // would be re-entered. The loop's queue lets the starter finish first.
  auto task = enter(std::move(name), std::move(fn));
  ex = rt::TaskExecutor(std::move(ex));
  asio::post(ex, [ex, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

void Group::GoNow(std::string name, asio::any_io_executor ex, TaskFn fn) {
  // The spawn's first step is a dispatch: in place on ex's own thread,
  // queued from any other.
  auto task = enter(std::move(name), std::move(fn));
  asio::co_spawn(rt::TaskExecutor(std::move(ex)), std::move(task), asio::detached);
}

asio::awaitable<void> Group::Run(Group* g, std::string name, uint64_t id, TaskFn fn) {
  // fn stays in this frame until the group has counted the task out: it
  // may hold the last reference to the group's owner.
  co_await CallAwait(std::move(name), [&fn] { return fn(); });
  Unregister(id);
  live.fetch_sub(1);
  g->Done();
}

void Group::Loop(rt::Context ctx, std::string name, asio::any_io_executor ex, LoopFn fn) {
  std::string taskName = name;
  // Not a coroutine: it only hands its by-value arguments to RunLoop.
  TaskFn task = [this, ctx, name = std::move(name), fn = std::move(fn)] { return RunLoop(this, ctx, name, fn); };
  Go(std::move(taskName), std::move(ex), std::move(task));
}

asio::awaitable<void> Group::RunLoop(Group* g, rt::Context ctx, std::string name, LoopFn fn) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt::Clock& clock = g->clock_;
  rt::Duration delay = backoffMin;
  std::deque<rt::TimePoint> crashes;
  for (;;) {
    rt::TimePoint start = clock.Now();
    std::exception_ptr crash;
    std::string stack;
    try {
      co_await fn(ctx);
    } catch (...) {
      crash = std::current_exception();
      stack = Stack();
    }
    if (!crash) co_return;
    std::string value = CrashValue(crash);
    Report(name, value, stack);
    rt::TimePoint now = clock.Now();
    if (now - start > panicWindow) delay = backoffMin;
    crashes.push_back(now);
    while (!crashes.empty() && now - crashes.front() > panicWindow) crashes.pop_front();
    if (crashes.size() >= panicsToExit) {
      Fatal(name, value);
      delay = backoffMax;
    }
    auto woke = co_await (clock.Sleep(delay) || ctx.Done());
    if (woke.index() == 1) co_return;
    delay = std::min<rt::Duration>(delay * 2, backoffMax);
  }
}

void Group::Done() {
  rt::WaitList::Batch batch;
  {
    std::lock_guard lock(waiters_.Mutex());
    if (--count_ != 0) return;
    batch = waiters_.TakeAllLocked();
    idle_.notify_all();
  }
  rt::WaitList::Complete(std::move(batch));
}

asio::awaitable<void> Group::Wait() {
  for (;;) {
    co_await waiters_.AsyncWait([this] { return count_ == 0; }, asio::use_awaitable);
    std::lock_guard lock(waiters_.Mutex());
    if (count_ == 0) co_return;
  }
}

void Group::WaitBlocking() {
  std::unique_lock lock(waiters_.Mutex());
  idle_.wait(lock, [this] { return count_ == 0; });
}

size_t Group::Running() const {
  std::lock_guard lock(waiters_.Mutex());
  return count_;
}

}  // namespace vrx::safe
