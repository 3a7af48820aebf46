// One encrypted, multiplexed conversation between a device and a node over
// up to 16 carriers. The same code runs on both sides; Config.Role decides
// the differences.
//
// Locks: the session lock first, then a stream's lock, the budget's lock
// innermost. Nothing is awaited, no carrier is read, written or closed and
// no handler is called with the session lock held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/spinmutex.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/config.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/lane.h"
#include "engine/internal/session/padding.h"
#include "engine/internal/session/stream.h"
#include "engine/internal/wire/buf.h"

namespace vrx::safe {
class Group;
}

namespace vrx::session {

inline constexpr int MaxCarriers = 16;
inline constexpr uint64_t maxIDsAhead = 65536;
inline constexpr size_t settledMemory = 4096;
inline constexpr rt::Duration tickEvery = std::chrono::milliseconds(100);
// New data of a stream waits while the peer could hold this many gaps in
// it, or in all our streams together: a little below the peer's limits,
// for data sent again in smaller records than the first time, whose
// pieces may each open one more.
inline constexpr size_t sendStreamGaps = maxStreamHoles - maxStreamHoles / 8;
inline constexpr int64_t sendSessionGaps = maxSessionHoles - maxSessionHoles / 8;
inline constexpr rt::Duration closeFlush = std::chrono::seconds(1);
inline constexpr rt::Duration ackDelay = std::chrono::milliseconds(10);
// Past its first ackEarlyRecords, records of a stream carrier that arrive
// within ackSpan of the first one not yet acknowledged share one
// acknowledgement, up to ackEveryMost of them; a second record later than
// that is acknowledged at once, as every second record is before. A fast
// carrier's sender keeps at least two milliseconds of its rate in flight
// (minFlightRTT), so it does not wait for these; a slow one's records are
// further apart. The first records go every second one: the sender's
// flight is its small initial one until it has measured a rate. While
// records keep coming in runs, the return carrier's writer keeps a timer
// ackSpan after each acknowledgement it sends (carrierState::ackClock).
inline constexpr rt::Duration ackSpan = std::chrono::microseconds(250);
inline constexpr int ackEveryMost = 8;
inline constexpr uint64_t ackEarlyRecords = 100;
inline constexpr rt::Duration keepaliveAfter = std::chrono::seconds(15);
inline constexpr int maxAckLen = 17;
inline constexpr int maxAckForLen = 25;
inline constexpr int64_t recordOverhead = 18;
inline constexpr int64_t maxDatagramFrame = 16347;
inline constexpr size_t maxDatagramQueue = 256;
inline constexpr size_t maxFlowCloses = 4096;
inline constexpr rt::Duration datagramTTL = std::chrono::milliseconds(50);
inline constexpr size_t seqLen = 2;
inline constexpr int busyTicksPerSecond = 5;
inline constexpr int64_t busySecondsKept = 10;
inline constexpr int busySecondsNeeded = 5;
inline constexpr size_t kindStream = 0;
inline constexpr size_t kindDatagram = 1;

// What the writer gets from building: a record to send (n > 0), or a time to
// wait (0: only a wake helps); done ends the lane after the record.
struct built {
  size_t n = 0;
  uint64_t num = 0;
  rt::Duration wait{0};
  bool done = false;
  // The record is the lane's CLOSE: the last it sends.
  bool close = false;
  // The record carries interactive datagrams: it goes out without waiting
  // for records built behind it.
  bool interactive = false;
};

// The stream data of a record built for a carrier that seals it from where
// it lies: its pieces, and the send buffers' loans behind them (the stream
// and the offset lent), returned by returnLoans after the seal.
struct recordData {
  std::vector<record::Piece> pieces;
  std::vector<std::pair<StreamPtr, uint64_t>> loans;
};

// The parts of the session that run tasks. The session's core calls them
// under its lock; they only start tasks, never wait.
class taskRunner {
 public:
  virtual ~taskRunner() = default;
  virtual void startLane(lanePtr cs) = 0;
  virtual void startGraceExpiry() = 0;
};

// Points the session's slot at out while it lives, so that what the lock
// holder would otherwise do under the lock (wake a lane, put a chunk back)
// is collected there for its owner to do once the session lock is released.
// Declared after the lock's guard, so that it ends first.
template <class T>
class collectAfter {
 public:
  collectAfter(std::vector<T>*& slot, std::vector<T>& out) : slot_(slot) { slot_ = &out; }
  ~collectAfter() { slot_ = nullptr; }
  collectAfter(const collectAfter&) = delete;
  collectAfter& operator=(const collectAfter&) = delete;

 private:
  std::vector<T>*& slot_;
};
// The lanes that wakeLane would wake.
using wakesAfter = collectAfter<lanePtr>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Creates the session and starts its keeper. Keep the session until Wait
  // has returned.
  static Result<std::shared_ptr<Session>> New(Config cfg);
  // The same without any task: records are applied and built only by the
  // caller (fuzzing and tests of the core). cfg.Clock must be set.
  static Result<std::shared_ptr<Session>> NewCore(Config cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On an error the caller still owns the carrier.
  Result<void> Attach(CarrierPtr c);
  Result<StreamPtr> OpenStream(const wire::Addr& dst, bool bulk, const flow::Meta* meta);
  // Queues one datagram of flow: to addr from the client, from addr on the
  // node. The payload is copied.
  Result<void> SendDatagram(uint64_t flow, const wire::Addr& addr, std::span<const uint8_t> payload);
  // The loop of the carrier that datagrams leave on now; empty when there is
  // none, or it belongs to no loop. A source of datagrams that reads on it
  // hands them over without waking another thread.
  boost::asio::any_io_executor DatagramLoop();
  // Drops what is queued for flow and tells the peer that it ended.
  void CloseFlow(uint64_t flow);
  void Close(wire::ErrorCode code, std::string reason);
  rt::Latch& Done() noexcept { return done_; }
  Error Err() const;
  // Returns once Done is closed and the Closed handler has returned.
  asio::awaitable<void> Wait();
  void WaitBlocking();
  int Streams() const;
  std::vector<session::CarrierInfo> CarrierInfo() const;
  void SetTCPMode(bool on);
  // Retires carrier gracefully: both sides stop putting content on it and
  // the client closes it once everything on it is acknowledged. False when
  // it is not attached or the session is closing.
  bool Drain(const CarrierPtr& carrier);
  // After the route changed or the machine woke: every carrier proves
  // itself again within its probe threshold or is declared dead.
  void Reprobe();
  session::Stats Stats() const;
  // Datagram and stream bytes per second delivered while busy.
  std::pair<uint64_t, uint64_t> BusyRates() const;
  // Node only.
  void Goaway(wire::ErrorCode code);
  int Carriers() const;
  // The current budget reservation of the session window and its growth.
  uint64_t windowReserved() const;

  // The core's entry points for the lanes and the keeper (and for tests and
  // fuzzing, which drive them without tasks).
  // record, when given, is the buffer pt lies in: the landing of a record
  // that carries one stream's data alone may keep it, leaving it empty for
  // the caller to replace.
  void handleRecord(carrierState* cs, uint64_t num, std::span<const uint8_t> pt,
                    bufpool::Buffer* record = nullptr);
  // With data the record's stream data stays in the send buffers, named by
  // data's pieces, for the carrier to seal from there; without, it is copied
  // into buf.
  built nextRecord(carrierState* cs, std::span<uint8_t> buf, recordData* data = nullptr);
  // Gives the send buffers back what they lent data, once its record is
  // sealed or abandoned, and empties data.
  void returnLoans(recordData& data);
  void carrierFailed(carrierState* cs, const Error& cause);
  // A datagram carrier would not send the record numbered num (it would
  // block, or the path's size shrank): it counts as lost and the carrier
  // stays.
  void sendRefused(carrierState* cs, uint64_t num);
  void shutdown(Error err, bool sendClose);
  void tick(rt::TimePoint now);
  // The drain's own work between ticks, and when the keeper must wake next
  // for it (due when there is nothing earlier).
  void drainTick(rt::TimePoint now);
  rt::TimePoint untilWake(rt::TimePoint now, rt::TimePoint due) const;
  // Steps of finishing after the lanes have ended: gives the budget back,
  // closes Done and calls Closed. Idempotent.
  void release();
  std::vector<lanePtr> carrierList() const;
  rt::Clock& clock() const noexcept { return clock_; }
  // The receiver's datagram ordering, and the signal by which it asks the
  // keeper to plan its next wake again.
  orderState& ordering() noexcept { return *order_; }
  rt::Signal& orderWoken() noexcept { return orderSig_; }
  const Config& config() const noexcept { return cfg_; }
  rt::Latch& closing() noexcept { return closing_; }
  logx::Logger& log() const noexcept { return *log_; }

 private:
  friend class Stream;
  friend class sessionShell;
  friend struct udpLane;
  // Tests reach the carrier choice, estimation and scheduling through it.
  friend struct sessionProbe;

  explicit Session(Config cfg);

  // Homes and ready lists (session lock held).
  void pin(const StreamPtr& st);
  void pinTo(const StreamPtr& st, carrierState* lane);
  void enqueue(const StreamPtr& st);
  // wake false lists the stream at its home without waking the home's writer.
  void enqueuePinned(const StreamPtr& st, bool wake = true);
  void unhome(Stream& st);
  void maybeForget(const StreamPtr& st);
  void forget(const StreamPtr& st);
  void rememberSettled(uint64_t id);
  void closedDelivered(uint64_t id);
  void queueOrphanReset(uint64_t id, wire::ErrorCode code, uint64_t final);
  void wakeAll();
  // Wakes the carriers that send MAX_DATA: the return carrier, or every
  // carrier while there is none.
  void wakeControl();
  // Wakes the lane's writer when it is parked: at once, or once the lock is
  // released when the caller collects the wakes in deferredWakes_.
  void wakeLane(carrierState* cs);
  carrierState* laneByNumber(uint64_t n) const;
  // The owning pointer of an attached lane (null for any other).
  lanePtr sharedLane(const carrierState* cs) const;
  carrierState* stalest() const;

  // Carrier choice.
  int tier(const carrierState* cs) const;
  int bestTier() const;
  bool contentAllowed(const carrierState* cs) const;
  carrierState* pick() const;
  carrierState* bestScored(int t, bool udpOnly) const;
  double score(const carrierState* cs) const;
  carrierState* returnChoice() const;
  carrierState* tcpHome() const;
  bool hasDatagramCarrier() const;
  bool hasHealthy(const carrierState* except) const;
  struct thresholdSet {
    rt::Duration suspect{0}, dead{0}, probe{0};
  };
  thresholdSet thresholds(const carrierState* cs, rt::TimePoint now) const;
  rt::Duration ttx(const carrierState* cs) const;
  double rateOr(const carrierState* cs) const;
  bool shownWithout(const carrierState* cs) const;
  enum class drainOutcome { none, retire, drop };
  drainOutcome drainedOut(carrierState* cs, rt::TimePoint now);
  // The node's end of a datagram carrier that both sides drained: true once
  // nothing of it is in flight and it has been quiet for a few round trips.
  bool udpDrainedOut(const carrierState* cs, rt::TimePoint now) const;
  void resendOutstanding(carrierState* cs);
  void updateReturn();
  void rehome();
  void peerHome(carrierState* cs, bool viaMaxData);
  void rebalance();
  void progressed(carrierState* cs, uint64_t largest);
  void markSuspect(carrierState* cs, rt::Duration stall, rt::TimePoint now);
  bool expired(carrierState* cs, rt::TimePoint now);
  void probe(carrierState* cs, rt::TimePoint now);
  std::vector<lanePtr> checkCarriers(rt::TimePoint now);
  bool controlCarrier(const carrierState* cs) const { return ret_ == cs || ret_ == nullptr; }
  carrierState* acker(const carrierState* cs) const { return ret_ ? ret_ : const_cast<carrierState*>(cs); }
  rt::Duration baseRTT(const carrierState* cs) const;
  rt::Duration rttVar(const carrierState* cs) const;
  rt::Duration tuneRTT() const;

  // The busy-rate meter.
  void noteBusy(rt::TimePoint now);
  void ackedSinceTick();
  bool waitingForCarriers(rt::TimePoint now) const;
  std::pair<uint64_t, uint64_t> busyRatesLocked(rt::TimePoint now) const;

  // Rates and RTT.
  void sampleRTT(carrierState* cs, rt::Duration rtt, rt::Duration delay, const sentRecord& r, rt::TimePoint now);
  uint64_t sampleRate(carrierState* cs, const sentRecord& r, rt::TimePoint now);
  // A rate sample of cs feeds its filter unless application-limited.
  void noteRate(carrierState* cs, uint64_t v, bool appLimited, rt::TimePoint now, bool trial = false,
                bool firstFlight = false);
  void noteRTT(rt::Duration rtt, rt::TimePoint now);
  rt::Duration recentRTT(rt::TimePoint now) const;
  int64_t recordLimit(const carrierState* cs) const;
  int64_t ownLimit(const carrierState* cs) const;
  int64_t rateLimit(const carrierState* cs) const;
  // The data acknowledged beyond what cs's rate accounts for, as one
  // acknowledgement of bytes shows it.
  void noteAckBurst(carrierState* cs, uint64_t bytes, rt::TimePoint now);
  int64_t limitAtPace(const carrierState* cs, uint64_t rate) const;
  // A datagram carrier's flight is bounded by its congestion model.
  int64_t inflightLimit(const carrierState* cs) const;
  std::vector<carrierState*>& healthySiblings(const carrierState* cs, int64_t sec);
  void updateFloors(rt::TimePoint now);
  void noteDelivered(carrierState* cs, uint64_t bytes, rt::TimePoint now);
  int64_t secondOf(rt::TimePoint now) const { return (now - born_) / std::chrono::seconds(1); }
  bool busyIn(const carrierState* cs, int64_t sec) const;

  // Drains.
  void startDrain(carrierState* cs, rt::TimePoint now);
  void peerDrained(carrierState* cs, rt::TimePoint now);
  void checkThrottled(rt::TimePoint now);
  // The median of cs's busy seconds' highest rate samples, of the last ten.
  uint64_t typicalRate(const carrierState* cs, int64_t sec) const;
  void runDrain(rt::TimePoint now);
  void noteFloor(rt::TimePoint now);
  std::optional<rt::TimePoint> drainWake(rt::TimePoint now) const;
  std::pair<int64_t, int64_t> hold(const carrierState* cs) const;
  int64_t drainHold(const carrierState* cs) const;
  bool drainDue(rt::TimePoint now) const;
  bool drainsSuspended(rt::TimePoint now) const;

  // Lanes.
  lanePtr newCarrierState(CarrierPtr c, rt::TimePoint now);
  bool dropLocked(carrierState* cs, const Error& cause);
  bool dropCarrier(carrierState* cs, const Error& cause);
  Error onAck(carrierState* cs, uint64_t largest, uint64_t delay, rt::TimePoint now);
  void itemAcked(sentItem& it);
  // Puts back the chunks that acknowledgements freed into ev while the lock
  // was held, and gives their bytes back to the budget (session lock not
  // held).
  void putFreed(events& ev);
  void itemLost(sentItem& it);
  void recycle(carrierState* cs, std::unique_ptr<sentRecord> r);

  // Datagram carriers' lanes (session lock held).
  void newUDPState(carrierState* cs, rt::TimePoint now);
  void udpAttached(const lanePtr& cs);
  // Timers, path resets and a path probe, before each record of a datagram
  // carrier: the probe record when one is to go, its waits folded into wait.
  built udpBefore(carrierState* cs, std::span<uint8_t> buf, rt::TimePoint now, rt::Duration& wait);
  void udpTrack(carrierState* cs, std::unique_ptr<sentRecord> r, uint64_t num, int64_t size, rt::TimePoint now);
  Error udpAcks(carrierState* cs, const wire::Frame& f, rt::TimePoint now);
  uint64_t drainGenFor(const carrierState* cs) const;
  // The smallest SRTT any carrier has measured; 0 when none has.
  rt::Duration bestSRTT() const;

  // Record building.
  built build(carrierState* cs, std::span<uint8_t> buf, rt::TimePoint now);
  struct ackPlan {
    bool own = false;
    int fors = 0;
    bool due = false;
    rt::Duration wait{0};
    int size() const { return (own ? maxAckLen : 0) + fors * maxAckForLen; }
    // clocked: the acknowledging writer's clock has fired, and everything
    // not yet acknowledged is due with it.
    void consider(const carrierState* c, rt::TimePoint now, bool clocked);
  };
  ackPlan planAcks(carrierState* cs, rt::TimePoint now);
  void appendAcks(carrierState* cs, wire::Buf& b, const ackPlan& plan, rt::TimePoint now);
  void appendOwnAck(carrierState* cs, wire::Buf& b, rt::TimePoint now);
  struct contentOut {
    bool flush = false;
    int beat = 0;
    bool content = false;
    bool interactive = false;
    rt::Duration wait{0};
  };
  contentOut addContent(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  bool hasMore(carrierState* cs);
  void track(carrierState* cs, std::unique_ptr<sentRecord> r, uint64_t num, int64_t size, rt::TimePoint now);
  std::unique_ptr<sentRecord> takeSpare(carrierState* cs);

  // Stream and control frames.
  bool eligible(const carrierState* cs, const Stream& st) const;
  bool addOpensAndResets(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now,
                         rt::TimePoint& held);
  bool appendOpen(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r);
  bool withOpen(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r);
  bool appendOpenOrReset(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r);
  int addControl(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  bool addWindowUpdates(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  void streamFrames(carrierState* cs, const StreamPtr& st, wire::Buf& b, int64_t room, sentRecord& r,
                    rt::TimePoint now);
  // True when the stream's writer is to be woken: half its send-ahead left.
  bool appendStreamFrames(const StreamPtr& st, wire::Buf& b, int64_t room, sentRecord& r);
  bool hasPinnedWork(const Stream& st, const carrierState* cs);
  std::pair<bool, bool> sendStateLocked(const Stream& st) const;
  std::pair<bool, bool> sendState(const Stream& st) const;
  // A stream leaving the send queues: listed for the next MAX_DATA when
  // the session's limit is all that holds its data back.
  void noteCreditHeld(const StreamPtr& st);
  void requeueCreditHeld();
  // Whether new data of st could leave the peer more gaps than it takes.
  bool gapsFull(const Stream& st) const;
  void requeueGapHeld();
  carrierState* msdCarrier(const Stream& st) const;
  void wantMSD(const StreamPtr& st);
  void tuneWindow(rt::TimePoint now);

  // Padding.
  void padRecord(carrierState* cs, wire::Buf& b, padShape shape, sentRecord& r, int64_t limit);
  bool startRecord(sentRecord& r);
  int64_t startTarget(int64_t size);
  std::pair<rt::TimePoint, bool> openHeld(Stream& st, rt::TimePoint now);
  rt::Duration statusGap();
  rt::Duration idleGap(carrierState* cs);

  // Datagram sending, flows and the bulk class (session lock held).
  void queueFlowClose(uint64_t flow);
  void freeDatagram(datagram& d);
  void freeDatagrams();
  void pruneDatagrams(rt::TimePoint now);
  static rt::TimePoint writerDue(const carrierState* cs, rt::TimePoint now);
  void dropFlowDatagrams(uint64_t flow);
  datagram popQueued(dgClass c, rt::TimePoint now);
  queueStop appendQueued(dgClass c, wire::Buf& b, int64_t room, int64_t whole, bool cuts, sentRecord& r,
                         rt::TimePoint now);
  // appendQueued, and the cut of a head that fits no record of cs whole.
  queueStop packQueue(carrierState* cs, dgClass c, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                      rt::TimePoint now);
  // The datagram content of a record of cs ahead of stream data: a piece of
  // its cut and interactive datagrams when it is the datagram carrier (bulk
  // datagrams take their turn with the bulk streams). True when the record
  // is to go out as it is.
  bool addDatagramContent(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                          rt::TimePoint now);
  bool addDatagrams(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r, rt::TimePoint now);
  bool serveBulkDatagrams(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                          rt::TimePoint now);
  // The largest record cs takes whole, in the terms of room.
  int64_t wholeRoom(const carrierState* cs, int64_t room) const;
  bool datagramsWaiting(carrierState* cs) const;
  void addFlowCloses(wire::Buf& b, int64_t room, sentRecord& r);
  carrierState* datagramCarrier();
  static boost::asio::any_io_executor loopOf(const carrierState* cs);
  boost::asio::any_io_executor streamLoop(const Stream& st);
  carrierState* currentDatagramCarrier() const;
  int64_t slotOf(rt::TimePoint now) const { return (now - born_) / slotLength; }
  int64_t calmThreshold(const carrierState* dc) const;
  // Closes the flow's past slots; true when it calmed and its datagrams
  // moved to the interactive queue.
  bool settleFlow(flowEntry& e, int64_t slot, const carrierState* dc, rt::TimePoint now);
  void noteQueued(flowEntry& e, int64_t n, int64_t slot, const carrierState* dc, rt::TimePoint now);
  void backedUp(rt::TimePoint now);
  void moveToBulk(uint64_t flow, carrierState* dc);
  bool moveToInteractive(uint64_t flow);
  void flowClosedAt(uint64_t flow, rt::TimePoint now);
  bool numbers(const flowEntry* e, rt::TimePoint now) const;
  void packDatagram(wire::Buf& b, const datagram& d, flowEntry* e, bool numbered, rt::TimePoint now);
  // A datagram of flow e leaves numbered or not.
  void stepNumbering(flowEntry* e, bool numbered);
  void noteBulkSent(rt::TimePoint now);
  void queueBulkDatagram(datagram d, carrierState* dc);
  void queueBulkTurn();
  void pruneBulk(rt::TimePoint now);
  bool udpMode() const;
  uint32_t bulkDatagramSet(const carrierState* dc) const;
  bool takesBulkDatagrams(const carrierState* cs, const carrierState* dc) const;
  void wakeBulkTakers(const carrierState* dc);
  void refreshLeftOut(const carrierState* dc);
  void datagramTick(rt::TimePoint now);
  // A lane leaves: it is no longer the datagram carrier, and its cut goes.
  void datagramCarrierGone(carrierState* cs);
  // Received DATAGRAM and DATAGRAM_SEQ frames, whole or joined.
  Error applyDatagram(const wire::Frame& f, rt::TimePoint now, events& ev);
  void addDatagramStats(session::Stats& s) const;

  // Fragmentation (session lock held, except releaseJoined).
  std::pair<int, bool> fragCount(const carrierState* cs, int64_t n, uint64_t id) const;
  void cutHead(carrierState* cs, datagram d, dgClass c, rt::TimePoint now);
  bool appendPiece(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  bool cutExpired(carrierState* cs, rt::TimePoint now);
  bool recut(carrierState* cs);
  void dropCut(carrierState* cs);
  void dropFlowCut(uint64_t flow);
  void fragDropped(carrierState* cs);
  void fragTick(rt::TimePoint now);
  void fragClose();
  void addJoinerDrops();
  Error onFrag(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev);
  void releaseJoined(events& ev);

  // Stream scheduling.
  struct stripeSet {
    int best = 0;
    int udp = 0, tcp = 0, returns = 0, probes = 0;
  };
  struct pullPlan {
    stripeSet set;
    bool streams = false;
    bool datagrams = false;
  };
  void settleBacklog(Stream& st, rt::TimePoint now);
  // held: data still waits after what was sent, sent bytes of it new.
  void noteBacklog(Stream& st, bool held, rt::TimePoint now, uint64_t sent = 0);
  void noteWaiting(const StreamPtr& st, bool sendable, bool held, rt::TimePoint now);
  bool isBulk(Stream& st, rt::TimePoint now);
  // What a bulk stream may have written but not yet sent.
  uint64_t bulkAhead() const;
  void addStreamData(carrierState* cs, wire::Buf& b, int64_t room, bool bulk, sentRecord& r, rt::TimePoint now);
  void serveInteractive(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  void roundRobin(carrierState* cs, session::turn& t, std::vector<StreamPtr>& list, wire::Buf& b, int64_t room,
                  sentRecord& r, rt::TimePoint now);
  int64_t serveStream(carrierState* cs, const StreamPtr& st, wire::Buf& b, int64_t limit, sentRecord& r,
                      rt::TimePoint now);
  void serveBulk(carrierState* cs, bool streams, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now);
  void queueBulk(const StreamPtr& st);
  // Wakes the parked carriers that st's unsent bulk data is for.
  void wakeStripers(const Stream& st);
  void rotateBulk();
  void popBulk();
  void sweepHeld();
  stripeSet stripes() const;
  bool stripes(const carrierState* cs, const stripeSet& set) const;
  pullPlan bulkPull(const carrierState* cs) const;
  std::pair<bool, rt::Duration> bulkOpen(carrierState* cs, int64_t limit, rt::TimePoint now);
  rt::Duration stripeLag(const carrierState* cs, rt::TimePoint now) const;
  uint64_t stripeRate(const carrierState* cs, rt::TimePoint now) const;
  bool paceShown(const carrierState* cs, rt::TimePoint now) const;
  bool lateNow(const carrierState* cs, const stripeSet& set) const;
  // Bytes a second cs delivered over the last second, or over the given
  // span of at most ten seconds.
  uint64_t deliveredRate(const carrierState* cs, rt::TimePoint now,
                         rt::Duration over = std::chrono::seconds(1)) const;
  uint64_t stripePace(const carrierState* cs, const stripeSet& set, rt::TimePoint now);
  void updateLate(rt::TimePoint now);
  void rescue(carrierState* cs);
  // A rescued carrier's pace and the flight that lets it show that pace
  // over the round trip its acknowledgements take (see schedule.cc).
  rt::Duration rescueRTT(const carrierState* cs, const stripeSet& set) const;
  uint64_t rescuePace(const carrierState* cs) const;
  int64_t rescueHold(const carrierState* cs) const;

  // Record applying.
  Error applyRecord(carrierState* cs, uint64_t num, std::span<const uint8_t> pt, events& ev);
  Error apply(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev);
  Error onAckFor(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev);
  void dispatch(events& ev);
  // Runs a callback into the program's code; true when it crashed.
  bool contain(std::string_view name, const std::function<void()>& fn);

  // Received stream frames and resets.
  bool isSeen(uint64_t id) const;
  void markSeen(uint64_t id);
  bool tooFarAhead(uint64_t id) const { return id > watermark_ + maxIDsAhead; }
  bool knownID(uint64_t id) const;
  void addConsumed(uint64_t n);
  void foldReads();
  uint64_t creditLeft() const { return dataRecv_ >= maxData_ ? 0 : maxData_ - dataRecv_; }
  Error onOpen(carrierState* cs, const wire::Frame& f, events& ev);
  Error onStream(const wire::Frame& f, rt::TimePoint now, events& ev);
  Error onReset(const wire::Frame& f);
  Error onMaxStreamData(const wire::Frame& f);
  Error onStreamBlocked(const wire::Frame& f);
  wire::ErrorCode receive(const StreamPtr& st, const wire::Frame& f, rt::TimePoint now, events& ev);
  // Stores the record's stream data (no lock held), in record itself where
  // handleRecord allows.
  void land(events& ev, bufpool::Buffer* record);
  Error refuseStream(uint64_t id, wire::ErrorCode code);
  Error checkUnanswered() const;
  Error unknownStreamFrame(uint64_t id);
  Error resetForForgotten(const wire::Frame& f);
  void resetLocked(const StreamPtr& st, wire::ErrorCode code);
  void queueReset(const StreamPtr& st, wire::ErrorCode code, uint64_t final);
  // The stream's callbacks (they take the session lock; onRead only when
  // the read is due to change what the session sends).
  void onRead(const StreamPtr& st, size_t n, uint64_t released, bool wantMSD);
  void onWritten(const StreamPtr& st);
  void onFinished(const StreamPtr& st);
  void resetStream(const StreamPtr& st, wire::ErrorCode code);
  void establish(const StreamPtr& st);

  const Config cfg_;
  const wire::Side peerSide_;
  bufpool::Budget* const budget_;
  logx::Logger* log_;
  rt::Clock& clock_;
  std::unique_ptr<taskRunner> runner_;
  std::function<bool(std::string_view, const std::function<void()>&)> call_;
  rt::Latch closing_;
  rt::Latch done_;
  std::atomic<int64_t> holes_{0};
  // The gaps the peer may hold in our streams together (sendBuffer::gaps).
  std::atomic<int64_t> sendGaps_{0};
  const rt::TimePoint born_;

  mutable rt::SpinMutex mu_;
  // Where the record being built lends its stream data, when its carrier
  // seals from the send buffers; null: the data is copied into the record.
  recordData* lending_ = nullptr;
  uint64_t window_ = 0;
  rt::TimePoint epochAt_{};
  uint64_t epochConsumed_ = 0;
  session::Stats stats_;
  std::unordered_map<uint64_t, StreamPtr> streams_;
  uint64_t nextID_ = 0;
  uint64_t watermark_ = 0;
  std::unordered_set<uint64_t> seen_;
  struct closedStream {
    uint64_t final = 0;
    bool resetSent = false;
    bool peerCounted = false;
    bool delivered = false;
  };
  std::unordered_map<uint64_t, closedStream> unsettled_;
  std::unordered_map<uint64_t, closedStream> settled_;
  std::vector<uint64_t> settledRing_;
  size_t settledHead_ = 0;
  std::vector<lanePtr> carriers_;
  // Where wakeLane puts its wakes while the lock holder collects them.
  std::vector<lanePtr>* deferredWakes_ = nullptr;
  // Where acknowledgements put the send buffers' chunks they free while the
  // lock holder collects them (see putFreed).
  std::vector<bufpool::Buffer>* freedChunks_ = nullptr;
  uint64_t nextSerial_ = 0;
  carrierState* ret_ = nullptr;
  carrierState* peerRet_ = nullptr;
  std::vector<StreamPtr> msd_;
  bool hadCarriers_ = false;
  rt::TimePoint noCarrierAt_{};
  std::vector<StreamPtr> unpinned_;
  struct resetFrame {
    uint64_t id = 0;
    wire::ErrorCode code;
    uint64_t final = 0;
  };
  std::vector<resetFrame> orphans_;
  uint64_t peerMaxData_ = 0, dataSent_ = 0, blockedAt_ = 0;
  bool needBlocked_ = false;
  // The streams that the peer's session limit holds (noteCreditHeld).
  std::vector<StreamPtr> creditHeld_;
  // The streams whose new data waits for gaps to close (gapsFull).
  std::vector<StreamPtr> gapHeld_;
  uint64_t maxData_ = 0, dataRecv_ = 0, consumed_ = 0, extra_ = 0;
  // Bytes the program read that consumed_ does not count yet: reads add
  // them without the session lock while they stay below readSlack_, the
  // amount that would make MAX_DATA due (see foldReads).
  std::atomic<uint64_t> readPending_{0};
  std::atomic<uint64_t> readSlack_{0};
  bool needMaxData_ = false;
  bool needGoaway_ = false;
  wire::ErrorCode goawayCode_;
  bool goawayRecv_ = false;
  NodeStatus status_;
  bool needStatus_ = false;
  rt::TimePoint lastStatus_{};
  rt::Duration nextStatusGap_{0};
  bool statusTaken_ = false;
  padSession pads_;
  bool tcpMode_ = false;
  bool isClosing_ = false;
  bool graceFired_ = false;
  bool released_ = false;
  Error closeErr_;
  std::array<std::pair<int64_t, rt::Duration>, 3> rttSlots_{};
  std::vector<carrierState*> siblings_;
  std::vector<int64_t> limits_;
  std::vector<uint64_t> rates_;
  // Bulk streams, head first, striped over the carriers that take them.
  std::deque<StreamPtr> bulk_;
  int64_t bulkLeft_ = 0;
  int bulkHeld_ = 0;
  // The carriers that stripe bulk stream data, counted at the last tick.
  int stripeWidth_ = 1;
  // Their summed rate estimates, bytes per second, at the same tick.
  uint64_t stripeRate_ = 0;
  session::turn behind_;
  rt::Duration clockOffset_{0};
  rt::TimePoint lastThrottle_{};
  struct rttDrain {
    bool active = false;
    uint64_t gen = 0;
    rt::TimePoint start{}, floorAt{}, until{};
    // On the node's clock.
    rt::TimePoint next{};
  };
  rttDrain drain_;
  bool frozen_ = false;
  rt::TimePoint bulkDgramSent_{}, seqRecv_{};
  fifo<datagram> dgrams_;
  fifo<uint64_t> flowCloses_;
  carrierState* dgramCS_ = nullptr;
  carrierState* dgramWoke_ = nullptr;
  dgramSession dg_;
  fragSession frag_;
  struct busySecond {
    int64_t sec = -1;
    bool busy = false;
    std::array<uint64_t, 2> bytes{};
  };
  struct deliveredMark {
    uint64_t serial = 0;
    uint64_t delivered = 0;
  };
  struct busyMeter {
    int64_t sec = 0;
    int ticks = 0;
    std::array<uint64_t, 2> bytes{};
    std::array<busySecond, busySecondsKept> ring{};
    std::array<deliveredMark, MaxCarriers> marks{};
    size_t marked = 0;
  };
  busyMeter busy_;
  closedFlows closedFlows_;
  rt::Signal orderSig_;
  std::unique_ptr<orderState> order_;
};

}  // namespace vrx::session
