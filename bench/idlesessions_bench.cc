// What idle sessions cost: state.range(0) pairs of a client and a node
// session in one process, each pair over one carrier of its own on
// loopback, nothing moving. Reported per session (half a pair): the budget
// it holds beyond its window reservation, the heap it takes beyond its
// carrier's, its carrier's heap, and the process's resident growth per pair;
// heap figures leave out the record buffers idle in the pool, which it
// reports apart.
//
//   bench_idlesessions --benchmark_counters_tabular=true
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace {

using namespace vrx;
using namespace vrx::session;

int64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t heapBytes() {
  malloc_trim(0);
  return static_cast<int64_t>(mallinfo2().uordblks);
}

// Record buffers the pool keeps for whoever asks next: a cache of the
// process, bounded whatever the number of sessions, not held by any one.
// The loop threads' own caches (a few blocks each) are not seen from here.
int64_t pooledBytes() {
  return static_cast<int64_t>(bufpool::detail::Idle(bufpool::RecordSize) * bufpool::RecordSize);
}

void settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

void BM_IdleSessions(benchmark::State& state, link::Kind kind) {
  const auto n = static_cast<size_t>(state.range(0));
  rt::Loops loops(4);
  sessiontest::Pairs pairs(loops, 0, 1);
  auto clientBudget = bufpool::NewBudget(int64_t{1} << 40), nodeBudget = bufpool::NewBudget(int64_t{1} << 40);
  std::vector<sessiontest::CarrierPair> carriers;
  std::vector<std::shared_ptr<Session>> sessions;
  for (auto _ : state) {
    const int64_t rss0 = residentBytes(), heap0 = heapBytes(), pooled0 = pooledBytes();
    for (size_t i = 0; i < n; i++) {
      auto p = pairs.Make(kind, i + 1);
      if (!p) {
        state.SkipWithError("carrier failed");
        break;
      }
      carriers.push_back(*p);
    }
    settle();
    const int64_t heap1 = heapBytes(), pooled1 = pooledBytes();
    for (size_t i = 0; i < carriers.size(); i++) {
      auto [c, nc] = sessiontest::ConfigPair({.Node = {256 << 10, 4 << 20},
                                              .MaxStreams = 1000,
                                              .ClientBudget = clientBudget,
                                              .NodeBudget = nodeBudget,
                                              .ClientExecutor = loops.At(2).get_executor(),
                                              .NodeExecutor = loops.At(3).get_executor()});
      auto client = *Session::New(c), node = *Session::New(nc);
      sessions.push_back(client);
      sessions.push_back(node);
      if (!client->Attach(carriers[i].Client) || !node->Attach(carriers[i].Node)) {
        state.SkipWithError("attach failed");
        break;
      }
    }
    settle();
    const int64_t rss2 = residentBytes(), heap2 = heapBytes(), pooled2 = pooledBytes();
    int64_t windows = 0;
    for (auto& s : sessions) windows += static_cast<int64_t>(s->windowReserved());
    const int64_t budget = clientBudget->Used() + nodeBudget->Used();
    const double count = static_cast<double>(sessions.size());
    state.counters["sessions"] = count;
    state.counters["budget_per_session"] = static_cast<double>(budget) / count;
    state.counters["budget_beyond_windows_per_session"] = static_cast<double>(budget - windows) / count;
    state.counters["session_heap_per_session"] = static_cast<double>(heap2 - pooled2 - (heap1 - pooled1)) / count;
    state.counters["carrier_heap_per_end"] = static_cast<double>(heap1 - pooled1 - (heap0 - pooled0)) / count;
    state.counters["pool_idle_MiB"] = static_cast<double>(pooled2) / (1 << 20);
    state.counters["rss_per_pair"] = static_cast<double>(rss2 - rss0) / (count / 2);
    state.counters["rss_total_MiB"] = static_cast<double>(rss2 - rss0) / (1 << 20);
  }
  for (auto& s : sessions) s->Close(wire::CodeNoError, "");
  for (auto& s : sessions) s->WaitBlocking();
  sessions.clear();
  carriers.clear();
  loops.Stop();
}
BENCHMARK_CAPTURE(BM_IdleSessions, tls, link::TLS)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleSessions, tcp, link::TCP)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
