// The fake-address table on the capture's packet path (address to name, and
// the use that follows) beside a std::unordered_map under one mutex, and the
// table file's save and load of 16,384 names beside a raw write and read of
// the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "engine/internal/dns/table.h"

namespace {

namespace ip = boost::asio::ip;
using vrx::Error;
using vrx::Result;
using namespace vrx::dns;

// Times address-to-name lookups on a table of 65,536 names, with one thread and with eight, then
// whole-file saves and loads with 16,384 names. The lookup rows walk the same sequence of
// addresses through addrOf, so the table and the map answer the same questions. Tables are built
// at first use, before the timed loop, and are never freed. The file rows share one path, which
// each opens truncated and the last one registered removes.
constexpr int names = 65536;

// The /15 holds 131,072 addresses, twice the names asked for. A larger names constant must still
// fit the network, here and in addrOf.
TableOptions engineOptions() {
  return {ip::make_network_v4("198.18.0.0/15"), ip::make_network_v4("198.18.0.1/30"),
          ip::make_network_v6("fd58:a6c2:93d1:f::/64"), names, std::chrono::minutes(10), {}};
}

std::string nameOf(int i) { return "host" + std::to_string(i) + ".cdn.example.com"; }

Table& fullTable() {
  // Initialising a function-local static is thread-safe: of eight threads arriving together one
  // fills the table and the others wait for it.
  static Table* t = [] {
    auto* t = new Table(engineOptions());
    for (int i = 0; i < names; ++i) t->Fake(nameOf(i));
    return t;
  }();
  return *t;
}

// The reference: the same addresses and names in one map under one mutex.
struct Reference {
  std::mutex mu;
  std::unordered_map<ip::address, std::string> byAddr;
};
Reference& fullReference() {
  static Reference* r = [] {
    auto* r = new Reference;
    for (int i = 0; i < names; ++i) {
      r->byAddr.emplace(ip::address(ip::make_address_v4(ip::make_address_v4("198.18.0.4").to_uint() + i)), nameOf(i));
    }
    return r;
  }();
  return *r;
}

ip::address addrOf(uint32_t i) { return ip::make_address_v4(ip::make_address_v4("198.18.0.4").to_uint() + i % names); }

void BM_TableLookup(benchmark::State& state) {
  Table& t = fullTable();
  // Spreads the threads' starting points, so that they don't ask for the same address in step.
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto got = t.Lookup(addrOf(i));
    benchmark::DoNotOptimize(got);
    // The step is odd and names is a power of two, so a thread visits all 65,536 addresses before
    // one repeats, in jumps rather than in neighbouring order.
    i += 104729;
  }
}
BENCHMARK(BM_TableLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_MapLookup(benchmark::State& state) {
  Reference& r = fullReference();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::string name;
    {
      std::lock_guard lock(r.mu);
      auto it = r.byAddr.find(addrOf(i));
      // The name is copied while the lock is held, since the map's string may be read only under
      // it. The copy outlives the block, so the mutex is free before the result is consumed.
      if (it != r.byAddr.end()) name = it->second;
    }
    benchmark::DoNotOptimize(name);
    i += 104729;
  }
}
// Real time counts the wait for the mutex, which a blocked thread's CPU time would leave out.
BENCHMARK(BM_MapLookup)->Threads(1)->Threads(8)->UseRealTime();

// Lookup and the use that the capture marks after it.
void BM_TableLookupTouch(benchmark::State& state) {
  Table& t = fullTable();
  uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto a = addrOf(i);
    auto got = t.Lookup(a);
    t.Touch(a);
    benchmark::DoNotOptimize(got);
    i += 104729;
  }
}
BENCHMARK(BM_TableLookupTouch)->Threads(1)->Threads(8)->UseRealTime();

// The file: 16,384 names saved to and loaded from a file.
std::string benchPath() { return "/tmp/bench-fakeip-" + std::to_string(getpid()) + ".bin"; }

Table& savedTable() {
  static Table* t = [] {
    auto* t = new Table(engineOptions());
    for (int i = 0; i < 16384; ++i) t->Fake(nameOf(i));
    return t;
  }();
  return *t;
}

// Needs Save to pass the whole file in one call: assign replaces what came before, just as
// writeAll truncates on each call.
std::vector<uint8_t> fileBytes() {
  std::vector<uint8_t> out;
  savedTable().Save([&](std::span<const uint8_t> b) {
    out.assign(b.begin(), b.end());
    return Error{};
  });
  return out;
}

// Truncates and rewinds first, so each iteration rewrites the file instead of extending it. A
// short write goes on with the rest: 60 of 100 bytes written leaves a span of 40.
Error writeAll(int fd, std::span<const uint8_t> b) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return vrx::errs::Errno(errno);
  while (!b.empty()) {
    ssize_t n = write(fd, b.data(), b.size());
    if (n < 0) return vrx::errs::Errno(errno);
    b = b.subspan(n);
  }
  return {};
}

void BM_Save(benchmark::State& state) {
  Table& t = savedTable();
  int fd = open(benchPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  for (auto _ : state) {
    if (t.Save([&](std::span<const uint8_t> b) { return writeAll(fd, b); })) state.SkipWithError("save");
  }
  // Serialises once more only to learn the size, after the loop so that it isn't timed.
  state.SetBytesProcessed(state.iterations() * fileBytes().size());
  close(fd);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_RawWrite(benchmark::State& state) {
  auto bytes = fileBytes();
  int fd = open(benchPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  for (auto _ : state) {
    if (writeAll(fd, bytes)) state.SkipWithError("write");
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  close(fd);
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);

// Reads from the descriptor's current offset, so the caller rewinds before each load. A result of
// 0 means end of file.
ByteReader fdReader(int fd) {
  return [fd](std::span<uint8_t> dst) -> Result<size_t> {
    ssize_t n = read(fd, dst.data(), dst.size());
    if (n < 0) return vrx::errs::Errno(errno);
    return static_cast<size_t>(n);
  };
}

void BM_Load(benchmark::State& state) {
  auto bytes = fileBytes();
  int fd = open(benchPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  writeAll(fd, bytes);
  Table t(engineOptions());
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    if (t.Load(fdReader(fd))) state.SkipWithError("load");
  }
  // The same table takes every load, so this count also shows that repeated loads neither add up
  // nor lose names.
  if (t.Names() != 16384) state.SkipWithError("names");
  state.SetBytesProcessed(state.iterations() * bytes.size());
  close(fd);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_RawRead(benchmark::State& state) {
  auto bytes = fileBytes();
  int fd = open(benchPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  writeAll(fd, bytes);
  // The spare byte keeps the last request above zero, so the loop ends on the end of file that
  // read reports.
  std::vector<uint8_t> into(bytes.size() + 1);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    size_t got = 0;
    while (ssize_t n = read(fd, into.data() + got, into.size() - got)) {
      // A failed read gives -1, which the while condition takes as true, so it must be caught
      // before it is added to got.
      if (n < 0) break;
      got += n;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
  close(fd);
  unlink(benchPath().c_str());
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
