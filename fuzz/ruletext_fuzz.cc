// Rule entries as users type them: parsing never crashes, every failure is
// ErrInvalid, what parses reads back as itself, and the bounded key
// builders used while deciding agree with the unbounded ones of parsing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/policy/domains.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/keys.h"
#include "engine/internal/policy/parse.h"

namespace {

using namespace vrx;
using namespace vrx::policy;

[[noreturn]] void fail(const char* what, const std::string& entry) {
  std::fprintf(stderr, "ruletext fuzz: %s: %s\n", what, entry.c_str());
  std::abort();
}

void mustBeInvalid(const Error& err, const std::string& entry) {
  if (!errs::Is(err, ErrInvalid)) fail("a failure that is not ErrInvalid", entry);
}

// Whatever parses must parse again from its normalised text to the same.
void roundTrip(const parsedRule& r, const std::string& entry) {
  for (const auto& s : r.domains.suffixes) {
    auto d = parseDomain(s);
    if (!d || d->kind != domainKind::plain || d->name != s) fail("a plain name does not read back", entry);
  }
  for (const auto& s : r.domains.fulls) {
    auto d = parseDomain("full:" + s);
    if (!d || d->kind != domainKind::full || d->name != s) fail("a full name does not read back", entry);
  }
  for (const auto& s : r.domains.keywords) {
    auto d = parseDomain("keyword:" + s);
    if (!d || d->kind != domainKind::keyword || d->name != s) fail("a keyword does not read back", entry);
  }
  for (const auto& g : r.domains.sites) {
    auto c = cutGeoPrefix(g.String());
    auto again = parseGeoRef(c.kind, c.body);
    if (!c.found || !again || *again != g) fail("a geosite reference does not read back", entry);
  }
  for (const auto& p : r.prefixes) {
    auto again = parsePrefix(p.String());
    if (!again || *again != p) fail("a prefix does not read back", entry);
  }
  for (const auto& k : r.paths) {
    auto again = parseApp(k);
    if (!again || !again->path || again->key != k) fail("a path key does not read back", entry);
  }
}

// The key of text under a limit: ok exactly when the unbounded key fits,
// and then the same bytes.
void boundedKeys(const std::string& text, size_t limit) {
  std::string full;
  appendName(full, text, -1);
  char buf[1200];
  fixedBytes out{buf, 0, sizeof buf};
  bool ok = appendName(out, text, static_cast<ptrdiff_t>(limit));
  if (ok != (full.size() <= limit) || (ok && out.view() != full)) fail("a bounded name key differs", text);
  if (out.size() > limit + 8) fail("a bounded name key ran past its buffer", text);
  fixedBytes path{buf, 0, sizeof buf};
  ok = appendPath(path, text, static_cast<ptrdiff_t>(limit));
  if (ok != (text.size() <= limit) || (ok && path.view() != text)) fail("a bounded path key differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  size_t limit = in.ConsumeIntegralInRange<size_t>(0, 1024);
  Rule r{.ID = "r", .Action = "block"};
  std::vector<std::string> all;
  // A few dozen entries say all that one input can; more only slow the run.
  for (int n = 0; n < 64 && in.remaining_bytes() > 0; ++n) {
    int field = in.ConsumeIntegralInRange(0, 3);
    std::string entry = in.ConsumeRandomLengthString(400);
    all.push_back(entry);
    boundedKeys(entry, limit);
    (field == 0 ? r.Domains : field == 1 ? r.IPs : field == 2 ? r.Ports : r.Apps).push_back(entry);
    // Each entry alone, so that a failure of one does not hide the others.
    Rule one{.ID = "r", .Action = "block"};
    (field == 0 ? one.Domains : field == 1 ? one.IPs : field == 2 ? one.Ports : one.Apps).push_back(entry);
    auto p = parseRule(one);
    if (p) {
      roundTrip(*p, entry);
    } else {
      mustBeInvalid(p.error(), entry);
    }
  }
  std::vector<Rule> rules{r};
  if (auto p = parse(rules, Default{"direct", ""}); !p) mustBeInvalid(p.error(), "whole rule");
  std::vector<std::vector<std::string>> lists{all};
  if (auto d = CompileDomainLists(lists, nullptr); !d) mustBeInvalid(d.error(), "domain list");
  if (auto g = GeoRefs(rules, lists); !g) mustBeInvalid(g.error(), "geo references");
  return 0;
}
