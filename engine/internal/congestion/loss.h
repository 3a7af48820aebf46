// The sending side of a datagram carrier: every ack-eliciting record it
// sent is tracked until an ACK_RANGES frame covers it or it is declared lost
// (by a packet or a time threshold that widen after spurious losses, or by
// a probe timeout's handing back); acknowledgements and losses feed the
// RTT estimate, the congestion model and the pacer. Sans-I/O: the owner
// gives the time and hears about content, probes and wake-ups through a
// lossHost.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/internal/congestion/acks.h"
#include "engine/internal/congestion/gate.h"
#include "engine/internal/congestion/probe.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/wire/frame.h"

namespace vrx::congestion {

inline constexpr uint64_t lossPackets = 3;
inline constexpr uint64_t lossPacketsMax = 10;
inline constexpr uint64_t lossEighths = 9;
inline constexpr uint64_t lossEighthsMax = 16;
inline constexpr Duration lossCalmAfter = std::chrono::seconds(10);
inline constexpr Duration lossDelayFloor = std::chrono::milliseconds(1);
inline constexpr Duration ptoVarFloor = std::chrono::milliseconds(1);
inline constexpr Duration maxAckDelay = std::chrono::milliseconds(25);
inline constexpr unsigned ptoMaxBackoff = 16;
inline constexpr Duration lostKeepFloor = std::chrono::milliseconds(25);
inline constexpr int lossSlots = 10;
inline constexpr uint64_t maxDelayMicro = 3600000000;
inline constexpr size_t maxTracked = 32768;
inline constexpr Duration defaultSRTT = std::chrono::seconds(1);
inline constexpr Duration minRTTWindow = std::chrono::seconds(10);
inline constexpr size_t sentLogSize = 256;
// The 2 bytes a carrier reserves in front of a record and the AEAD tag:
// what a record costs beyond its frames.
inline constexpr int64_t recordOverhead = 18;

struct recList;

// One tracked record.
struct udpRecord {
  uint64_t num = 0;
  int64_t size = 0;
  TimePoint sent{};
  uint64_t delivered = 0;
  TimePoint deliveredAt{};
  TimePoint firstSentAt{};
  bool appLimited = false;
  bool clean = false;
  // The RTT drain the record was sent in, after the pipes were empty.
  uint64_t drainGen = 0;
  int64_t dgram = 0;
  int64_t bulk = 0;
  int64_t dgrams = 0;
  uint64_t frag = 0;
  bool probe = false;
  bool eliciting = true;
  bool drain = false;
  uint64_t token = 0;
  bool resent = false;
  bool fragLost = false;
  bool resolved = false;
  bool lost = false;
  TimePoint lostAt{};
  uint64_t txInFlight = 0;
  uint64_t lostBefore = 0;
  bool byPacket = false;
  // Its size went into congestionLost.
  bool counted = false;
  recList* list = nullptr;
  udpRecord* prev = nullptr;
  udpRecord* next = nullptr;
  // The owner's handle on the record's content.
  uint64_t user = 0;

  void clear() { *this = udpRecord{}; }
};

// An intrusive list: a record is on at most one.
struct recList {
  udpRecord* head = nullptr;
  udpRecord* tail = nullptr;
  size_t n = 0;

  void pushBack(udpRecord* r);
  void remove(udpRecord* r);
  bool empty() const { return n == 0; }
};

struct UDPCounters {
  uint64_t Lost = 0;
  uint64_t Spurious = 0;
  uint64_t PTOs = 0;
  uint64_t Duplicates = 0;
  uint64_t AckRangesSent = 0;
  uint64_t AckRangesRecv = 0;
  uint64_t SendFailed = 0;
  double Loss10s = 0;
  uint64_t PacingRate = 0;
  uint64_t InflightLimit = 0;
};

struct lossThresholds {
  uint64_t morePackets = 0;
  uint64_t moreEighths = 0;
  TimePoint lastSpurious{};
  // Records arrived later than the widest packet threshold reaches: the
  // path reorders by time, not by a count, so only the time threshold
  // declares losses until the path calms down.
  bool byTimeOnly = false;
};

struct lossSlot {
  int64_t sec = -1;
  uint64_t sent = 0;
  uint64_t lost = 0;
};

struct sentStamp {
  uint64_t num = 0;
  TimePoint at{};
  int64_t size = 0;
};

// The carrier's round-trip estimate: the one estimator of every carrier,
// stream or datagram.
struct rttState {
  Duration connect{0};
  Duration srtt{0};
  Duration rttvar{0};
  Duration minRTT{0};
  TimePoint minRTTAt{};
  uint64_t minGen = 0;

  // SRTT, else the connect time, else 1 s.
  Duration base() const;
  // RTTVAR with an SRTT, else half the base.
  Duration var() const;
  // drainGen and clean are of the record whose acknowledgement measured
  // rtt. A datagram carrier's peer delays its acknowledgements on purpose,
  // by at most maxAckDelay; a stream carrier's delay is taken as reported.
  // Returns the sample with the delay the peer reported taken off, where
  // that is believed.
  Duration sample(Duration rtt, Duration delay, uint64_t drainGen, bool clean, bool datagram, TimePoint now);
  void noteMin(Duration rtt, uint64_t drainGen, bool clean, TimePoint now);
};

// The delivery rate an acknowledgement shows, bytes per second: what was
// delivered since the acknowledged record was sent, over the longer of its
// send and its acknowledgement spans. 0 when the span is shorter than the
// minimum RTT, which would overstate it. Moves firstSentAt on.
uint64_t deliveryRate(uint64_t delivered, TimePoint& firstSentAt, uint64_t sentDelivered, TimePoint sent,
                      TimePoint sentFirst, TimePoint sentDeliveredAt, Duration minRTT, TimePoint now);

// What a carrier's record numbering, flight and acknowledgement progress
// are: kept once, in the carrier's lane, and read and written both by the
// session and by the carrier's udpCore.
struct flightState {
  uint64_t nextNum = 0;
  int64_t inFlight = 0;
  int64_t dgramInFlight = 0;
  int64_t bulkInFlight = 0;
  bool acked = false;
  uint64_t largestAcked = 0;
  TimePoint lastAckAt{};
  TimePoint heardAt{};
  bool probing = false;
  bool pingWanted = false;
  TimePoint stallAt{};
  uint64_t lostFrag = 0;
  uint64_t delivered = 0;
  TimePoint deliveredAt{};
  TimePoint firstSentAt{};
  TimePoint lastAckedSent{};
  uint64_t appLimitedUntil = 0;

  // The record number the next record takes.
  uint64_t takeNum() { return nextNum++; }
};

// What the owner of the carrier does with the outcome.
class lossHost {
 public:
  virtual ~lossHost() = default;
  // The record's content arrived.
  virtual void itemsAcked(udpRecord& r) {}
  // The record's content must go out again.
  virtual void itemsLost(udpRecord& r) {}
  // Datagrams counted lost (negative: a loss taken back).
  virtual void datagramsLost(int64_t n) {}
  // A lost record carried DRAIN.
  virtual void drainLost() {}
  // The largest acknowledged number moved to top.
  virtual void progressed(uint64_t top) {}
  // The writer should plan again.
  virtual void wake() {}
  // An acknowledgement measured the round trip rtt.
  virtual void rttSampled(Duration rtt, TimePoint now) {}
  // An acknowledgement measured rate from the record r (0: no sample).
  virtual void rateSampled(uint64_t rate, const udpRecord& r, TimePoint now) {}
  // r is resolved for good and about to be reused.
  virtual void recycled(udpRecord& r) {}
  virtual void noteFloor() {}
  // The session's RTT drain is on: sends are application-limited.
  virtual bool rttDrain() const { return false; }
  // The generation a record sent now takes from the RTT drain (0: none).
  virtual uint64_t drainGen() const { return 0; }
  // The carrier's current record limit.
  virtual int64_t maxRecord() const = 0;
};

enum class ackVerdict { ok, bad };

// One carrier's UDP state without padding, fragments and path probing,
// which belong to the session.
class udpCore {
 public:
  // The flight and the RTT estimate are the owner's; the short form keeps
  // its own (the path simulator).
  udpCore(lossHost& host, TimePoint start, flightState& flight, rttState& rtt);
  udpCore(lossHost& host, TimePoint start);
  udpCore(const udpCore&) = delete;
  udpCore& operator=(const udpCore&) = delete;

  void init(Duration connect, uint64_t seed, TimePoint now);
  // The carrier's optional abilities, either may be absent (initProbe).
  void initProbe(PathProber* prober, PathResetter* resetter);

  // Receive side.
  bool receive(uint64_t num, TimePoint now);
  bool applied(uint64_t num, bool eliciting, bool ping, TimePoint now);
  ackPlan ackPlanFor(Duration fallbackRTT, TimePoint now) const;
  // appendAckRanges: the carrying record will be numbered nextNum.
  void appendAckRanges(wire::Buf& b, int64_t limit, TimePoint now);
  bool ackRangesFrame(wire::Buf& b, int64_t limit, TimePoint now);

  // Send side.
  uint64_t nextNum() const { return flight.nextNum; }
  uint64_t takeNum() { return flight.takeNum(); }
  // A record to fill in before track; recycled ones first.
  udpRecord* newRecord();
  // Tracks a record numbered by takeNum: ordinary ones count in flight,
  // are charged to the pacer and shown to the model.
  void track(udpRecord* r, TimePoint now);
  // An untracked record (acknowledgements only) left.
  void stamp(uint64_t num, int64_t size, TimePoint now);
  ackVerdict onAckRanges(const wire::Frame& f, TimePoint now);
  Duration timers(TimePoint now);
  // The carrier refused the record numbered num; absorbed always.
  void refused(uint64_t num, TimePoint now);
  // The keeper's tick.
  void check(TimePoint now);
  readiness gate(TimePoint now);
  // The bulk pace cap of a late carrier, bytes per second; 0 removes it.
  void setPaceCap(uint64_t rate, TimePoint now);
  // Whether bulk data of a full record may go under the cap now, or when.
  readiness bulkReady(TimePoint now);
  // Bulk bytes that went out under the cap.
  void bulkSpent(int64_t n, TimePoint now);
  uint64_t limit();
  bool hasRoom() { return static_cast<uint64_t>(flight.inFlight) < limit(); }
  void resetPath(Duration rtt, TimePoint now);
  // The carrier is dropped: everything unresolved goes back.
  void dropAll();
  // Hands back the content of every unresolved record not yet handed back,
  // without declaring anything lost (the carrier fell behind its siblings).
  void resendLive();

  size_t outstandingCount() const { return outstanding_.size(); }

  // Path probing. Asked before every record while fewer than maxTracked
  // records are outstanding: whether a probe should be built instead.
  ProbeWant wantPathProbe(TimePoint now);
  // Appends the probe's frames, exactly size bytes: a PING, what arrived
  // unreported, padding.
  void probeFrames(wire::Buf& b, int size, TimePoint now);
  // Tracks the probe numbered num (from takeNum) and tells the prober.
  void trackProbe(udpRecord* r, uint64_t token, TimePoint now);
  // The latest probe is exempt from the record limit.
  bool isProbe(uint64_t num) const { return probe.sent == num + 1; }
  // Before every record: true when the carrier moved to a new path and the
  // estimates started over from its RTT.
  bool checkPathReset(TimePoint now);
  void suspect() {
    if (probe.prober) probe.prober->Suspect();
  }

  ackState acks;
  ccState cc;
  probeState probe;
  UDPCounters count;
 private:
  std::unique_ptr<std::pair<flightState, rttState>> own_;

 public:
  flightState& flight;
  rttState& rtt;
  lossThresholds th;
  recList live;
  recList probes;
  recList lost;
  Duration latest{0};
  TimePoint lossAt{};
  TimePoint lastSend{};
  unsigned ptoCount = 0;
  // Bytes declared lost by detection and not acknowledged after all.
  uint64_t congestionLost = 0;
  int64_t maxSeen = 0;

 private:
  struct ackRun {
    uint64_t prev = 0;
    bool had = false;
    uint64_t largest = 0;
    udpRecord* newest = nullptr;
    uint64_t top = 0;
    uint64_t bytes = 0;
    bool any = false;
    bool advanced = false;
  };

  void ackBelow(recList& l, ackRun& run, TimePoint now);
  void ackRecord(udpRecord* r, ackRun& run, TimePoint now);
  void deliver(udpRecord* r, ackRun& run, TimePoint now);
  void lateAcks(ackRun& run, TimePoint now);
  void lateAck(udpRecord* r, ackRun& run, TimePoint now);
  bool detectLosses(TimePoint now);
  void declareLost(udpRecord* r, bool byPacket, bool detected, TimePoint now);
  void afterLoss(TimePoint now);
  void checkMaxRecord(TimePoint now);
  void expireLost(TimePoint now);
  void popResolved();
  void keepLost(udpRecord* r);
  void dropLost(udpRecord* r);
  size_t lostFrom(uint64_t num) const;
  void cutLost(size_t from, size_t to);
  void arm(TimePoint t);
  // Bytes declared lost since r was sent.
  uint64_t lostSince(const udpRecord& r) const;
  lossSlot& slotAt(TimePoint now);
  bool covered(uint64_t num) const;
  // The first outstanding record numbered num or above.
  std::deque<udpRecord*>::iterator atOrAbove(uint64_t num);
  Duration pto() const;
  uint64_t rateSample(udpRecord* r, TimePoint now);
  void probeLost(udpRecord* r, bool detected, TimePoint now);
  void lateProbeAcks(TimePoint now);
  void recordResolved(udpRecord* r, bool acked, TimePoint now);
  void reportAcked(TimePoint now);

  lossHost& host_;
  TimePoint start_;
  std::deque<udpRecord*> outstanding_;
  std::vector<std::unique_ptr<udpRecord>> pool_;
  std::vector<udpRecord*> spare_;
  // lostIdx: lostq_[lostStart_, lostq_.size()) sorted by number.
  std::vector<udpRecord*> lostq_;
  size_t lostStart_ = 0;
  std::array<wire::AckRange, maxAckRanges> ranges_{};
  int nRanges_ = 0;
  std::array<lossSlot, lossSlots> slots_{};
  std::array<sentStamp, sentLogSize> sentLog_{};
  // Ordinary records acknowledged by the frame being processed, for the
  // prober once the frame is done.
  std::vector<std::pair<uint64_t, int64_t>> ackedNow_;
};

}  // namespace vrx::congestion
