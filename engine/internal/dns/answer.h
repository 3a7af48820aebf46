// The answers sent to applications: error, address, reverse-lookup and
// truncated answers, and answers assembled from a DNS server's answer, which
// is also read here into the form the answer cache keeps. Every builder
// echoes the client's question as received and answers EDNS with our own
// OPT record; every builder appends to the caller's buffer.
#pragma once

#include <chrono>

#include "engine/internal/dns/msg.h"

namespace vrx::dns {

inline constexpr uint16_t ourUDPSize = 1232;
inline constexpr int MinUDPSize = 512;
inline constexpr int maxUDPAnswer = 4096;
inline constexpr std::chrono::seconds ttlCap{86400};
inline constexpr uint32_t staleTTL = 30;

// A DNS server's answer as the cache keeps it. msg is not copied.
struct upstreamMsg {
  std::span<const uint8_t> msg;
  int rcode = 0;     // the header's code plus the OPT record's extended code << 4
  int recStart = 0;  // just past the question
  int answers = 0;   // records in the answer section
  std::chrono::seconds ttl{0};
  bool cache = false;
  bool truncated = false;
};

uint16_t responseFlags(const Query& q, int rcode);
void appendOurOPT(std::vector<uint8_t>& buf, int rcode);

// An answer without records; the question only when it was read.
void buildError(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query, int rcode);
// One A or AAAA record (the address's family decides the data length).
void buildAddr(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query, uint32_t ttl,
               const boost::asio::ip::address& addr);
// One PTR record. An invalid target fails with ErrName and appends nothing.
Result<void> buildPTR(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query,
                      std::string_view target, uint32_t ttl);
// The NOERROR answer with TC set, sent in place of one over the limit.
void buildTruncated(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query);

Result<upstreamMsg> readUpstream(std::span<const uint8_t> msg);
// The names inside the data of NS, CNAME, PTR and SOA records must be well
// formed and fill the data exactly.
Error checkNames(std::span<const uint8_t> msg, const record& r, wireName& scratch);
// The server's answer under the client's id and question, TTLs lowered by
// age (or all staleTTL). On error nothing is appended.
Result<void> assemble(std::vector<uint8_t>& buf, const Query& q, std::span<const uint8_t> query,
                      const upstreamMsg& up, std::chrono::steady_clock::duration age, bool stale);

}  // namespace vrx::dns
