// One snapshot of the TCP table with its owners, in a namespace holding
// VRX_SOCKETS TCP sockets (default 20,000) spread over VRX_PROCS processes
// (default 500), beside `ss -tanp` on the same namespace in the same run.
// BM_Snapshot/1 asks for one connection, as a batch of lookups usually
// does (the walk of /proc stops once its socket is found); BM_Snapshot/0
// asks for every socket, so that the walk covers every process as ss's
// does. Needs root; each process holds its own listener and pairs of
// connected sockets. The fixture's processes are children of one program,
// which ends (SIGTERM) with the run; its children ask to end with it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "engine/internal/procinfo/procinfo.h"
#include "engine/internal/routes/netnstest/netns.h"

namespace {

namespace nt = vrx::netnstest;
using namespace vrx::procinfo;

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v ? size_t(std::strtoull(v, nullptr, 10)) : def;
}

struct fixture {
  std::unique_ptr<nt::Namespace> ns;
  std::vector<std::unique_ptr<nt::Process>> procs;
  std::unique_ptr<source> src;
  std::string why;
  size_t sockets = 0;

  fixture() {
    if (auto u = nt::Unavailable()) {
      why = *u;
      return;
    }
    auto made = nt::Namespace::New("pib");
    if (!made) {
      why = made.error().Message();
      return;
    }
    ns = std::move(*made);
    size_t nproc = envSize("VRX_PROCS", 500), nsock = envSize("VRX_SOCKETS", 20000);
    size_t pairs = std::max<size_t>(1, nsock / nproc / 2);
    std::string ready = "/tmp/vrx-bench-procinfo-" + ns->Name();
    std::filesystem::create_directories(ready);
    // One program forks the others, so that they share its memory.
    std::string script =
        "import socket,sys,os,time,ctypes\n"
        "for n in range(" + std::to_string(nproc) + "):\n"
        " if os.fork()==0:\n"
        "  ctypes.CDLL(None).prctl(1,15)\n"
        "  l=socket.socket();l.bind(('127.0.0.1',0));l.listen(4096)\n"
        "  keep=[]\n"
        "  for i in range(" + std::to_string(pairs) + "):\n"
        "   c=socket.create_connection(l.getsockname());a,_=l.accept();keep+=[c,a]\n"
        "  open(sys.argv[1]+'/'+str(os.getpid()),'w').close()\n"
        "  time.sleep(3600)\n"
        "time.sleep(3600)\n";
    auto p = nt::Process::Start(*ns, {"/usr/bin/python3", "-c", script, ready});
    if (!p) {
      why = p.error().Message();
      return;
    }
    procs.push_back(std::move(*p));
    for (int i = 0; i < 600; i++) {
      size_t n = std::distance(std::filesystem::directory_iterator(ready), {});
      if (n >= nproc) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::filesystem::remove_all(ready);
    sockets = nproc * pairs * 2;
    nt::Enter in(*ns);
    auto s = newSystemSource();
    if (!s) {
      why = s.error().Message();
      return;
    }
    src = std::move(*s);
  }
};

fixture& fix() {
  static fixture f;
  return f;
}

void BM_Snapshot(benchmark::State& state) {
  auto& f = fix();
  if (!f.src) {
    state.SkipWithError(f.why.c_str());
    return;
  }
  std::vector<uint8_t> buf(maxTable);
  // One connection of the last process, or every socket.
  std::optional<row> one;
  if (state.range(0) == 1) {
    auto filled = f.src->fill(kind::tcp4, buf, {});
    auto t = parseTable(kind::tcp4, std::span<const uint8_t>(buf.data(), filled.n));
    if (t && t->Size() > 0) one = t->At(t->Size() - 1);
  }
  source::wantedFunc wanted;
  if (one) {
    wanted = [&](const row& r) { return r.local == one->local && r.remote == one->remote; };
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto filled = f.src->fill(kind::tcp4, buf, wanted);
    auto t = parseTable(kind::tcp4, std::span<const uint8_t>(buf.data(), filled.n));
    rows = t ? t->Size() : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = double(rows);
  state.counters["sockets"] = double(f.sockets);
}
BENCHMARK(BM_Snapshot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SS(benchmark::State& state) {
  auto& f = fix();
  if (!f.src) {
    state.SkipWithError(f.why.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = f.ns->Run("ss -tanp > /dev/null");
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
}
BENCHMARK(BM_SS)->Unit(benchmark::kMillisecond)->UseRealTime();

// What BM_SS spends on starting a program in the namespace, to subtract.
void BM_Spawn(benchmark::State& state) {
  auto& f = fix();
  if (!f.src) {
    state.SkipWithError(f.why.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = f.ns->Run("true");
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
}
BENCHMARK(BM_Spawn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
