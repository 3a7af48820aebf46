#include "engine/internal/tcpip/cubic.h"

#include <algorithm>
#include <cmath>

namespace vrx::tcpip {

uint32_t Cubic::OnCongestion(uint32_t cwnd, uint32_t mss) {
  double w = double(cwnd) / mss;
  // A loss below the last one's window: the path's share shrank, give
  // the others room sooner.
  wMax_ = w < wMax_ ? w * (1 + beta) / 2 : w;
  epoch_ = {};
  return uint32_t(std::max(double(cwnd) * beta, 2.0 * mss) + 0.5);
}

uint32_t Cubic::OnAck(uint32_t cwnd, uint32_t acked, uint32_t mss, Time now, Duration rtt) {
  double w = double(cwnd) / mss;
  if (epoch_ == Time{}) {
    epoch_ = now;
    if (w < wMax_) {
      k_ = std::cbrt((wMax_ - w) / c);
    } else {
      k_ = 0;
      wMax_ = w;
    }
    wEst_ = w;
  }
  double t = std::chrono::duration<double>(now - epoch_ + rtt).count() - k_;
  double target = c * t * t * t + wMax_;
  target = std::clamp(target, w, 1.5 * w);
  double segs = double(acked) / mss;
  wEst_ += 3 * (1 - beta) / (1 + beta) * segs / w;
  if (target < wEst_) target = wEst_;
  // (target - w) / w segments per acknowledged segment.
  frac_ += (target - w) / w * segs * mss;
  uint32_t grow = uint32_t(frac_);
  frac_ -= grow;
  return cwnd + grow;
}

uint32_t SlowStartExit::OnAck(uint32_t acked, uint32_t una, uint32_t nxt, Duration rtt) {
  if (done_) return 0;
  if (!started_ || int32_t(una - roundEnd_) >= 0) {
    // A new round: the data sent from here on is acknowledged within it.
    started_ = true;
    roundEnd_ = nxt;
    lastMin_ = min_;
    min_ = none;
    samples_ = 0;
    if (cautious_ && ++cautiousRound_ >= cautiousRounds) {
      done_ = true;
      return 0;
    }
  }
  if (rtt > Duration{}) {
    min_ = std::min(min_, rtt);
    samples_++;
  }
  if (samples_ >= samplesPerRound && min_ != none && lastMin_ != none) {
    if (!cautious_) {
      Duration rise = std::clamp<Duration>(lastMin_ / 8, minRise, maxRise);
      if (min_ >= lastMin_ + rise) {
        cautious_ = true;
        baseline_ = min_;
        cautiousRound_ = 0;
      }
    } else if (min_ < baseline_) {
      // The rise was passing: back to slow start.
      cautious_ = false;
      baseline_ = none;
    }
  }
  return cautious_ ? acked / cautiousDivisor : acked;
}

}  // namespace vrx::tcpip
