// diag.dump: a folder in the data directory's "logs" with the live tasks
// and a record of the process's run time and memory, for reading after the
// fact what a misbehaving engine was doing.
#include <malloc.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/read.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/logx/crash.h"
#include "engine/internal/methods/handler.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/stats/public.h"
#include "engine/internal/watchdog/dump.h"

namespace vrx::methods {
namespace {

// The allocator's view (mallinfo2) and the kernel's (/proc/self/status),
// in bytes.
struct dumpMemory {
  // The heap figures come from mallinfo2, the second row from /proc/self/status. The zeros matter:
  // a figure that could not be read is written as 0.
  uint64_t HeapArena = 0, HeapMapped = 0, HeapInUse = 0, HeapFree = 0, HeapReleasable = 0;
  uint64_t RSS = 0, PeakRSS = 0, Virtual = 0, Data = 0;
  static constexpr auto Fields() {
    using M = dumpMemory;
    return std::tuple{Member("heapArena", &M::HeapArena),   Member("heapMapped", &M::HeapMapped),
                      Member("heapInUse", &M::HeapInUse),   Member("heapFree", &M::HeapFree),
                      Member("heapReleasable", &M::HeapReleasable), Member("rss", &M::RSS),
                      Member("peakRss", &M::PeakRSS),       Member("virtual", &M::Virtual),
                      Member("data", &M::Data)};
  }
};

// The content of runtime.json: runtimeFacts fills it and writeDump encodes it. The strings in
// Fields are the names a reader of the dump sees, so renaming one changes the file's format.
struct dumpRuntime {
  int64_t Time = 0;
  std::string Runtime;
  int64_t Threads = 0;  // the process's threads: every loop, pool and helper thread
  int64_t Tasks = 0;    // tasks started through the task groups, still running
  uint64_t Panics = 0;
  int64_t Loops = 0;
  int64_t NumCPU = 0;
  dumpMemory Memory;
  static constexpr auto Fields() {
    using R = dumpRuntime;
    return std::tuple{Member("time", &R::Time),     Member("runtime", &R::Runtime), Member("threads", &R::Threads),
                      Member("tasks", &R::Tasks),   Member("panics", &R::Panics),   Member("loops", &R::Loops),
                      Member("numCPU", &R::NumCPU), Member("memory", &R::Memory)};
  }
};

// The processors online when the program started.
const int64_t startCPUs = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));

// A "Name:   123 kB" or "Name:   7" line of /proc/self/status, in bytes
// for kB values; 0 when absent.
uint64_t statusField(std::string_view status, std::string_view name) {
  // Walks the text line by line. A last line without a newline ends at the text's size, which puts
  // at beyond it and ends the loop.
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    auto line = status.substr(at, end - at);
    at = end + 1;
    // The length test comes first, so that line[name.size()] exists. The colon must follow the
    // name directly, otherwise a longer field name with the same beginning would match too.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    uint64_t v = 0;
    size_t i = name.size() + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    // Stops at the first non-digit and leaves the unit in the rest of the line: "VmRSS:   2048 kB"
    // gives v = 2048, then " kB" makes it 2048 * 1024 = 2097152. "Threads:   7" has no unit and
    // stays 7.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) v = v * 10 + uint64_t(line[i] - '0');
    return line.substr(i).find("kB") != std::string_view::npos ? v * 1024 : v;
  }
  return 0;
}

dumpRuntime runtimeFacts(int64_t timeMs, size_t loops) {
  dumpRuntime r;
  r.Time = timeMs;
  r.Runtime = fmt::format("{}, glibc {}", __VERSION__, ::gnu_get_libc_version());
  r.Tasks = safe::Live();
  r.Panics = safe::Panics();
  r.Loops = int64_t(loops);
  r.NumCPU = startCPUs;
  struct mallinfo2 mi = ::mallinfo2();
  r.Memory.HeapArena = mi.arena;
  r.Memory.HeapMapped = mi.hblkhd;
  // uordblks leaves out the blocks that malloc took straight from mmap; hblkhd counts those, so
  // the memory in use is the sum of both.
  r.Memory.HeapInUse = mi.uordblks + mi.hblkhd;
  r.Memory.HeapFree = mi.fordblks;
  r.Memory.HeapReleasable = mi.keepcost;
  // Reads at most 64 KiB. When the read fails the dump still goes on, with the kernel's memory
  // figures at 0 and the thread count raised to 1 below.
  if (auto st = config::ReadFileBounded("/proc/self/status", 1 << 16)) {
    r.Threads = int64_t(statusField(*st, "Threads"));
    r.Memory.RSS = statusField(*st, "VmRSS");
    r.Memory.PeakRSS = statusField(*st, "VmHWM");
    r.Memory.Virtual = statusField(*st, "VmSize");
    r.Memory.Data = statusField(*st, "VmData");
  }
  // The thread writing this is one.
  r.Threads = std::max<int64_t>(r.Threads, 1);
  return r;
}

// Writes the dump of a start at timeMs into dataDir; blocking. Gives the
// folder.
Result<std::string> writeDump(const std::string& dataDir, int64_t timeMs, size_t loops, logx::Logger& log) {
  // Pruning is best effort: a failure is logged and the dump goes on, whereas each failure further
  // down ends it with an error.
  if (auto err = logx::Prune(dataDir, logx::PruneKeep, logx::PruneMaxBytes))
    log.Warn("methods: pruning before a diagnostic dump failed", "err", err);
  const std::string dir = dataDir + "/logs/diag-" + std::to_string(timeMs);
  if (auto err = logx::makeDirs(dir)) return errs::Errorf("methods: diag dump: %w", err);
  // The task list goes first, so it is already on disk if gathering or encoding the runtime facts
  // fails.
  if (auto r = config::WriteFileAtomic(dir + "/tasks.txt", watchdog::taskDump(), 0600); !r)
    return errs::Errorf("methods: diag dump: %w", r.error());
  auto facts = api::Encode(runtimeFacts(timeMs, loops));
  if (!facts) return errs::Errorf("methods: diag dump: runtime: %w", facts.error());
  if (auto r = config::WriteFileAtomic(dir + "/runtime.json", jsonx::IndentJSON(*facts, "", "  ") + "\n", 0600); !r)
    return errs::Errorf("methods: diag dump: %w", r.error());
  return dir;
}

}  // namespace

// Claims the single dump slot under dumpMu_, runs writeDump on a pool thread, and frees the slot
// when the coroutine ends. The answer carries the folder's path.
asio::awaitable<Result<std::string>> Handler::diagDump(rt::Context, const control::Caller&, std::string_view raw) {
  // Checked before the slot is claimed, so a malformed call does not use up the interval.
  if (auto r = withoutParams(raw); !r) co_return r.error();
  asio::thread_pool* pool = o_.Blocking;
  {
    // The block ends the lock before the co_await below: a mutex must not stay held while the
    // coroutine is suspended, since it may resume on another thread.
    std::lock_guard lock(dumpMu_);
    auto now = clock_.Now();
    // Both tests are needed: dumping_ refuses a second dump even if the first takes longer than
    // dumpEvery. The interval counts from the start of a dump, and a failed one counts as well.
    if (dumping_ || (lastDump_ && now - *lastDump_ < dumpEvery))
      co_return apiErr("BUSY", "a diagnostic dump runs or was taken within the last minute");
    dumping_ = true;
    lastDump_ = now;
    if (!pool) {
      // Made at the first dump that finds no configured pool, then kept for later ones. The lock
      // keeps two calls from creating it twice.
      if (!ownPool_) ownPool_ = std::make_unique<asio::thread_pool>(1);
      pool = ownPool_.get();
    }
  }
  // Clears the mark on each way out from here, an error or an exception included. Without it one
  // failed dump would leave dumping_ set and later calls would be told BUSY.
  struct clearMark {
    Handler* h;
    ~clearMark() {
      std::lock_guard lock(h->dumpMu_);
      h->dumping_ = false;
    }
  } clear{this};
  const int64_t timeMs = stats::UnixMilli(clock_.Wall());
  // Runs on a pool thread, so it carries its own copies of the directory, the stamp and the loop
  // count; the logger is reached by pointer and must outlive the write.
  auto write = [dataDir = eng_->Info().DataDir, timeMs, loops = o_.Loops, log = &log_] {
    return writeDump(dataDir, timeMs, loops, *log);
  };
  auto dir = co_await rt::RunBlocking(*pool, write);
  if (!dir) co_return dir.error();
  log_.Info("diagnostic dump written", "path", *dir);
  co_return api::Encode(DumpResult{*dir});
}

}  // namespace vrx::methods
