// One carrier's lane: its record numbering, the ledger of records in flight
// and what its reader and writer tasks share with the rest of the session.
// Everything here is guarded by the session lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/congestion/loss.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/dgram.h"
#include "engine/internal/session/order.h"
#include "engine/internal/session/rate.h"
#include "engine/internal/wire/frame.h"

namespace vrx::session {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// One frame of a tracked record that needs an answer or a retransmission.
struct sentItem {
  wire::FrameType kind = wire::FramePadding;
  StreamPtr stream;
  uint64_t id = 0;
  uint64_t off = 0;
  int64_t n = 0;
  bool fin = false;
  bool rescued = false;
  wire::ErrorCode code;
  uint64_t final = 0;
};

struct sentRecord {
  uint64_t num = 0;
  int64_t size = 0;
  rt::TimePoint sent{};
  std::vector<sentItem> items;
  uint64_t delivered = 0;
  rt::TimePoint deliveredAt{};
  rt::TimePoint firstSentAt{};
  bool appLimited = false;
  bool clean = false;
  bool resent = false;
  int64_t dgram = 0;
  int64_t bulk = 0;
  int64_t dgrams = 0;
  // One more than the fragment id of the piece carried; 0 for none.
  uint64_t frag = 0;
  bool probe = false;
  bool eliciting = false;
  bool status = false;
  bool drain = false;
  // Sent while the carrier took bulk data on trial (see bulkOpen).
  bool trial = false;
  // Sent before the carrier had a rate estimate, when its flight is held
  // to a single record (see noteRate).
  bool firstFlight = false;
  // The RTT drain this record measures, 0: none.
  uint64_t drainGen = 0;

  // Cleared for reuse; the item list keeps its storage.
  void recycle() {
    for (auto& it : items) it.stream.reset();
    items.clear();
    num = 0;
    size = 0;
    sent = {};
    delivered = 0;
    deliveredAt = firstSentAt = {};
    appLimited = clean = resent = probe = eliciting = status = drain = trial = firstFlight = false;
    dgram = bulk = dgrams = 0;
    frag = 0;
    drainGen = 0;
  }
};

using congestion::sentLogSize;
using congestion::sentStamp;

struct carrierState;

// Tiers of carriers: content goes only to carriers of the best tier present.
enum : int { tierNone = 0, tierProgress = 1, tierDraining = 2, tierHealthy = 3 };

// Bytes acknowledged in one 100 ms slot since the session began; a carrier
// keeps the last ten seconds of them.
struct deliveredBucket {
  int64_t slot = -1;
  uint64_t bytes = 0;
};
inline constexpr size_t deliveredSlots = 100;

// Stream data of a received record, checked and counted under the session
// lock and stored under the stream's lock alone once that is released, so
// that the carriers' readers store data side by side. data points into the
// record, which outlives the landing.
struct landing {
  StreamPtr st;
  uint64_t off = 0;
  std::span<const uint8_t> data;
  rt::TimePoint at{};
};

// What one received record produced for the handlers.
struct events {
  std::vector<landing> landings;
  // Lanes whose writers are to be woken.
  std::vector<std::shared_ptr<carrierState>> wakes;
  std::vector<StreamPtr> opened;
  std::vector<incoming> datagrams;
  std::vector<uint64_t> flowClosed;
  std::array<uint64_t, 5> status{};
  bool hasStatus = false;
  wire::ErrorCode goaway;
  bool hasGoaway = false;
  std::vector<std::shared_ptr<carrierState>> dropped;
  // Send buffer chunks that acknowledgements freed, for the pool once the
  // session lock is released.
  std::vector<bufpool::Buffer> freed;
  // Joined datagrams that datagrams above point into; the session frees
  // them once the handlers have returned.
  std::vector<bufpool::Buffer> joined;

  void clear() {
    landings.clear();
    wakes.clear();
    opened.clear();
    datagrams.clear();
    flowClosed.clear();
    hasStatus = hasGoaway = false;
    dropped.clear();
  }
};

// The interactive scheduler's round robin position.
struct turn {
  StreamPtr st;
  int64_t left = 0;
};

struct udpLane;

// The numbering, flight and acknowledgement progress (flightState) and the
// RTT estimate (rttState) are kept here once; a datagram carrier's udpLane
// reads and writes them in place.
struct carrierState : congestion::flightState, congestion::rttState {
  carrierState();
  ~carrierState();
  uint64_t id = 0;
  // Unique within the session for its whole life, unlike id.
  uint64_t serial = 0;
  CarrierPtr c;
  rt::Signal wake;
  // The writer found nothing to send and waits for wake (or its timer). A
  // writer that is not parked builds again and sees what changed without
  // being woken.
  bool parked = false;
  // When a parked writer builds again on its own, its timer firing; max when
  // it waits for a wake alone.
  rt::TimePoint parkedUntil{};
  // When a parked writer was first woken since it parked; max when it was
  // not.
  rt::TimePoint wokenAt = rt::TimePoint::max();
  rt::Latch done;
  events ev;
  bool dgram = false;
  rt::Duration idleAfter{0};
  bool dead = false;
  bool closeWanted = false;
  bool closeSent = false;
  int pinned = 0;
  std::vector<StreamPtr> ready;
  std::vector<StreamPtr> opens;
  std::vector<StreamPtr> scratch;
  // Writers to wake once the record is built and the session lock released.
  std::vector<StreamPtr> writers;
  session::turn turn;
  std::deque<std::unique_ptr<sentRecord>> outstanding;
  std::vector<std::unique_ptr<sentRecord>> spare;
  uint64_t recvCount = 0;
  rt::TimePoint recvAt{};
  int unacked = 0;
  rt::TimePoint ackDue{};
  // When the first record not yet acknowledged arrived, and whether a
  // second one followed within ackSpan.
  rt::TimePoint ackFrom{};
  bool ackRun = false;
  // The return carrier's clock while it acknowledges runs of its siblings'
  // records: when it sent an acknowledgement of one, it set a timer ackSpan
  // ahead, and whatever arrives on any of them meanwhile is due when that
  // fires. A record then finds a timer set and need not wake the writer, on
  // a loop of its own, only to set one; the clock stops when it fires with
  // nothing to acknowledge. Zero while stopped. A carrier that acknowledges
  // only its own records reads them on its writer's loop and keeps no clock.
  rt::TimePoint ackClock{};
  bool ackNow = false;
  bool pingAck = false;
  bool reack = false;
  rt::TimePoint loadedAt{};
  bool retire = false;
  bool peerDrain = false;
  bool drainSent = false;
  bool drainWanted = false;
  rt::TimePoint attachedAt{};
  rt::TimePoint lastSendAt{};
  // When interactive datagrams last waited for this carrier's next record.
  rt::TimePoint interactiveAt{};
  rt::TimePoint lastPingAt{};
  bool suspect = false;
  bool progress = false;
  uint64_t suspectUpTo = 0;
  std::array<sentStamp, sentLogSize> sentLog{};
  // A datagram carrier's acknowledgements, loss recovery, congestion
  // control and path probes; absent on a stream carrier.
  std::unique_ptr<udpLane> udp;
  rt::TimePoint busyAt{};
  fragState frag;
  winMax rate;
  bool rateValid = false;
  // Acknowledgement aggregation: the epoch whose acknowledged bytes are set
  // against the rate, and the most they ran ahead of it lately.
  rt::TimePoint ackEpochAt{};
  uint64_t ackEpochBytes = 0;
  winMax ackExtra;
  uint64_t peak = 0;
  // The highest rate sample of each of the last 10 seconds.
  std::array<rateSlot, 10> busy{};
  // The in-flight floor its healthy siblings show the path can carry.
  double floor = 0;
  std::array<deliveredBucket, deliveredSlots> deliveredLog{};
  // Striping: far behind its siblings (late), and held to twice its own
  // measured rate after its delivery collapsed (rescued).
  bool late = false;
  bool rescued = false;
  // Taking bulk data only because no recent sample confirms the estimate
  // that would hold it back.
  bool trial = false;
  // While rescued: what it delivered in the last second, the round trip its
  // flight is sized for, and the most it delivered in a second since the
  // rescue began, with when that last rose by a quarter.
  uint64_t lateRate = 0;
  rt::Duration rescueRTT{0};
  uint64_t rescueTop = 0;
  rt::TimePoint rescueRoseAt{};
  rt::TimePoint drainAt{};
  uint64_t drainFrom = 0;
  uint64_t beyondGen = 0;

  rt::Duration stall(rt::TimePoint now) const {
    return stallAt == rt::TimePoint{} ? rt::Duration(0) : now - stallAt;
  }
};

using lanePtr = std::shared_ptr<carrierState>;

}  // namespace vrx::session
