// IPv4, IPv6 and TCP headers as the stack reads and writes them: parsing
// with every length and checksum checked, and building into a caller's
// buffer. Nothing here allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"

namespace vrx::tcpip {

inline const Error ErrMalformed = errs::New("tcpip: malformed packet");
inline const Error ErrChecksum = errs::New("tcpip: bad checksum");
inline const Error ErrNotTCP = errs::New("tcpip: not a TCP segment");
inline const Error ErrFragment = errs::New("tcpip: fragment");

inline constexpr uint8_t protoTCP = 6;
inline constexpr size_t ipv4HeaderLen = 20;
inline constexpr size_t ipv6HeaderLen = 40;
inline constexpr size_t tcpHeaderLen = 20;
// Extension headers walked in front of the transport header.
inline constexpr int maxExtensionHeaders = 8;

// An IPv4 address sits in the first four bytes, the rest zero.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// A connection's four addresses as the stack sees them: local is what the
// peer dialled, remote is the peer.
struct Tuple {
  IPAddr local;
  IPAddr remote;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const noexcept;
};

enum : uint8_t {
  flagFIN = 0x01,
  flagSYN = 0x02,
  flagRST = 0x04,
  flagPSH = 0x08,
  flagACK = 0x10,
  flagURG = 0x20,
  flagECE = 0x40,
  flagCWR = 0x80,
};

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};

inline constexpr int maxSackBlocks = 4;

struct Options {
  uint16_t mss = 0;        // 0: absent
  int8_t wscale = -1;      // -1: absent
  bool sackPermitted = false;
  bool ts = false;
  uint32_t tsVal = 0;
  uint32_t tsEcr = 0;
  uint8_t nsack = 0;
  std::array<SackBlock, maxSackBlocks> sack{};
};

struct Segment {
  Tuple tuple;  // local = destination of the packet
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  Options opt;
  std::span<const uint8_t> payload;

  // Sequence space the segment occupies: payload plus SYN and FIN.
  uint32_t Len() const noexcept {
    return uint32_t(payload.size()) + ((flags & flagSYN) ? 1 : 0) + ((flags & flagFIN) ? 1 : 0);
  }
};

// Where a packet's transport header begins and what it is.
struct IPInfo {
  bool v6 = false;
  IPAddr src;
  IPAddr dst;
  uint8_t proto = 0;
  size_t l4 = 0;   // offset of the transport header
  size_t end = 0;  // end of the IP packet
  bool fragment = false;
  // Fragment fields (IPv4: identification, IPv6: the fragment header's).
  uint32_t fragID = 0;
  uint32_t fragOffset = 0;  // in bytes
  bool moreFragments = false;
  size_t fragHeader = 0;  // IPv6: offset of the fragment header, 0 if none
};

// Reads an IPv4 or IPv6 header (IPv6 with up to seven extension headers in
// front of the transport). Bytes behind the IP packet's length are ignored.
Result<IPInfo> ParseIP(std::span<const uint8_t> pkt);

// A whole (unfragmented) TCP packet; the checksum is checked.
Result<Segment> ParseSegment(std::span<const uint8_t> pkt);
// The TCP part of a packet whose IP header was read already; its checksum
// is checked unless the link vouched for it (checked).
Result<Segment> ParseTCP(const IPInfo& ip, std::span<const uint8_t> pkt, bool checked = false);
// Options only; false when they run past their space.
bool ParseOptions(std::span<const uint8_t> raw, Options& opt);

// Bytes the options will take (padded to 4).
size_t OptionsLen(const Options& opt);

// Writes a whole IP packet carrying seg (from local to remote of its
// tuple) with the payload parts after the header; returns its length.
// out must hold HeaderLen(v6, opt) + the payload. partial: the link
// completes the TCP checksum, so the field holds the pseudo-header's sum
// only and the payload is copied without being summed.
size_t BuildSegment(std::span<uint8_t> out, const Segment& seg, std::span<const std::span<const uint8_t>> payload,
                    uint16_t ipID, bool partial = false);
size_t HeaderLen(bool v6, const Options& opt);

// The Internet checksum's running sum (not folded, not complemented).
uint32_t SumBytes(std::span<const uint8_t> b, uint32_t sum = 0);
uint16_t FoldSum(uint32_t sum);
// Copies src to dst (which must hold src.size() bytes) and adds src to the
// running sum as if it began offset bytes into the checksummed range.
uint32_t CopySum(uint8_t* dst, std::span<const uint8_t> src, size_t offset, uint32_t sum = 0);
uint32_t PseudoSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, uint32_t len);

// Sequence-number comparisons modulo 2^32.
inline bool seqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool seqGT(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool seqGE(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
inline uint32_t seqMax(uint32_t a, uint32_t b) { return seqGT(a, b) ? a : b; }
inline uint32_t seqMin(uint32_t a, uint32_t b) { return seqLT(a, b) ? a : b; }

}  // namespace vrx::tcpip
