// The answers of dns.check and dns.journal: the resolver's entries in their
// public form, the journal cut to the answer's byte budget.
#pragma once

#include "engine/internal/dns/resolver.h"
#include "engine/internal/methods/dns.h"

namespace vrx::methods {

inline constexpr size_t maxDNSJournalBytes = 786432;
inline constexpr size_t maxDNSAddrs = 8;

DNSCheck publicDNSCheck(const dns::Entry& e);
// Every entry in order while the encoded answer stays within
// maxDNSJournalBytes; the first that does not fit ends the list and sets
// truncated. The total is the journal's.
DNSJournal publicDNSJournal(const dns::JournalView& v, int64_t nowMs);

}  // namespace vrx::methods
