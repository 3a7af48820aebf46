// The DNS wire codec: headers, names, records and questions of DNS messages
// (RFC 1035, EDNS per RFC 6891), the queries this program sends, and the
// checks and address extraction applied to the answers it receives. No
// function keeps state; nothing reads outside the message it is given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::dns {

inline constexpr int headerSize = 12;
inline constexpr int maxMessage = 65535;
inline constexpr int maxLabel = 63;
inline constexpr int maxName = 255;
inline constexpr int maxNameText = 253;
// The UDP payload size announced in the queries this program sends.
inline constexpr uint16_t EDNSSize = 1232;

inline constexpr uint16_t ClassINET = 1;
inline constexpr uint16_t TypeA = 1, TypeNS = 2, TypeCNAME = 5, TypeSOA = 6, TypePTR = 12, TypeAAAA = 28,
                          TypeOPT = 41, TypeSVCB = 64, TypeHTTPS = 65;
inline constexpr int RcodeSuccess = 0, RcodeFormErr = 1, RcodeServFail = 2, RcodeNXDomain = 3, RcodeNotImp = 4,
                     RcodeRefused = 5, RcodeBadVers = 16;
inline constexpr uint16_t flagQR = 0x8000, flagAA = 0x0400, flagTC = 0x0200, flagRD = 0x0100, flagRA = 0x0080,
                          flagCD = 0x0010;
inline constexpr uint16_t maskOpcode = 0x7800, maskRcode = 0x000F;

inline const Error ErrMalformed = errs::New("dns: malformed message");
inline const Error ErrName = errs::New("dns: invalid name");
inline const Error ErrMismatch = errs::New("dns: answer does not match the query");

struct Header {
  uint16_t ID = 0, Flags = 0, QDCount = 0, ANCount = 0, NSCount = 0, ARCount = 0;

  int Rcode() const { return Flags & maskRcode; }
  bool Response() const { return (Flags & flagQR) != 0; }
  bool Truncated() const { return (Flags & flagTC) != 0; }
};

// The question's wire form with compression resolved and letters lower-cased,
// so equal names compare equal byte for byte.
struct wireName {
  std::array<uint8_t, maxName> b{};
  int n = 0;  // bytes used, the closing zero included; 0: none read

  friend bool operator==(const wireName& x, const wireName& y) {
    return x.n == y.n && std::equal(x.b.begin(), x.b.begin() + x.n, y.b.begin());
  }
};

// A query from a client as far as it could be read: a query refused part
// way still carries its ID and flags (and its question once QEnd is set),
// so that the refusal goes back to the client it came from.
struct Query {
  uint16_t ID = 0, Flags = 0;
  std::string Name;  // lower case, no trailing dot, empty for the root
  uint16_t Type = 0, Class = 0;
  int QEnd = 0;  // just past the question; 0 when it was not read
  bool EDNS = false;
  uint16_t UDPSize = 0;
  uint8_t Version = 0;
  bool DO = false;
  wireName wire;

  // The question section as the client sent it, letter case kept.
  std::span<const uint8_t> Question(std::span<const uint8_t> msg) const {
    return QEnd > headerSize ? msg.subspan(headerSize, QEnd - headerSize) : std::span<const uint8_t>{};
  }
  // The longest answer that may go back to the client.
  int responseLimit(bool tcp) const;
};

// A message under 12 bytes fails with ErrMalformed.
Result<Header> ParseHeader(std::span<const uint8_t> msg);
// Writes id into the first two bytes, when there are two.
void SetID(std::span<uint8_t> msg, uint16_t id);

// Reads a client's query into q. On error q keeps what was read before the
// failure (see Query).
Error ParseQuery(std::span<const uint8_t> msg, Query& q);

// Appends a query for name and qtype (class IN, recursion desired) to buf,
// with an OPT record announcing ednsSize unless it is 0. An invalid name
// fails with ErrName and appends nothing.
Result<void> NewQuery(std::vector<uint8_t>& buf, uint16_t id, std::string_view name, uint16_t qtype,
                      uint16_t ednsSize);

// No error when answer is a response to query: same ID and the same
// question (letter case ignored). Response code and truncation are not
// judged.
Error CheckAnswer(std::span<const uint8_t> query, std::span<const uint8_t> answer);

struct Answer {
  int Rcode = 0;
  bool Truncated = false;
  // The A or AAAA records of the question's type, owned by the question's
  // name or a name its CNAME chain reaches; IPv4-mapped ones as IPv4.
  std::vector<boost::asio::ip::address> Addrs;
  // The lowest TTL among the chain's CNAMEs and the addresses taken.
  uint32_t TTL = 0;
};

Result<Answer> ParseAnswer(std::span<const uint8_t> msg);

// The number of a record type from its mnemonic or "TYPEn", letter case
// ignored.
std::optional<uint16_t> ParseType(std::string_view text);
// The mnemonic of a type, or "TYPE" and its number.
std::string TypeName(uint16_t typ);
// Whether text is a name this program can write ("." alone included).
bool ValidName(std::string_view name);

// Reads the name at off into dst (which may be null); the offset just past
// the name in the message.
Result<int> readName(std::span<const uint8_t> msg, int off, wireName* dst);
// The text form of a name: labels joined by ".", no trailing dot, "" for the
// root. A byte outside 0x21-0x7E or a "." inside a label fails with ErrName.
Result<std::string> nameText(const wireName& w);
// Appends name in wire form (one trailing dot dropped; "" and "." are the
// root).
Result<void> appendName(std::vector<uint8_t>& buf, std::string_view name);

struct record {
  uint16_t typ = 0, class_ = 0;
  uint32_t ttl = 0;
  int start = 0, ttlOff = 0, rdata = 0, rdlen = 0, end = 0;
};
Result<record> readRecord(std::span<const uint8_t> msg, int off);

struct questionKey {
  wireName name;
  uint16_t typ = 0, class_ = 0;
  int end = 0;

  bool equal(const questionKey& o) const { return typ == o.typ && class_ == o.class_ && name == o.name; }
};
// The header and the single question of a message.
Result<std::pair<Header, questionKey>> readQuestion(std::span<const uint8_t> msg);

}  // namespace vrx::dns
