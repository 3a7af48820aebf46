// The congestion window's growth and cut after a loss: a cubic function of
// the time since the last cut, centred on the window where that loss
// happened, and never slower than a Reno flow of the same loss rate.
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

}  // namespace vrx::tcpip
