// Geo data: indexing generated list files beside sha256sum of the same
// files, compiling a category (time and heap per domain), and matching
// names and addresses beside the plain structures one would reach for.
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unordered_set>

#include "engine/internal/geo/geotest/gen.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/geo/mapfile.h"
#include "engine/internal/geo/matcher.h"

namespace vrx::geo {
namespace {

// Generates random category lists from fixed seeds once per process, writes them to a temporary
// directory and gives the same data to a measured row and its reference. The address matching rows
// use a separate set of 100,000 prefixes, built at first use. Heap figures are the difference
// between two readings of this function, so whatever is allocated between them counts, and the
// measured object must still be alive at the second.
size_t heapInUse() { return mallinfo2().uordblks; }

struct files {
  std::string dir, site, ip;
  std::string siteList;
  std::vector<geotest::SiteEntry> sites;
  files() {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char t[] = "/tmp/geo-bench-XXXXXX";
    dir = mkdtemp(t);
    site = dir + "/geosite.dat";
    ip = dir + "/geoip.dat";
    sites = geotest::RandomSites(1, 10 << 20, 200);
    // One large category, as the biggest published ones are.
    sites[0].Items = geotest::RandomSites(3, 8 << 20, 1)[0].Items;
    // Encoded only after sites[0] got its large item list, so the file, bigEntry and the names
    // drawn by probeNames all come from the same category.
    siteList = geotest::SiteList(sites);
    geotest::WriteFile(site, siteList);
    geotest::WriteFile(ip, geotest::IPList(geotest::RandomIPs(2, 5 << 20, 50)));
  }
  ~files() { std::filesystem::remove_all(dir); }
};

// A static object rather than a leaked pointer, so the destructor runs at normal exit and removes
// the directory.
files& data() {
  static files f;
  return f;
}

void indexFile(benchmark::State& state, const std::string& path, Kind k) {
  for (auto _ : state) {
    // Mapping is timed together with indexing. The index is declared after the mapping and so is
    // destroyed before it.
    auto m = mapFile(path);
    auto ix = buildIndex(nullptr, k, *m);
    if (!ix) state.SkipWithError(ix.error().Message().c_str());
    benchmark::DoNotOptimize(ix);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

void sha256sum(benchmark::State& state, const std::string& path) {
  // The path goes to the shell unquoted, so it must hold no spaces or shell characters. Starting
  // the shell and sha256sum is part of each iteration's elapsed time.
  std::string cmd = "sha256sum " + path + " > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}

void BM_IndexSite(benchmark::State& s) { indexFile(s, data().site, Kind::Site); }
void BM_Sha256sumSite(benchmark::State& s) { sha256sum(s, data().site); }
void BM_IndexIP(benchmark::State& s) { indexFile(s, data().ip, Kind::IP); }
void BM_Sha256sumIP(benchmark::State& s) { sha256sum(s, data().ip); }
BENCHMARK(BM_IndexSite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumSite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexIP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumIP)->Unit(benchmark::kMillisecond);

// Passes on the string's own memory without copying, so the string must outlive the result.
// Callers keep the entry in a named variable for that reason.
Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The encoded first entry (the large category) of the site list.
std::string bigEntry() {
  std::string out;
  walkList(bytesOf(data().siteList), [&](Bytes e) -> Error {
    // Keeps the first entry only; once out is filled, later ones are passed over.
    if (out.empty()) out.assign(asText(e));
    return {};
  });
  return out;
}

void BM_CompileSite(benchmark::State& state) {
  std::string entry = bigEntry();
  uint64_t domains = 0;
  for (auto _ : state) {
    auto c = compileSite(nullptr, bytesOf(entry), "", domains);
    // The first compile is given 0 as its last argument, later ones the count that the one before
    // returned.
    domains = (*c)->Count();
    benchmark::DoNotOptimize(c);
  }
  // Read after the loop, when its compiled categories are gone and the entry is already allocated,
  // so the difference covers what kept holds. For example, 8,000,000 bytes over 200,000 domains
  // would report 40.
  size_t before = heapInUse();
  auto kept = compileSite(nullptr, bytesOf(entry), "", domains);
  size_t held = heapInUse() - before;
  state.counters["domains"] = double(domains);
  state.counters["heap_bytes_per_domain"] = double(held) / double(domains);
}
BENCHMARK(BM_CompileSite)->Unit(benchmark::kMillisecond);

// Names to ask: a third listed, a third below listed ones, a third unknown.
std::vector<std::string> probeNames() {
  std::vector<std::string> names;
  // The fixed seed gives each caller the same 30,000 names in the same order, so the rows stay
  // comparable.
  std::mt19937 r(4);
  const auto& items = data().sites[0].Items;
  for (size_t i = 0; i < 30000; i++) {
    const auto& v = items[r() % items.size()].Value;
    if (i % 3 == 0) names.push_back(v);
    if (i % 3 == 1) names.push_back("www.cdn." + v);
    // The hyphen changes the first label of the listed name: "a.example" becomes something like
    // "x5.unknown-a.example", which is not below "a.example".
    if (i % 3 == 2) names.push_back("x" + std::to_string(r()) + ".unknown-" + v);
  }
  return names;
}

// The large category without its plain keywords, which the reference
// below cannot answer.
std::string bigEntryNamesOnly() {
  std::vector<std::string> items;
  for (const auto& it : data().sites[0].Items)
    if (it.Type != 0) items.push_back(geotest::SiteItemBytes(it));
  return geotest::EntryBytes("names", items);
}

void matchNames(benchmark::State& state, const std::string& entry) {
  size_t before = heapInUse();
  auto m = *compileSite(nullptr, bytesOf(entry), "", 0);
  size_t held = heapInUse() - before;
  // Made after the second heap reading, so the probes don't count as the matcher's memory.
  auto names = probeNames();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m->MatchName(names[i]);
    if (++i == names.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["heap_bytes"] = double(held);
}

void BM_MatchName(benchmark::State& state) { matchNames(state, bigEntryNamesOnly()); }
// With the category's plain keywords (one item in 400), each tried in turn.
void BM_MatchNameWithKeywords(benchmark::State& state) { matchNames(state, bigEntry()); }

// The reference: every name in a hash set, the name and each parent looked
// up (full names and keywords left aside, which only flatters it).
void BM_UnorderedSetSuffixWalk(benchmark::State& state) {
  size_t before = heapInUse();
  std::unordered_set<std::string> set;
  for (const auto& it : data().sites[0].Items)
    if (it.Type != 0) set.insert(it.Value);
  size_t held = heapInUse() - before;
  auto names = probeNames();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    std::string_view n = names[i];
    bool hit = false;
    for (;;) {
      if (set.count(std::string(n))) {
        hit = true;
        break;
      }
      size_t dot = n.find('.');
      if (dot == std::string_view::npos) break;
      n.remove_prefix(dot + 1);
    }
    hits += hit;
    if (++i == names.size()) i = 0;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["heap_bytes"] = double(held);
}
BENCHMARK(BM_MatchName);
BENCHMARK(BM_UnorderedSetSuffixWalk);
BENCHMARK(BM_MatchNameWithKeywords);

struct prefixes {
  std::vector<std::pair<uint32_t, uint32_t>> v4;  // address, mask
  std::shared_ptr<const IPCategory> m;
  std::vector<wire::IP> probes;
  std::vector<uint32_t> raw;
  prefixes() {
    std::mt19937 r(6);
    std::vector<std::string> items;
    for (int i = 0; i < 100000; i++) {
      // Prefix lengths run from 12 to 24, so the shift stays between 8 and 20; a length of 0 would
      // shift by 32, which is undefined. The address is masked here because the linear scan
      // compares it with a masked probe. For length 24 the mask is 0xffffff00.
      uint32_t bits = 12 + r() % 13, a = uint32_t(r()) & (~0u << (32 - bits));
      v4.push_back({a, ~0u << (32 - bits)});
      // Four bytes, highest first. Building from a character list keeps zero bytes, which a C
      // string would end at.
      std::string b = {char(a >> 24), char(a >> 16), char(a >> 8), char(a)};
      items.push_back(geotest::IPItemBytes({b, bits}));
    }
    std::string entry = geotest::EntryBytes("x", items);
    // The entry ends with this constructor while m lives on, so the compiled category must not
    // refer to the entry's bytes.
    m = *compileIP(nullptr, bytesOf(entry));
    for (int i = 0; i < 4096; i++) {
      uint32_t a = uint32_t(r());
      // The same address is kept in both forms at the same index, so the two address benchmarks
      // ask identical questions.
      raw.push_back(a);
      probes.push_back(wire::IP::V4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}));
    }
  }
};

prefixes& ranges() {
  static prefixes p;
  return p;
}

void BM_MatchAddr(benchmark::State& state) {
  auto& p = ranges();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += p.m->MatchAddr(p.probes[i]);
    // Wraps by mask, which works because there are 4096 probes, a power of two. Another probe
    // count needs this changed here and in the linear scan.
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["ranges"] = double(p.m->V4().size());
}

void BM_LinearPrefixScan(benchmark::State& state) {
  auto& p = ranges();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    uint32_t a = p.raw[i];
    bool hit = false;
    // Prefixes stand in random order and the first match ends the scan, so a miss costs all
    // 100,000 comparisons.
    for (const auto& [net, mask] : p.v4)
      if ((a & mask) == net) {
        hit = true;
        break;
      }
    hits += hit;
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MatchAddr);
BENCHMARK(BM_LinearPrefixScan);

}  // namespace
}  // namespace vrx::geo

BENCHMARK_MAIN();
