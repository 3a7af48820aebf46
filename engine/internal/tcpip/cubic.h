// How the congestion window grows. After a loss: a cubic function of the
// time since the last cut, centred on the window where that loss happened,
// and never slower than a Reno flow of the same loss rate. Before the
// first loss: slow start, left early once the round trip shows a queue
// building.
#pragma once

#include <chrono>
#include <cstdint>

namespace vrx::tcpip {

class Cubic {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  static constexpr double beta = 0.7;  // the window kept after a loss
  static constexpr double c = 0.4;     // the curve's steepness, segments/s^3

  // The slow-start threshold after a loss at this window (bytes); the
  // curve restarts from here.
  uint32_t OnCongestion(uint32_t cwnd, uint32_t mss);
  // The window after `acked` bytes were acknowledged in congestion
  // avoidance, `rtt` being the smoothed round trip.
  uint32_t OnAck(uint32_t cwnd, uint32_t acked, uint32_t mss, Time now, Duration rtt);

 private:
  double wMax_ = 0;   // segments, the window at the last loss
  double k_ = 0;      // seconds from the epoch back to wMax_
  double wEst_ = 0;   // the Reno-friendly window, segments
  double frac_ = 0;   // growth below a byte, carried over
  Time epoch_{};
};

// When to leave the first slow start before a loss does: once a round
// trip's lowest sample has risen clearly above the previous round's, a
// queue is building. The window then grows at a quarter of the pace for
// five rounds; a round trip falling back to the earlier level resumes
// slow start, and five rounds of the higher one end it.
class SlowStartExit {
 public:
  using Duration = std::chrono::nanoseconds;

  static constexpr int samplesPerRound = 8;
  static constexpr Duration minRise = std::chrono::milliseconds(4);
  static constexpr Duration maxRise = std::chrono::milliseconds(16);
  static constexpr int cautiousRounds = 5;
  static constexpr uint32_t cautiousDivisor = 4;

  // One acknowledgement in slow start: `acked` bytes newly acknowledged,
  // `una` and `nxt` the sender's sequence numbers after it, `rtt` the
  // round trip it measured (zero when none). Returns what the window may
  // grow by.
  uint32_t OnAck(uint32_t acked, uint32_t una, uint32_t nxt, Duration rtt);
  // Slow start should end: the threshold comes down to the window.
  bool Done() const noexcept { return done_; }
  bool Cautious() const noexcept { return cautious_; }

 private:
  static constexpr Duration none = Duration::max();
  bool started_ = false;
  uint32_t roundEnd_ = 0;
  Duration lastMin_ = none;
  Duration min_ = none;
  int samples_ = 0;
  bool cautious_ = false;
  Duration baseline_ = none;
  int cautiousRound_ = 0;
  bool done_ = false;
};

}  // namespace vrx::tcpip
