// Deciding flows with the compiled rule set beside the rules scanned one by
// one, in the same run: a full list (256 rules, 16,384 entries) and the three
// rules a new configuration starts with, over a mix of flows known by name,
// by address, and by both. A compiled flow loads the set from the holder
// once and decides on it, as the dispatcher does; the allocs/op counter
// shows what a decision allocates once warm, and the eight-thread rows show
// whether loading the set scales.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/internal/policy/holder.h"
#include "engine/internal/policy/policytest/flows.h"
#include "engine/internal/policy/policytest/linear.h"

#include "bench/allocations.h"

namespace vrx::policy {
namespace {

using bench::allocations;
using bench::reportAllocations;

using policytest::Flow;

struct workload {
  std::vector<Rule> rules;
  Default def{"node", "auto"};
  std::vector<flow::Meta> flows;
};

std::string v4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

// 256 rules: 128 by name (8,192 suffixes, 1,984 full names, 64 keywords), 64
// by address (4,096 prefixes of IPv4 and IPv6), 32 by port range (1,024), 32
// by application (1,024), shuffled so that each kind is spread over the
// decision order. 2,048 flows: a third each by name, by address, and by
// name with its resolved address; three in four meet some rule.
workload full() {
  std::mt19937 rng(7);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const char* tlds[] = {"com", "net", "org", "io", "dev", "app", "info", "xyz"};
  workload w;
  std::vector<std::string> suffixes;
  std::vector<std::pair<uint32_t, int>> v4s;
  std::vector<std::string> names;
  // 8,192 suffixes and 1,984 full names dealt over the 128 name rules, with
  // one keyword in each of the first 64.
  std::vector<std::string> entries;
  for (int k = 0; k < 8192; ++k) {
    std::string s = "s" + std::to_string(k) + ".d" + std::to_string(below(128)) + "." + tlds[below(8)];
    suffixes.push_back(s);
    entries.push_back(s);
  }
  for (int k = 0; k < 1984; ++k) entries.push_back("full:h" + std::to_string(k) + ".d" + std::to_string(below(128)) + ".com");
  std::shuffle(entries.begin(), entries.end(), rng);
  size_t next = 0;
  for (int r = 0; r < 128; ++r) {
    Rule rule{.ID = "name-" + std::to_string(r), .Action = r % 3 ? "node" : "direct", .Node = r % 3 ? "auto" : ""};
    if (r < 64) rule.Domains.push_back("keyword:kw" + std::to_string(r) + "zz");
    while (rule.Domains.size() < 80 && next < entries.size()) rule.Domains.push_back(entries[next++]);
    w.rules.push_back(rule);
  }
  const int v4Bits[] = {16, 20, 24, 28, 32};
  const int v6Bits[] = {32, 48, 56, 64, 128};
  for (int r = 0; r < 64; ++r) {
    Rule rule{.ID = "addr-" + std::to_string(r), .Action = "direct"};
    for (int k = 0; k < 64; ++k) {
      if (k % 4 != 3) {
        int bits = v4Bits[below(5)];
        uint32_t a = rng() | 0x01000000;
        v4s.push_back({a, bits});
        rule.IPs.push_back(v4Text(a) + "/" + std::to_string(bits));
      } else {
        char buf[64];
        std::snprintf(buf, sizeof buf, "2001:db8:%x:%x::%x/%d", below(65536), below(65536), below(65536), v6Bits[below(5)]);
        rule.IPs.push_back(buf);
      }
    }
    w.rules.push_back(rule);
  }
  for (int r = 0; r < 32; ++r) {
    Rule rule{.ID = "port-" + std::to_string(r), .Network = r % 2 ? "udp" : "", .Action = "block"};
    for (int k = 0; k < 32; ++k) {
      uint32_t lo = 1024 + below(59000);
      rule.Ports.push_back(std::to_string(lo) + "-" + std::to_string(lo + below(40)));
    }
    w.rules.push_back(rule);
  }
  for (int r = 0; r < 32; ++r) {
    Rule rule{.ID = "app-" + std::to_string(r), .Action = "node", .Node = "n" + std::to_string(r % 4)};
    for (int k = 0; k < 32; ++k) {
      std::string name = "tool" + std::to_string(r) + "_" + std::to_string(k);
      names.push_back(name);
      rule.Apps.push_back(k % 2 ? name : "/opt/app" + std::to_string(r) + "/bin/" + name);
    }
    w.rules.push_back(rule);
  }
  std::shuffle(w.rules.begin(), w.rules.end(), rng);

  auto address = [&](bool hit) {
    if (!hit) return v4Text(rng() | 0xC0000000);  // rarely inside a random prefix
    auto [a, bits] = v4s[below(static_cast<uint32_t>(v4s.size()))];
    uint32_t host = bits == 32 ? 0 : rng() & ((1u << (32 - bits)) - 1);
    return v4Text((a & ~((bits == 32 ? 0 : (1u << (32 - bits)) - 1))) | host);
  };
  for (int i = 0; i < 2048; ++i) {
    bool hit = below(4) != 0;
    Flow f;
    f.port = 443;
    f.path = "/usr/bin/prog" + std::to_string(i % 50);
    f.name = "prog" + std::to_string(i % 50);
    switch (i % 3) {
      case 0:
        f.dest = hit ? "www." + suffixes[below(static_cast<uint32_t>(suffixes.size()))]
                     : "h" + std::to_string(i) + ".nomatch" + std::to_string(i % 7) + ".org";
        break;
      case 1:
        f.dest = address(hit);
        break;
      default:
        f.dest = "api" + std::to_string(i) + ".service" + std::to_string(i % 11) + ".net";
        f.addr = address(hit);
    }
    if (i % 16 == 5) f.name = names[below(static_cast<uint32_t>(names.size()))];
    if (i % 16 == 9) f.port = static_cast<uint16_t>(1024 + below(60000));
    w.flows.push_back(policytest::MakeMeta(f));
  }
  return w;
}

// The rules a new configuration starts with: two connectivity-check names,
// the private and local address ranges, and local names.
workload defaults() {
  workload w;
  w.rules = {
      Rule{.ID = "connectivity", .Domains = {"connectivity-check.example", "dns-check.example"}, .Action = "direct"},
      Rule{.ID = "lan-ips",
           .Order = 10,
           .IPs = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "::1/128",
                   "fc00::/7", "fe80::/10"},
           .Action = "direct"},
      Rule{.ID = "lan-names", .Order = 20, .Domains = {"localhost", "local", "home.arpa"}, .Action = "direct"},
  };
  const char* dests[] = {"www.example.com", "93.184.216.34", "192.168.1.20", "printer.local", "2606:4700::1111",
                         "cdn.example.net", "10.1.2.3", "api.example.org"};
  for (int i = 0; i < 2048; ++i) {
    Flow f{.dest = dests[i % 8], .path = "/usr/bin/curl", .name = "curl"};
    if (i % 8 == 7) f.addr = "1.2.3.4";
    w.flows.push_back(policytest::MakeMeta(f));
  }
  return w;
}

const workload& fullLoad() {
  static const workload w = full();
  return w;
}
const workload& defaultLoad() {
  static const workload w = defaults();
  return w;
}
const workload& load(int which) { return which == 0 ? fullLoad() : defaultLoad(); }

Holder& holderOf(int which) {
  static Holder* holders[2] = {};
  static std::once_flag once[2];
  std::call_once(once[which], [&] {
    auto s = Compile(load(which).rules, load(which).def, nullptr);
    if (!s) std::abort();
    holders[which] = new Holder;
    holders[which]->Store(std::move(*s));
  });
  return *holders[which];
}

// Arg 0: the full list; 1: the three default rules.
void BM_Compiled(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const auto& flows = load(which).flows;
  Holder& h = holderOf(which);
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (const auto& m : flows) benchmark::DoNotOptimize(h.Load()->DecideByApp(m));  // warm
  long before = allocations.load();
  for (auto _ : state) {
    const flow::Meta& m = flows[i++ % flows.size()];
    Holder::Lease set = h.Load();
    benchmark::DoNotOptimize(set->DecideByApp(m));
  }
  if (state.thread_index() == 0) reportAllocations(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compiled)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Compiled)->Arg(0)->Threads(8)->UseRealTime();

// The set decided on directly, without the holder: what eight threads cost
// each other through the machine alone (shared caches, sibling cores).
void BM_SetOnly(benchmark::State& state) {
  const auto& flows = fullLoad().flows;
  Holder::Lease lease = holderOf(0).Load();
  const Set& set = *lease;
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) benchmark::DoNotOptimize(set.DecideByApp(flows[i++ % flows.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOnly)->UseRealTime();
BENCHMARK(BM_SetOnly)->Threads(8)->UseRealTime();

// For contrast: the same set held by a shared pointer that every flow
// copies, so that every load writes one shared reference count.
void BM_SharedCount(benchmark::State& state) {
  static const auto shared = [] {
    auto s = Compile(fullLoad().rules, fullLoad().def, nullptr);
    if (!s) std::abort();
    return std::make_shared<const Set>(std::move(*s));
  }();
  const auto& flows = fullLoad().flows;
  size_t i = static_cast<size_t>(state.thread_index()) * 131;
  for (auto _ : state) {
    std::shared_ptr<const Set> set = std::atomic_load(&shared);
    benchmark::DoNotOptimize(set->DecideByApp(flows[i++ % flows.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedCount)->UseRealTime();
BENCHMARK(BM_SharedCount)->Threads(8)->UseRealTime();

void BM_Linear(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const workload& w = load(which);
  static auto lin0 = policytest::Linear::Compile(fullLoad().rules, fullLoad().def, nullptr);
  static auto lin1 = policytest::Linear::Compile(defaultLoad().rules, defaultLoad().def, nullptr);
  const auto& lin = which == 0 ? *lin0 : *lin1;
  size_t i = 0;
  for (const auto& m : w.flows) benchmark::DoNotOptimize(lin.DecideByApp(m));
  for (auto _ : state) benchmark::DoNotOptimize(lin.DecideByApp(w.flows[i++ % w.flows.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Linear)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace vrx::policy

BENCHMARK_MAIN();
