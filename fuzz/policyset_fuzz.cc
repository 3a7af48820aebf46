// Random bounded rule lists and flows: the compiled set must answer every
// question exactly as the rules evaluated one by one do.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/policy/policytest/flows.h"
#include "engine/internal/policy/policytest/linear.h"
#include "engine/internal/policy/set.h"

namespace {

using namespace vrx;
using namespace vrx::policy;

// Pools the rules and flows draw from, chosen so that entries and flows
// meet often: shared labels, prefixes around the same addresses, ports at
// the range edges.
const char* const domainPool[] = {
    "example.com", "a.example.com", "full:example.com", "full:a.example.com", "keyword:example", "keyword:ex",
    "keyword:com.", "keyword:a.b", "com", "b.c", "a.b.c", "geosite:cn", "geosite:cn@ads", "geosite:gone", "x-y.org",
    "full:com", "keyword:-"};
// Unnormalised spellings: mixed case, trailing dots, empty labels. "badexample.com" ends in
// "example.com" without a label boundary, while "site.cn" and "ads.cn." are there for the geosite
// matchers below.
const char* const namePool[] = {"example.com", "a.example.com", "A.Example.COM.", "example.com..", "badexample.com",
                                "b.c", "a.b.c", "x.a.b.c", "a..b.c", ".b.c", "com", "site.cn", "ads.cn.", "x-y.org",
                                "", ".", "c"};
const char* const ipPool[] = {"10.0.0.0/8",     "10.1.2.3",        "0.0.0.0/0",         "::/0",
                              "::ffff:10.0.0.0/104", "192.168.0.0/16", "2001:db8::/32", "2001:db8::1",
                              "::ffff:0:0/80",  "10.1.0.0/16",     "geoip:ru",          "geoip:gone",
                              "1.2.3.4/31",     "fe80::/10"};
const char* const addrPool[] = {"10.1.2.3", "10.2.0.1", "::ffff:10.1.2.3", "192.168.5.5", "2001:db8::1",
                                "2001:db8:1::1", "5.6.7.8", "1.2.3.5", "1.2.3.6", "fe80::1%eth0",
                                "::ffff:0.0.0.1", "::", "0.0.0.0"};
const char* const portPool[] = {"1", "80", "443", "80-90", "85-95", "65535", "65000-65535", "1-65535", "53", "22-22"};
// The edges of the ranges above and their neighbours: for 80-90 and 85-95 that means 79, 80, 85,
// 90, 91, 95 and 96. Port 0 lies outside even 1-65535.
const uint16_t flowPorts[] = {0, 1, 53, 79, 80, 85, 90, 91, 95, 96, 443, 64999, 65000, 65535};
// Bare names and full paths, some differing only in case or an .EXE ending, with a non-ASCII
// letter to exercise case folding beyond ASCII.
const char* const appPool[] = {"chrome", "Chrome.EXE", "curl", "Äpfel", "/usr/bin/curl", "/opt/A/Chrome.exe",
                               "/opt/a/chrome.exe", "ssh"};
const char* const pathPool[] = {"", "/usr/bin/curl", "/opt/A/Chrome.exe", "/opt/a/chrome.exe", "/usr/bin/ssh",
                                "/bin/äPFEL.exe"};
const char* const procPool[] = {"", "chrome", "CHROME.exe", "curl", "äpfel", "ssh", "other"};

// The range is inclusive, hence N - 1. Once the input is used up the provider returns the minimum,
// so further picks give the first entry.
template <class T, size_t N>
const char* pick(FuzzedDataProvider& in, T (&pool)[N]) {
  return pool[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// Entries are drawn independently, so a list may be empty or hold duplicates.
template <size_t N>
std::vector<std::string> entries(FuzzedDataProvider& in, const char* const (&pool)[N], size_t most) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(0, most));
  for (auto& e : out) e = pick(in, pool);
  return out;
}

// The index gives each rule its own ID, while Order has only five values, so among six or more
// rules at least two tie.
Rule randomRule(FuzzedDataProvider& in, int i) {
  Rule r;
  r.ID = "r" + std::to_string(i);
  r.Order = in.ConsumeIntegralInRange<int64_t>(-2, 2);
  r.Domains = entries(in, domainPool, 3);
  r.IPs = entries(in, ipPool, 3);
  r.Ports = entries(in, portPool, 2);
  r.Apps = entries(in, appPool, 2);
  const char* networks[] = {"", "", "tcp", "udp"};
  r.Network = pick(in, networks);
  // A rule that drew no condition gets "tcp", so each generated rule has at least one.
  if (r.Network.empty() && r.Domains.empty() && r.IPs.empty() && r.Ports.empty() && r.Apps.empty()) r.Network = "tcp";
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      r.Action = "node", r.Node = "auto";
      break;
    case 1:
      // Node names repeat across rules: rules 1 and 4 both name n1.
      r.Action = "node", r.Node = "n" + std::to_string(i % 3);
      break;
    case 2:
      r.Action = "direct";
      break;
    default:
      r.Action = "block";
  }
  return r;
}

policytest::Flow randomFlow(FuzzedDataProvider& in) {
  policytest::Flow f;
  // Two of the four draws fall to default, favouring pool names that rules are likely to match.
  // Case 1 tries arbitrary bytes, which may run past the length of a DNS name.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      f.dest = pick(in, addrPool);
      break;
    case 1:
      f.dest = in.ConsumeRandomLengthString(300);
      break;
    default:
      f.dest = pick(in, namePool);
  }
  f.port = flowPorts[in.ConsumeIntegralInRange<size_t>(0, std::size(flowPorts) - 1)];
  f.net = static_cast<flow::Network>(in.ConsumeIntegralInRange(0, 2));
  // Drawn separately from dest, so a flow may have no address, or one unrelated to its
  // destination.
  if (in.ConsumeBool()) f.addr = pick(in, addrPool);
  f.path = pick(in, pathPool);
  f.name = pick(in, procPool);
  return f;
}

[[noreturn]] void disagree(const char* what, const policytest::Flow& f) {
  std::fprintf(stderr, "policyset fuzz: %s differs for dest %s port %u net %d addr %s path %s name %s\n", what,
               f.dest.c_str(), f.port, int(f.net), f.addr.c_str(), f.path.c_str(), f.name.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Built on the first input and kept for the process; the static pointer keeps it reachable, so a
  // leak checker does not report it. The "gone" lists are left out on purpose, to cover references
  // the table cannot resolve.
  static const policytest::TableGeo* geo = [] {
    auto* g = new policytest::TableGeo;
    g->sites["geosite:cn"] = std::make_shared<policytest::FuncSite>([](std::string_view n) { return n.ends_with("cn"); });
    g->sites["geosite:cn@ads"] =
        std::make_shared<policytest::FuncSite>([](std::string_view n) { return n.find("ads") != n.npos; });
    g->ips["geoip:ru"] = std::make_shared<policytest::FuncIP>([](const wire::IP& a) {
      if (!a.Zone().empty() || a.Is4In6()) std::abort();  // matchers get plain addresses
      return a.Is4() ? a.As4()[3] % 2 == 1 : a.As16()[15] % 2 == 1;
    });
    return g;
  }();
  std::vector<Rule> rules(in.ConsumeIntegralInRange(0, 12));
  for (size_t i = 0; i < rules.size(); ++i) rules[i] = randomRule(in, static_cast<int>(i));
  Default def{"direct", ""};
  const Geo* source = in.ConsumeBool() ? geo : nullptr;
  auto set = Compile(rules, def, source);
  auto lin = policytest::Linear::Compile(rules, def, source);
  // Both compilers must accept or refuse the same rules. Only the outcome is compared, not the
  // error.
  if (bool(set) != bool(lin)) std::abort();
  if (!set) return 0;
  // Flows use whatever bytes the rules left, so an input spent on rules asks nothing.
  for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n) {
    policytest::Flow f = randomFlow(in);
    flow::Meta m = policytest::MakeMeta(f);
    auto [d, byApp] = set->DecideByApp(m);
    auto [ld, lByApp] = lin->DecideByApp(m);
    if (d != ld || byApp != lByApp) disagree("DecideByApp", f);
    if (set->MayDecideByApp(m) != lin->MayDecideByApp(m)) disagree("MayDecideByApp", f);
    if (set->NeedsAddress(m) != lin->NeedsAddress(m)) disagree("NeedsAddress", f);
  }
  return 0;
}
