// Neighbour entries as the identity reads them, and the rtnetlink
// messages that ask for and carry them. Free of coroutines, so that the
// fuzz build links it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::netmon {

using Addr = boost::asio::ip::address;

inline const Error ErrMalformedRow = errs::New("netmon: malformed row");

inline constexpr uint32_t nlnsProbe = 2;
inline constexpr uint32_t nlnsMaximumState = 7;
inline constexpr size_t maxPhysAddrLen = 32;

// Neighbour states, ordered as the identity needs them: from 2 on an entry
// has been resolved at least once. Linux's NUD states are bit flags;
// neighbourState maps them.
enum : uint32_t {
  nlnsUnreachable = 0,
  nlnsIncomplete = 1,
  // nlnsProbe = 2
  nlnsDelay = 3,
  nlnsStale = 4,
  nlnsReachable = 5,
  nlnsPermanent = 6,
};
uint32_t neighbourState(uint16_t nud);

struct neighbourRow {
  Addr addr;
  uint32_t index = 0;
  uint64_t luid = 0;
  std::array<uint8_t, maxPhysAddrLen> mac{};
  uint32_t macLen = 0;
  uint32_t state = 0;

  // The link-layer address when the entry holds a usable one.
  std::optional<std::vector<uint8_t>> linkAddr() const;
};

// A neighbour message (RTM_NEWNEIGH) from the first byte of its netlink
// header; errors wrap ErrMalformedRow. A netlink error message gives its
// negated error number in kernelError and no row.
struct neighbourReply {
  std::optional<neighbourRow> row;
  int kernelError = 0;
};
Result<neighbourReply> decodeNeighbour(std::span<const uint8_t> msg);

// Requests: the entry of addr on interface index (RTM_GETNEIGH), and a
// resolution of it by the kernel (RTM_NEWNEIGH with NTF_USE).
std::vector<uint8_t> neighbourGet(const Addr& addr, uint32_t index, uint32_t seq);
std::vector<uint8_t> neighbourUse(const Addr& addr, uint32_t index, uint32_t seq);

}  // namespace vrx::netmon

namespace vrx::netmon {

// Duplicate-address-detection states of an address, ordered as the
// monitor reads them: only 3 and 4 can be sent from.
inline constexpr uint32_t dadTentative = 1;
inline constexpr uint32_t dadDuplicate = 2;
inline constexpr uint32_t dadDeprecated = 3;
inline constexpr uint32_t dadPreferred = 4;

// What a notification changed.
inline constexpr uint32_t mibParameterNotification = 0;
inline constexpr uint32_t mibAddInstance = 1;
inline constexpr uint32_t mibDeleteInstance = 2;

struct unicastRow {
  Addr addr;
  uint64_t luid = 0;
  uint32_t index = 0;
  uint32_t dad = 0;
};

struct routeRow {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::optional<Addr> prefix;  // none: the row has no destination
  int prefixLen = 0;
  std::optional<Addr> nextHop;
  bool main = true;  // in the main table, as a unicast route
};

// One rtnetlink notification: an address, a route or a link.
struct notification {
  enum { isAddress, isRoute, isLink, isOther } what = isOther;
  uint32_t type = mibParameterNotification;
  unicastRow addr;
  routeRow route;
  uint32_t index = 0;  // of a link
};
// Decodes the message at the start of b and gives its length (aligned), or
// an error wrapping ErrMalformedRow with the length to skip (0: stop).
struct decoded {
  Result<notification> n;
  size_t length = 0;
};
decoded decodeNotification(std::span<const uint8_t> b);

}  // namespace vrx::netmon
