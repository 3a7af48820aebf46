// A user-space TCP/IP stack with no I/O of its own: the owner feeds it
// packets and the time, and it emits packets through a function. It
// accepts connections to any address, sends from any address, and defers
// every handshake: a new SYN becomes a pending request that its owner
// accepts (the SYN-ACK leaves then) or refuses (a reset leaves). Not safe
// for concurrent use: one loop owns a stack and all its endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tcpip/bytequeue.h"
#include "engine/internal/tcpip/packet.h"
#include "engine/internal/tcpip/rate.h"
#include "engine/internal/tcpip/reassembly.h"

namespace vrx::tcpip {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline const Error ErrReset = errs::New("connection reset by peer");
inline const Error ErrTimeout = errs::New("connection timed out");
inline const Error ErrStackClosed = errs::New("tcpip: stack closed");
inline const Error ErrNoRequest = errs::New("tcpip: no such connection request");
inline const Error ErrAborted = errs::New("connection aborted");

struct Config {
  uint32_t mtu = 1500;
  // Connection requests awaiting their owner's decision; SYNs beyond are
  // dropped and counted.
  size_t maxPending = 1024;
  uint32_t bufferMin = 4096;
  uint32_t bufferDefault = 65536;
  uint32_t bufferMax = 4 << 20;
  // Bytes all connections' buffers may hold together; past it windows stop
  // growing.
  int64_t memoryCap = int64_t(256) << 20;
  bool sack = true;
  bool timestamps = true;
  bool windowScaling = true;
  Duration timeWait = 1s;
  Duration finWait2 = 60s;
  Duration minRTO = 200ms;
  Duration maxRTO = 60s;
  Duration initialRTO = 1s;
  Duration delayedAck = 40ms;
  int synAckRetries = 5;
  int maxRetries = 15;
  uint32_t initialWindow = 10;  // segments
  // The link cuts packets of up to 64 KiB into segments itself: data
  // leaves in packets of several segments (see Stack::OutSegment).
  bool segmentOffload = false;
  // The link completes the TCP checksums of the packets it takes: they
  // leave with a partial one (see BuildSegment).
  bool checksumOffload = false;
  // Secret of the initial sequence numbers; zero draws one at random.
  std::array<uint8_t, 16> isnSecret{};
};

enum class State : uint8_t {
  SynReceived,
  Established,
  CloseWait,
  LastAck,
  FinWait1,
  FinWait2,
  Closing,
  TimeWait,
  Closed,
};
const char* StateName(State s);

// What a connection negotiated and how it fared; for tests and statistics.
struct Info {
  uint16_t sendMSS = 0;
  int8_t sendScale = -1;  // -1: no window scaling
  int8_t recvScale = -1;
  bool sack = false;
  bool timestamps = false;
  uint32_t cwnd = 0;
  uint64_t pacingRate = 0;  // bytes per second
  uint64_t bandwidth = 0;   // the model's estimate, bytes per second
  Duration minRtt{};
  uint32_t recvBuffer = 0;
  Duration srtt{};
  Duration rto{};
  uint64_t retransmits = 0;  // segments sent again
  uint64_t timeouts = 0;
  uint64_t fastRecoveries = 0;
  uint64_t probes = 0;  // tail-loss probes sent
  uint64_t undone = 0;  // recoveries taken back: every retransmission was needless
};

struct Stats {
  uint64_t synDropped = 0;  // requests dropped above maxPending
  uint64_t malformed = 0;
  uint64_t resetsSent = 0;
  uint64_t retransmits = 0;
  uint64_t fragmentsDropped = 0;
  uint64_t sackedAcks = 0;  // acknowledgements that carried SACK blocks
  uint64_t zeroWindows = 0;  // times a receive window closed
};

class Stack;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(Stack& stack, const Tuple& tuple);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const Tuple& tuple() const noexcept { return tuple_; }
  State state() const noexcept { return state_; }
  // Why the connection ended abnormally; empty otherwise.
  const Error& err() const noexcept { return err_; }
  Info info() const;

  // The bytes received in order and not yet consumed, in one piece (there
  // may be more behind it).
  std::span<const uint8_t> Peek();
  // The same bytes and those behind them, in up to out.size() pieces; the
  // number filled.
  size_t PeekParts(std::span<std::span<uint8_t>> out) { return rcvq_.FrontParts(out); }
  size_t Readable() const noexcept { return rcvq_.Size(); }
  void Consume(size_t n, Time now);
  // The peer has ended its side and everything before the end was read.
  bool ReadEnded() const noexcept { return finReceived_ && rcvq_.Empty(); }

  // Bytes the send buffer takes now.
  size_t WriteRoom() const noexcept;
  // Queues what fits and sends what the windows allow; returns how much
  // was queued.
  size_t Write(std::span<const uint8_t> b, Time now);
  // Queues without sending, so that several parts leave in full segments;
  // Flush sends.
  size_t Append(std::span<const uint8_t> b);
  void Flush(Time now);
  // All written bytes were acknowledged (or the connection is gone).
  bool WriteDrained() const noexcept { return sndq_.Empty(); }
  // Ends the sending direction after the queued bytes.
  void CloseWrite(Time now);
  // Closes both directions: unread data or a linger of 0 resets the
  // connection, else the queued bytes and a FIN still go out.
  void Close(Time now);
  // Resets the connection.
  void Abort(Time now);
  void SetLinger(int seconds) { linger_ = seconds; }

  // Called after anything a reader or writer may wait for changed: data,
  // room, the end of either direction, the handshake, an error.
  std::function<void()> onEvent;

 private:
  friend class Stack;

  void startPassive(const Segment& syn, uint32_t iss, Time now);
  void input(const Segment& seg, Time now);
  void timer(Time now);
  Time nextTimer() const;

  // Receiving.
  bool acceptable(const Segment& seg) const;
  void processAck(const Segment& seg, Time now);
  void processData(const Segment& seg, Time now);
  void deliverInOrder();
  void processFin(Time now);
  uint32_t rcvWindow() const;
  uint16_t advertise();
  void scheduleAck(bool quick, Time now);
  void maybeWindowUpdate(Time now);
  void autotune(Time now);

  // Sending.
  void output(Time now);
  bool sendOne(Time now, bool mayRetransmit);
  bool paced(uint32_t len, Time now);
  void sendSegment(uint32_t seq, size_t len, uint8_t flags, Time now);
  void sendAck(Time now) { sendSegment(sndNxt_, 0, flagACK, now); }
  void sendSynAck(Time now);
  void sendReset(Time now);
  uint32_t pipe() const;
  uint32_t sendMSS() const { return sndMss_; }
  void onNewAck(uint32_t acked, const Segment& seg, Time now);
  bool updateSack(const Segment& seg, Time now);
  void enterRecovery(Time now);
  // The congestion window after an acknowledgement that reported
  // `delivered` bytes delivered.
  void updateWindow(uint32_t delivered);
  void duplicateReported(const SackBlock& b, Time now);
  void retransmitTimeout(Time now);
  // Loss detection by time: a segment is lost once one sent after it was
  // delivered and a round trip plus the reordering allowance has passed.
  struct sentSeg;
  void delivered(const sentSeg& s, Time now);
  void detectLoss(Time now);
  // detected: by the acknowledgements, not by a timeout.
  void markLost(sentSeg& s, Time now, bool detected = true);
  Duration reorderWindow() const;
  void retransmit(sentSeg& s, Time now);
  void armProbe(Time now);
  void probe(Time now);
  size_t sentAt(uint32_t seq) const;
  void rttSample(Duration r);
  void armRTO(Time now);
  uint32_t tsNow(Time now) const;

  // Notifies no one: each caller tells the waiters the change concerns.
  void setState(State s, Time now);
  void finish(Error err);  // to Closed, off the stack
  void notify();
  void held();

  Stack* stack_;
  Tuple tuple_;
  State state_ = State::SynReceived;
  Error err_;
  int linger_ = -1;
  bool closed_ = false;     // the owner closed both directions
  bool aborted_ = false;

  // Send sequence space.
  uint32_t iss_ = 0;
  uint32_t sndUna_ = 0;
  uint32_t sndNxt_ = 0;
  uint32_t sndMax_ = 0;
  uint32_t sndWnd_ = 0;
  uint32_t maxSndWnd_ = 0;
  uint32_t sndWl1_ = 0;
  uint32_t sndWl2_ = 0;
  uint32_t sndBuf_ = 0;
  ByteQueue sndq_;  // byte 0 is sequence number sndUna_ (+1 before the SYN is acknowledged)
  bool finQueued_ = false;
  bool finAcked_ = false;

  // Receive sequence space.
  uint32_t irs_ = 0;
  uint32_t rcvNxt_ = 0;
  uint32_t rcvAdv_ = 0;  // right edge advertised last
  bool zeroAdvertised_ = false;
  uint32_t rcvBuf_ = 0;
  ByteQueue rcvq_;
  // Out-of-order segments keyed by their distance from rcvNxt_'s base.
  std::map<uint64_t, bufpool::Buffer> ooo_;
  uint64_t rcvBase_ = 0;  // bytes delivered in order so far
  size_t oooBytes_ = 0;
  uint64_t lastOOO_ = 0;
  bool finReceived_ = false;
  bool finPending_ = false;  // a FIN seen beyond a hole
  uint32_t finSeq_ = 0;

  // Options.
  uint16_t sndMss_ = 536;
  uint16_t rcvMss_ = 536;
  int8_t sndScale_ = 0;
  int8_t rcvScale_ = 0;
  bool wsOk_ = false;
  bool sackOk_ = false;
  bool tsOk_ = false;
  uint32_t tsRecent_ = 0;

  // Acknowledgement.
  int unacked_ = 0;  // segments received since the last ACK
  int quickAcks_ = 16;
  Time ackAt_{};
  // The ACK due reports a new hole or one filled: it leaves at once, also
  // within a batch. A batch's one ACK at its end has room for three SACK
  // blocks; ranges it leaves out the sender counts lost once later ones
  // are reported.
  bool ackUrgent_ = false;

  // Retransmission and congestion.
  Duration srtt_{};
  Duration rttvar_{};
  Duration rto_;
  Time rtoAt_{};
  int retries_ = 0;
  uint32_t cwnd_ = 0;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  uint32_t recover_ = 0;
  bool rtoRecovery_ = false;  // resending after a timeout, until recover_
  // Taking back the last recovery: the window before it, where it began,
  // and its retransmissions the peer has not yet reported as duplicates
  // (-1: nothing to take back).
  uint32_t priorCwnd_ = 0;
  uint32_t undoFrom_ = 0;
  int32_t undoRetrans_ = -1;
  RateControl rate_;
  Time paceAt_{};      // the pacer holds the next segment until then
  Time synAckAt_{};    // the first SYN-ACK left
  uint32_t lostNow_ = 0;  // bytes counted lost since the window was last set
  uint32_t segNum_ = 0;   // numbers first transmissions in sequence order
  bool conserving_ = false;  // the first round trip of a recovery
  Time recoveryAt_{};

  // Every segment sent and not yet acknowledged, in sequence order from
  // sent_[sentHead_]; a retransmission keeps its segment's bounds.
  struct sentSeg {
    uint32_t seq = 0;
    uint32_t len = 0;  // sequence space, the FIN included
    Time xmit{};       // the latest transmission
    bool fin = false;
    bool sacked = false;
    bool lost = false;
    bool rtx = false;
    bool clean = false;    // left into an empty flight
    bool counted = false;  // lost by the acknowledgements' account, not a timeout
    uint32_t num = 0;
    RateControl::Stamp rate;
  };
  std::vector<sentSeg> sent_;
  size_t sentHead_ = 0;
  uint32_t sackedBytes_ = 0;
  uint32_t lostBytes_ = 0;  // counted lost, not sent again yet
  uint32_t rtxNext_ = 0;    // no lost segment lies below
  // The delivered segment sent last: its transmission, end and round trip.
  Time rackXmit_{};
  uint32_t rackEnd_ = 0;
  Duration rackRtt_{};
  Duration minRtt_ = Duration::max();
  uint32_t fack_ = 0;  // the highest end delivered
  bool reordering_ = false;
  uint8_t reorderSteps_ = 1;  // the allowance in quarter round trips
  uint8_t recoveriesSinceWiden_ = 0;
  Time reorderWiden_{};
  Time reorderAt_{};
  Time probeAt_{};
  bool probing_ = false;  // a probe is out and nothing new was delivered since
  Time persistAt_{};
  int persistBackoff_ = 0;
  Time waitAt_{};  // TIME-WAIT, FIN-WAIT-2 and SYN-ACK expiry

  // Auto-tuning.
  Time tuneStart_{};
  uint64_t tuneCopied_ = 0;

  Info stats_;
  bool ackHeld_ = false;  // waits in the stack's batch for its ACK
  int64_t heldBytes_ = 0;
  Time scheduled_{};
};

class Stack {
 public:
  // The packet lies in the stack's own buffer: the link may change it in
  // place while it takes it.
  using Output = std::function<void(std::span<uint8_t>)>;
  // A new connection request: its tuple. The owner answers, now or later,
  // with Accept or Refuse.
  using OnRequest = std::function<void(const Tuple&)>;

  Stack(Config cfg, Output out, OnRequest onRequest, Time now);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // One IP packet from the link; checked: the link vouches for its TCP
  // checksum, which is then not summed (and may hold a partial sum).
  void Input(std::span<const uint8_t> pkt, Time now, bool checked = false);
  // Packets given to Input between BeginBatch and EndBatch arrived
  // together: the ACKs they call for leave once, at EndBatch, each telling
  // everything received. Data and other segments still leave at once.
  void BeginBatch() noexcept { batching_ = true; }
  void EndBatch(Time now);
  bool Batching() const noexcept { return batching_; }
  // Runs the timers due by now.
  void Advance(Time now);
  // When Advance should run next; the zero time when no timer is set.
  Time NextTimer() const;

  // Completes a pending request's handshake: the SYN-ACK leaves now and
  // the endpoint is established once the peer acknowledges it.
  Result<std::shared_ptr<Endpoint>> Accept(const Tuple& t, Time now);
  // Refuses a pending request with a reset.
  void Refuse(const Tuple& t, Time now);
  // Resets every connection and refuses every request; later requests are
  // refused at once.
  void Close(Time now);

  size_t Pending() const noexcept { return pending_.size(); }
  size_t Endpoints() const noexcept { return eps_.size(); }
  const Stats& stats() const noexcept { return stats_; }
  const Config& config() const noexcept { return cfg_; }
  int64_t MemoryHeld() const noexcept { return held_; }
  // During an Output call: the payload bytes of each segment the packet
  // is cut into when it is longer than the MTU.
  uint16_t OutSegment() const noexcept { return outSegment_; }

 private:
  friend class Endpoint;

  struct pending {
    Segment syn;  // payload dropped
    Time at;
  };

  void inputSegment(const Segment& seg, Time now);
  void newRequest(const Segment& seg, Time now);
  void resetFor(const Segment& seg);
  void emit(const Segment& seg, std::span<const std::span<const uint8_t>> payload);
  uint32_t isn(const Tuple& t, Time now) const;
  void reschedule(Endpoint& ep);
  void remove(Endpoint& ep);
  void holdAck(Endpoint& ep);

  Config cfg_;
  Output out_;
  OnRequest onRequest_;
  Time epoch_;
  uint32_t tsOffset_ = 0;
  bool closed_ = false;
  bool batching_ = false;
  std::vector<std::shared_ptr<Endpoint>> ackDue_;
  std::unordered_map<Tuple, std::shared_ptr<Endpoint>, TupleHash> eps_;
  std::unordered_map<Tuple, pending, TupleHash> pending_;
  std::set<std::pair<Time, Endpoint*>> timers_;
  std::vector<uint8_t> scratch_;
  Reassembler reasm_;
  uint16_t ipID_ = 1;
  uint16_t outSegment_ = 0;
  int64_t held_ = 0;
  Stats stats_;
};

}  // namespace vrx::tcpip
