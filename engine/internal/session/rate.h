// Delivery-rate and RTT estimation of one carrier: a windowed maximum of
// rate samples, the limits derived from them, and the median that the
// sibling floors use. Without locks of their own; the session lock guards
// the carrier state they live in.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/internal/rt/timesource.h"

namespace vrx::session {

inline constexpr int64_t initialInFlight = 16384;
inline constexpr int64_t initialRecord = 4096;
inline constexpr int64_t minRecord = 1024;
inline constexpr int64_t maxInFlight = 33554432;
inline constexpr uint64_t defaultRate = 8000;
inline constexpr int rateWindowRTTs = 10;
inline constexpr rt::Duration queueSlack = std::chrono::milliseconds(500);
inline constexpr rt::Duration recordSpan = std::chrono::milliseconds(100);
// The shortest round trip a stream carrier's in-flight limit assumes.
inline constexpr rt::Duration minFlightRTT = std::chrono::milliseconds(1);
// How long after its last interactive datagram a stream carrier keeps what
// it has in flight to its path's own round trip.
inline constexpr rt::Duration interactiveHold = std::chrono::seconds(1);
// The shortest time a stream carrier remembers its largest acknowledgement
// burst: a loop late now and then is late again a moment later.
inline constexpr rt::Duration ackExtraWindow = std::chrono::seconds(1);

// The highest value seen within a sliding time window, kept in three
// samples so that an old maximum gives way to the next best in steps.
struct winMax {
  struct sample {
    rt::TimePoint at{};
    uint64_t v = 0;
  };
  std::array<sample, 3> s{};

  void update(rt::Duration win, rt::TimePoint at, uint64_t v);
  uint64_t value() const noexcept { return s[0].v; }
  void reset() noexcept { s = {}; }
};

// The highest rate sample of one second since the session began.
struct rateSlot {
  int64_t sec = -1;
  uint64_t max = 0;
  // Some sample of the second came from data the carrier was given as its
  // siblings were, not only on trial for an unconfirmed estimate.
  bool given = false;
};

// Sorts list in place; 0 for an empty list, the mean of the two middle
// values for an even length (integers rounded down).
uint64_t median(std::span<uint64_t> list);
double median(std::span<double> list);

// The in-flight limit at rate bytes per second over a path whose minimum RTT
// is minRTT: two bandwidth-delay products, or one plus half a second of
// data when that is less.
int64_t limitAt(double rate, rt::Duration minRTT);

// The largest record content of a stream carrier: 100 ms of data at its
// rate, within [minRecord, 16384], and 4096 bytes until a rate is known.
int64_t streamRecordLimit(bool rateValid, uint64_t rate, int64_t maxRecord);

}  // namespace vrx::session
