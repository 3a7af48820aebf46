/*
 * Keeps running totals of delivered and lost bytes and measures them against the copy each segment
 * took when it left. Sent hands out that stamp, Delivered keeps the newest one an acknowledgement
 * reports, and Acked, which must come after, turns it into one sample for the model. Lost reports
 * to the model directly, against the same stamps.
 */
#include "engine/internal/tcpip/rate.h"

#include <algorithm>

namespace vrx::tcpip {

void RateControl::Init(uint32_t mss, Duration connect, uint64_t seed, Time now) {
  mss_ = std::max<uint32_t>(mss, 1);
  cc_.init(connect, mss_, seed, now);
  rtt_ = {};
  rtt_.connect = connect;
  delivered_ = lost_ = appLimitedUntil_ = 0;
  deliveredAt_ = firstSentAt_ = now;
  any_ = false;
}

congestion::readiness RateControl::Ready(uint32_t size, Time now) { return cc_.gate(size, mss_, now); }

RateControl::Stamp RateControl::Sent(uint32_t size, uint32_t inFlight, Time now) {
  // The first segment into an empty pipe starts a new flight: a sample
  // must not span the idle time before it.
  if (inFlight <= size) firstSentAt_ = deliveredAt_ = now;
  Stamp s{delivered_, lost_, deliveredAt_, firstSentAt_, inFlight, appLimitedUntil_ != 0};
  cc_.bbr.onSend(size, inFlight, delivered_, s.appLimited, now);
  cc_.pace.spend(size, now);
  return s;
}

void RateControl::AppLimited(uint32_t inFlight) {
  uint64_t until = delivered_ + inFlight;
  // Zero means no mark, so a mark that works out at zero is stored as 1.
  appLimitedUntil_ = until == 0 ? 1 : until;
}

void RateControl::Delivered(const Stamp& s, Time xmit, Duration rtt, bool clean, Time now) {
  if (rtt > Duration{}) rtt_.noteMin(std::max<Duration>(rtt, std::chrono::microseconds(1)), 0, clean, now);
  // Segments sent between two acknowledgements carry equal counts; the later transmission then
  // wins.
  if (!any_ || s.delivered > newest_.delivered || (s.delivered == newest_.delivered && xmit > newestXmit_)) {
    newest_ = s;
    newestXmit_ = xmit;
  }
  any_ = true;
}

void RateControl::Acked(uint64_t newly, uint32_t inFlight, Time now) {
  if (newly > 0) {
    // The totals move first, so that the sample below includes these bytes.
    delivered_ += newly;
    deliveredAt_ = now;
  }
  if (!any_) return;
  any_ = false;
  uint64_t rate = congestion::deliveryRate(delivered_, firstSentAt_, newest_.delivered, newestXmit_,
                                           newest_.firstSentAt, newest_.deliveredAt, rtt_.minRTT, now);
  cc_.bbr.minRTT = std::max(rtt_.minRTT, Duration{});
  congestion::bbrAck a;
  a.now = now;
  a.delivered = delivered_;
  a.sentDelivered = newest_.delivered;
  a.rate = rate;
  a.appLimited = newest_.appLimited;
  a.acked = newly;
  a.inFlight = inFlight;
  a.txInFlight = newest_.inFlight;
  // NotLost can take lost_ below the stamp's count, where the unsigned difference would wrap: 1000
  // against 2500 gives 0.
  a.lost = lost_ > newest_.lostBefore ? lost_ - newest_.lostBefore : 0;
  cc_.bbr.onAck(a);
  // With 5000 delivered and 3000 in flight the mark is 8000, and it clears at 8001.
  if (appLimitedUntil_ != 0 && appLimitedUntil_ < delivered_) appLimitedUntil_ = 0;
}

void RateControl::Lost(const Stamp& s, uint64_t num, uint32_t size, uint32_t inFlight, Time now) {
  lost_ += size;
  congestion::bbrLoss l;
  l.now = now;
  l.num = num;
  l.size = size;
  l.txInFlight = s.inFlight;
  l.lostSince = std::max<uint64_t>(lost_ - std::min(lost_, s.lostBefore), size);
  l.inFlight = inFlight;
  l.appLimited = s.appLimited;
  cc_.bbr.onLoss(l);
}

void RateControl::NotLost(uint32_t size) { lost_ -= std::min<uint64_t>(lost_, size); }

void RateControl::Spurious(Time now) { cc_.bbr.onSpurious(now); }

// Capped before the cast, so a larger limit cannot wrap to a small window.
uint32_t RateControl::Window() const { return uint32_t(std::min<uint64_t>(cc_.limit(), 1u << 30)); }

}  // namespace vrx::tcpip
