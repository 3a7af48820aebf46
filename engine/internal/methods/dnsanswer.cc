/*
 * Turns resolver entries into the public records of a single check and of the journal. Both go
 * through one template for the fields they share, and the journal then adds its own fields and
 * stops at the first entry that would exceed the byte budget.
 */
#include "engine/internal/methods/dnsanswer.h"

#include "engine/api/clip.h"
#include "engine/internal/dns/msg.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

namespace {

// The fields dns.check and dns.journal share, their texts cut.
template <class T>
void fillDNSCommon(T& out, const dns::Entry& e) {
  out.Name = api::clip(e.Name);
  out.Type = api::clip(dns::TypeName(e.Type));
  out.Rule = api::clip(e.Rule);
  out.Server = api::clip(e.Server);
  out.Route = std::string(dns::RouteText(e.Route));
  out.RouteRule = api::clip(e.RouteRule);
  if (e.Classified) out.Classified = e.Classified->to_string();
  out.Answer = std::string(dns::OutcomeText(e.Answer));
  for (size_t i = 0; i < e.Addrs.size() && i < maxDNSAddrs; i++) out.Addrs.push_back(e.Addrs[i].to_string());
  out.TTL = e.TTL;
  out.Cached = e.Cached;
  out.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.Took).count();
  out.Error = api::clip(e.Err);
}

}  // namespace

DNSCheck publicDNSCheck(const dns::Entry& e) {
  DNSCheck c;
  fillDNSCommon(c, e);
  return c;
}

DNSJournal publicDNSJournal(const dns::JournalView& v, int64_t nowMs) {
  DNSJournal out;
  out.Now = nowMs;
  out.Total = v.Total;
  // Measured after Now and Total are set, so their digits count. Truncated is still false, one
  // byte longer in JSON than true, so setting it later cannot overrun the budget.
  size_t empty = stats::EncodedSize(out);
  size_t budget = empty < maxDNSJournalBytes ? maxDNSJournalBytes - empty : 0;
  for (const auto& e : v.Entries) {
    DNSEntry d;
    d.ID = static_cast<int64_t>(e.ID);
    d.At = stats::UnixMilli(e.At);
    d.Source = std::string(dns::SourceText(e.Source));
    fillDNSCommon(d, e);
    d.Stale = e.Stale;
    // The extra byte pays for the comma between entries.
    size_t cost = stats::EncodedSize(d) + 1;
    if (budget < cost) {
      out.Truncated = true;
      break;
    }
    budget -= cost;
    out.Entries.push_back(std::move(d));
  }
  return out;
}

}  // namespace vrx::methods
