// The search for the largest datagram that reaches the node on a carrier's
// current path. Datagrams of UDPBase bytes are taken to pass everywhere; the
// search climbs from there with probes (a short ladder of likely sizes, then
// a binary search), watches ordinary datagrams for a black hole that starts
// swallowing large ones without a word, and then falls back to UDPBase and
// bans the failed size for a while.
//
// It knows nothing of sockets or records: the carrier feeds it sizes, record
// numbers and times, and asks it when a probe is due.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/internal/rt/timesource.h"

namespace vrx::carrier {

using namespace std::chrono_literals;

inline constexpr int UDPBase = 1200;
inline constexpr int UDPMax4 = 1472;
inline constexpr int UDPMax6 = 1452;
inline constexpr int pmtuRung1 = 1400;
inline constexpr int pmtuRung2 = 1350;
inline constexpr int pmtuRung3v4 = 1280;
inline constexpr int pmtuRung3v6 = 1232;
inline constexpr int pmtuProbes = 3;
inline constexpr int pmtuStep = 8;
inline constexpr int pmtuConverged = 16;
inline constexpr int pmtuTimeoutRTTs = 3;
inline constexpr int pmtuBlackHole = 3;
// A probe's answer needs both ends' loops to run, whatever the path's round
// trip: the timeout never undercuts a scheduler's time slice or a coarse
// system timer, or a stall at either end would make a passing size look
// too big.
inline constexpr rt::Duration pmtuMinTimeout = 25ms;
inline constexpr rt::Duration pmtuResearch = 10min;
inline constexpr rt::Duration pmtuBanned = 10min;

enum pmtuPhase : uint8_t {
  pmtuIdle = 0,
  pmtuLadder = 1,
  pmtuBinary = 2,
  pmtuDone = 3,
};

// What Next advises: send a probe of Size bytes now (OK), or ask again after
// Wait (zero: nothing is planned).
struct PMTUAdvice {
  int Size = 0;
  bool OK = false;
  rt::Duration Wait{};
};

class PMTU {
 public:
  // onHole receives the size found to be a black hole; it is called without
  // the search's lock held and may be empty.
  PMTU(bool v6, std::function<void(int)> onHole);
  PMTU(const PMTU&) = delete;
  PMTU& operator=(const PMTU&) = delete;

  // The size in use; any task, without the lock.
  int Size() const noexcept { return static_cast<int>(size_.load(std::memory_order_acquire)); }
  uint64_t Resets() const noexcept { return resets_.load(std::memory_order_relaxed); }

  // Starts the search when it is idle; later calls do nothing.
  void Start(rt::TimePoint now);
  // Whether a probe should go out now, and of which datagram size. The same
  // size is offered until Sent is called for it. A probe in flight expires
  // after the longest of the floor, three SRTTs and SRTT + 4 × RTTVAR.
  PMTUAdvice Next(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar = {});
  // Next's answer when it is sure to offer nothing at now: the wait it
  // would give. Takes no lock, so the writer may ask before every record.
  std::optional<rt::Duration> Quiet(rt::TimePoint now) const noexcept;
  // The probe of this size left as record num.
  void Sent(int size, uint64_t num, rt::TimePoint now);
  // The session's verdict on the probe of this size. An acknowledgement
  // that comes after the search gave its size up (its tries expired, or a
  // confirmation was taken for a black hole) still proves the size passes.
  void Acked(int size, rt::TimePoint now);
  void Lost(int size, rt::TimePoint now);
  // The socket refused a datagram of this size as larger than the path.
  void TooBig(int size, rt::TimePoint now);
  // A too-big report: the path carries datagrams up to pathSize bytes and
  // refused one of refused bytes (either 0 when the report does not tell).
  // A report that tells neither, or whose sizes contradict each other,
  // changes nothing.
  void Report(int pathSize, int refused, rt::TimePoint now);
  // The fate of an ordinary (non-probe) datagram.
  void Resolved(uint64_t num, int size, bool acked, rt::TimePoint now);
  // Datagrams from record num on travel on another path.
  void PathFrom(uint64_t num);
  // The path changed in a way that voids what was learned.
  void Reset(rt::TimePoint now);
  // Another test proved that datagrams of size do not pass; false (and no
  // change) for sizes at or below UDPBase. The caller reports the hole.
  bool Unanswered(int size, rt::TimePoint now);

 private:
  struct holeRun {
    uint64_t from = 0;
    int losses = 0;
    uint64_t last = 0;
  };

  void begin();
  // Sizes from bad on do not pass; fits, when known, does.
  void tooBig(int bad, int fits);
  void clearProbe();
  void setSize(int n);
  void endConfirm();
  void probeLost();
  void fallBack(int s, rt::TimePoint now);
  // A confirmation of the size in use went unanswered.
  void holeAt(rt::TimePoint now);
  void lateAck(int size);
  int pick(rt::TimePoint now);
  // Next under the lock; sets hole when a confirmation probe expired.
  PMTUAdvice next(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar, int& hole);
  void report(int hole);
  // Every change under the lock ends a quiet spell Next had announced.
  void stir() noexcept { quietUntil_.store(0, std::memory_order_release); }

  mutable std::mutex mu_;
  std::atomic<int64_t> size_{UDPBase};
  // Until when (nanoseconds of the clock) Next offers nothing whatever the
  // round trip: set by Next when no probe is due or in flight, cleared by
  // every other change. quietForever: until the next change.
  static constexpr int64_t quietForever = INT64_MAX;
  std::atomic<int64_t> quietUntil_{0};
  std::atomic<uint64_t> resets_{0};
  int cur_ = UDPBase;
  int max_;
  std::array<int, 4> rungs_;
  int ceiling_;
  pmtuPhase phase_ = pmtuIdle;
  size_t rung_ = 0;
  int hi_ = 0;
  int probe_ = 0;
  int lost_ = 0;
  int expired_ = 0;
  bool inFlight_ = false;
  rt::TimePoint sentAt_{};
  uint64_t sentNum_ = 0;
  std::optional<rt::TimePoint> again_;
  int banned_ = 0;
  rt::TimePoint bannedTil_{};
  holeRun run_;
  bool confirm_ = false;
  // The size last given up for want of an answer, and the bound the search
  // had before, so a late acknowledgement can undo the verdict.
  int abandoned_ = 0;
  int abandonedHi_ = 0;
  std::function<void(int)> onHole_;
};

}  // namespace vrx::carrier
