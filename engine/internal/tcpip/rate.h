// A connection's congestion control on the project's congestion model:
// every acknowledgement yields a delivery-rate sample from the newest
// segment it reports delivered, the model turns the samples, the losses
// and the round trip into an in-flight limit and a pacing rate, and a
// pacer spaces the segments at that rate. Random loss below the model's
// threshold costs retransmissions, not rate.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/internal/congestion/gate.h"
#include "engine/internal/congestion/loss.h"

namespace vrx::tcpip {

class RateControl {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  // What the sender knew when a segment left, for the sample its delivery
  // will give.
  struct Stamp {
    uint64_t delivered = 0;   // bytes delivered before it left
    uint64_t lostBefore = 0;  // bytes counted lost before it left
    Time deliveredAt{};       // when the last of those was delivered
    Time firstSentAt{};       // when the flight it belongs to began
    uint32_t inFlight = 0;    // bytes in flight with it
    bool appLimited = false;  // the sender had less to send than the window took
  };

  // connect: the handshake's round trip, zero when unknown.
  void Init(uint32_t mss, Duration connect, uint64_t seed, Time now);

  // Whether a segment of size bytes may leave now; else how long to wait.
  congestion::readiness Ready(uint32_t size, Time now);
  // A segment of size bytes left; inFlight counts it.
  Stamp Sent(uint32_t size, uint32_t inFlight, Time now);
  // The sender ran out of data with room in the window: the samples of
  // what is in flight now show the application's pace, not the path's.
  void AppLimited(uint32_t inFlight);

  // For each segment the acknowledgement being processed reports
  // delivered: its stamp and when it left. clean: it left into an empty
  // flight, so its round trip shows no queue of ours.
  void Delivered(const Stamp& s, Time xmit, Duration rtt, bool clean, Time now);
  // Once the acknowledgement is processed: newly bytes were delivered by
  // it, inFlight remain in flight. Feeds the sample to the model.
  void Acked(uint64_t newly, uint32_t inFlight, Time now);
  // A segment counted lost; num numbers segments in sequence order, so
  // that a run of losses counts once.
  void Lost(const Stamp& s, uint64_t num, uint32_t size, uint32_t inFlight, Time now);
  // A segment counted lost arrived after all.
  void NotLost(uint32_t size);
  // Every loss of the last episode turned out needless.
  void Spurious(Time now);

  // The in-flight limit the model allows, bytes.
  uint32_t Window() const;
  bool FullBandwidth() const noexcept { return cc_.bbr.fullBwReached; }
  uint64_t PacingRate() const { return cc_.bbr.pacingRate(cc_.hsRTT); }
  uint64_t Bandwidth() const { return cc_.bbr.bw(); }
  Duration MinRTT() const noexcept { return rtt_.minRTT; }

 private:
  congestion::ccState cc_;
  congestion::rttState rtt_;
  uint32_t mss_ = 536;
  uint64_t delivered_ = 0;
  Time deliveredAt_{};
  Time firstSentAt_{};
  uint64_t appLimitedUntil_ = 0;
  uint64_t lost_ = 0;
  // The newest segment the acknowledgement being processed delivered.
  bool any_ = false;
  Stamp newest_;
  Time newestXmit_{};
};

}  // namespace vrx::tcpip
