// SOCKS5 as the local proxy speaks it, without any I/O: the greeting and
// method choice, the username/password login, the request, the replies and
// the header in front of every relayed datagram. Each reader takes the bytes
// received so far and says whether they hold a whole item, how many bytes
// it took, or why the bytes can never become one; the connection code feeds
// them, so the fuzzers and the tests drive the same code as the clients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"

namespace vrx::inbound {

inline constexpr uint8_t socksVersion = 5;
inline constexpr uint8_t methodNone = 0;
inline constexpr uint8_t methodPassword = 2;
inline constexpr uint8_t methodNoGood = 255;
inline constexpr uint8_t authVersion = 1;
inline constexpr uint8_t authSuccess = 0;
inline constexpr uint8_t authFailure = 1;
inline constexpr uint8_t cmdConnect = 1;
inline constexpr uint8_t cmdBind = 2;
inline constexpr uint8_t cmdAssociate = 3;
inline constexpr uint8_t atypIPv4 = 1;
inline constexpr uint8_t atypDomain = 3;
inline constexpr uint8_t atypIPv6 = 4;
inline constexpr size_t maxAuthField = 255;

inline constexpr uint8_t repSuccess = 0;
inline constexpr uint8_t repFailure = 1;
inline constexpr uint8_t repNotAllowed = 2;
inline constexpr uint8_t repNetUnreachable = 3;
inline constexpr uint8_t repHostUnreachable = 4;
inline constexpr uint8_t repRefused = 5;
inline constexpr uint8_t repTimedOut = 6;
inline constexpr uint8_t repCmdUnsupported = 7;
inline constexpr uint8_t repAddrUnsupported = 8;
// Not a code on the wire: the request ends without a reply.
inline constexpr int noReply = -1;

// The method list of a greeting ("5, n, n methods").
struct Greeting {
  std::span<const uint8_t> Methods;
};

// A reader's verdict on the bytes so far. Used == 0 and no Err: too few bytes
// yet. Err set: the bytes can never make the item; Reply is what to answer
// (noReply for nothing).
template <class T>
struct Parsed {
  size_t Used = 0;
  T Value{};
  Error Err;
  int Reply = noReply;

  bool More() const noexcept { return Used == 0 && !Err; }
};

Parsed<Greeting> ParseGreeting(std::span<const uint8_t> b);

// The method the proxy picks. needLogin: the client is not on a loopback
// address; haveCredentials: a login is configured (or every login is to be
// refused, which also needs the password method).
uint8_t ChooseMethod(std::span<const uint8_t> methods, bool needLogin, bool haveCredentials);

// The fields of a username/password sub-negotiation; views into the bytes
// read.
struct Login {
  std::span<const uint8_t> User;
  std::span<const uint8_t> Pass;
};

// ErrMalformed for a version other than 1 or an empty field.
Parsed<Login> ParseLogin(std::span<const uint8_t> b);

struct SocksRequest {
  bool Associate = false;
  wire::Addr Dst;          // CONNECT only
  uint16_t FixedPort = 0;  // UDP ASSOCIATE only
};

// A request after the method negotiation. A version other than 5 fails
// without a reply; BIND, unknown commands and UDP ASSOCIATE when the proxy
// has no associations get repCmdUnsupported; an unknown address type
// repAddrUnsupported; a destination that is not valid (port 0, a bad name)
// repAddrUnsupported with the address error.
Parsed<SocksRequest> ParseSocksRequest(std::span<const uint8_t> b, bool associateAvailable);

// A reply: 5, code, 0, then the bound address (type 1 with 0.0.0.0 and port 0
// when there is none; IPv4-mapped addresses are written as IPv4).
struct SocksReply {
  std::array<uint8_t, 22> bytes{};
  size_t len = 0;
  std::span<const uint8_t> Span() const noexcept { return {bytes.data(), len}; }
};
SocksReply MakeReply(uint8_t code, const std::optional<wire::IP>& ip = std::nullopt, uint16_t port = 0);

// --- the datagram header (in front of every datagram in both directions) ---

inline constexpr size_t maxNames = 64;

// Destination names of one association, each parsed once: an IP literal
// becomes an IP destination, anything else a domain; invalid names are
// remembered as invalid. A new name arriving at a full table empties it.
class NameTable {
 public:
  struct Entry {
    wire::IP ip;
    std::string domain;
    bool ok = false;
  };
  const Entry& Lookup(std::string_view name);
  size_t Size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

// A datagram from the client: its destination and its payload (a view into
// the datagram).
struct UDPDatagram {
  wire::Addr Dst;
  std::span<const uint8_t> Payload;
};

// ErrMalformed for a fragment, a short header, an unknown type or an
// invalid destination.
Result<UDPDatagram> ParseUDPHeader(std::span<const uint8_t> b, NameTable& names);

// The header for an answer from src into out; its length. ErrInvalidAddr for
// a source that does not validate, ErrMalformed when out is too small.
Result<size_t> AppendUDPHeader(std::span<uint8_t> out, const wire::RawAddr& src);

}  // namespace vrx::inbound
