// Padding of records and the random gaps of the session's timers, drawn from
// a fast generator seeded once from the system's random source.
#pragma once

#include <array>
#include <cstdint>

#include "engine/internal/rt/timesource.h"

namespace vrx::session {

inline constexpr int startBytes = 16384;
inline constexpr int startLow = 900;
inline constexpr int startHigh = 1400;
inline constexpr int startExtra = 255;
inline constexpr int heartbeatPad = 32;
inline constexpr int tlsRecord = 16366;
inline constexpr rt::Duration statusLow = std::chrono::seconds(4);
inline constexpr rt::Duration statusHigh = std::chrono::seconds(5);
inline constexpr rt::Duration idleLow = std::chrono::seconds(12);
inline constexpr rt::Duration idleHigh = std::chrono::seconds(15);

enum padShape : uint8_t {
  padAckOnly = 1,
  padHeartbeat = 2,
  padContent = 3,
  padOther = 4,
};

// ChaCha with 8 rounds as a stream of 64-bit values.
class padRand {
 public:
  void init();
  // Seeds from the given key instead (tests).
  void initWith(const std::array<uint8_t, 32>& key);
  uint64_t next();
  // Uniform in [0, n); a full 64-bit value for n = 0.
  uint64_t below(uint64_t n);
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

 private:
  void refill();
  std::array<uint32_t, 16> state_{};
  std::array<uint64_t, 8> out_{};
  int left_ = 0;
};

struct padSession {
  padRand rng;
  bool seeded = false;
  uint64_t mark = 0;

  padRand& get() {
    if (!seeded) {
      rng.init();
      seeded = true;
    }
    return rng;
  }
};

}  // namespace vrx::session
