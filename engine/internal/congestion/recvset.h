// The record numbers a datagram carrier has received, as at most 64 ranges.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace vrx::congestion {

inline constexpr int maxRecvRanges = 64;

struct numRange {
  uint64_t lo = 0;
  uint64_t hi = 0;
};

class recvSet {
 public:
  // False for a number received before or below low.
  bool add(uint64_t num);
  // The first number at or above from that was not received, and whether a
  // received number lies above it.
  std::pair<uint64_t, bool> firstMissing(uint64_t from) const;

  std::array<numRange, maxRecvRanges> ranges{};
  int n = 0;
  uint64_t low = 0;

 private:
  void dropOldest();
};

}  // namespace vrx::congestion
