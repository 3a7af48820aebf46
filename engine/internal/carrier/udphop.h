// Port hopping: every 20 to 40 s, and at once when the session suspects the
// path, a UDP carrier moves to another port of the node without a new
// handshake. The node connection decides which port comes next and whether a
// hop may start at all, through the carrier's HopGate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/internal/rt/timesource.h"

namespace vrx::carrier {

using namespace std::chrono_literals;

enum HopResult : uint8_t {
  // The carrier now uses the port.
  HopSwitched = 1,
  // No socket, or nothing answered on the port.
  HopFailed = 2,
  // A probe sent through the port was acknowledged, but no packet came back
  // on it.
  HopAnswered = 3,
  // The carrier closed before the hop was decided: nothing is known of the
  // port.
  HopStopped = 4,
};

// Supplied by the node connection, one per live UDP carrier.
class HopGate {
 public:
  virtual ~HopGate() = default;
  // May a hop start now? suspect: the session suspects the carrier's path.
  virtual bool BeginHop(bool suspect) = 0;
  // Called exactly once after every BeginHop that returned true.
  virtual void EndHop(uint16_t port, HopResult result) = 0;
  // The node port for the next hop; none when there is none.
  virtual std::optional<uint16_t> NextPort() = 0;
};

enum hopOutcome : uint8_t { hopRefused = 1, hopFailed = 2, hopDone = 3, hopStopped = 4 };

inline constexpr int hopProbes = 3;
inline constexpr auto hopMin = 20s;
inline constexpr auto hopMax = 40s;
inline constexpr auto hopAskAgain = 1s;
inline constexpr auto hopRetry = 5s;
inline constexpr auto hopProbeGap = 200ms;
inline constexpr auto hopFailMin = 1s;
inline constexpr auto hopQuietMin = 1s;
inline constexpr auto hopLingerMax = 10s;
inline constexpr auto hopGiveUp = 10s;
inline constexpr auto hopPoll = 50ms;

// Hop probe tokens: bit 63 set, bit 62 clear, the hop's sequence in bits 16
// to 61, the datagram size in bits 0 to 15.
inline constexpr int hopSizeBits = 16;
inline constexpr uint64_t hopSizeMask = 65535;
inline constexpr uint64_t tokenHop = uint64_t{1} << 63;
inline constexpr uint64_t hopSeqMask = (uint64_t{1} << 46) - 1;

constexpr uint64_t hopToken(uint64_t seq, int size) noexcept {
  return tokenHop | (seq & hopSeqMask) << hopSizeBits | (static_cast<uint64_t>(size) & hopSizeMask);
}
constexpr bool isHopToken(uint64_t token) noexcept { return (token >> 62) == 2; }
constexpr uint64_t hopTokenSeq(uint64_t token) noexcept { return token >> hopSizeBits & hopSeqMask; }
constexpr int hopTokenSize(uint64_t token) noexcept { return static_cast<int>(token & hopSizeMask); }

// A uniform duration in [lo, hi] from an ordinary generator; lo when lo >= hi.
rt::Duration uniformDuration(rt::Duration lo, rt::Duration hi);

}  // namespace vrx::carrier
