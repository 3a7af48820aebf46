// The carrier mode of a node connection, per network: whether the session
// runs mainly over UDP carriers or over stream carriers, the rules that give
// up on UDP, the probes that try it again, and the verdicts remembered per
// network in the engine's memory.
//
// The machine lives inside the node connection and is guarded by its mutex:
// every method ending in Locked runs with that mutex held; the others take
// it themselves and call the memory only without it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::client {

using namespace std::chrono_literals;

// The identity of the network behind the route to an address; all zero
// means unknown.
struct NetworkID {
  std::array<uint8_t, 16> Bytes{};
  bool IsZero() const noexcept;
  // "unknown" for the zero identity, else its first 4 bytes in hex.
  std::string String() const;
  bool operator==(const NetworkID&) const = default;
};

// The remembered verdict of one node on one network. Its times are wall
// times, as the memory keeps them across restarts.
struct ModeRecord {
  std::string Mode;  // "udp", "tcp", or empty: no verdict yet
  std::string Reason;
  uint64_t DownUDP = 0;  // bytes per second
  uint64_t UpUDP = 0;
  uint64_t DownTCP = 0;
  uint64_t UpTCP = 0;
  rt::Duration ProbeEvery{0};
  rt::WallTime LastFailure{};  // zero: never
  rt::WallTime Updated{};
  bool operator==(const ModeRecord&) const = default;
};

// The engine's store of records. Called from the node connection's loop
// only, never with its mutex held.
class ModeMemory {
 public:
  virtual ~ModeMemory() = default;
  virtual std::pair<ModeRecord, bool> Load(const NetworkID& net, std::string_view nodeID) = 0;
  virtual NetworkID Network(const boost::asio::ip::address& addr) = 0;
  virtual void Store(const NetworkID& net, std::string_view nodeID, const ModeRecord& rec) = 0;
};

struct ModeTiming {
  rt::Duration Evaluate = 5s;
  rt::Duration ProbeFirst = 300s;
  rt::Duration ProbeMax = 7200s;
  rt::Duration ProbeProof = 180s;
  rt::Duration ProbeGiveUp = 1800s;
  rt::Duration QuickFall = 600s;
  rt::Duration HoldReset = 3600s;
};
// The timing a node connection runs with unless a test shortens it.
inline ModeTiming DefaultModeTiming() { return ModeTiming{}; }

inline constexpr rt::Duration t1Floor = 3s;
inline constexpr rt::Duration t1Ceiling = 10s;
inline constexpr int t1ConnectTimes = 10;
inline constexpr size_t t1Ports = 2;
inline constexpr size_t t1PortsKept = 16;
inline constexpr int t2Failures = 3;
inline constexpr rt::Duration t2Window = 60s;
inline constexpr size_t t2Ring = 8;
inline constexpr rt::Duration unprovenWithin = 30s;
inline constexpr rt::Duration provenAlive = 30s;
inline constexpr uint64_t provenBytes = 1048576;
inline constexpr size_t pendingStores = 4;
inline constexpr rt::Duration maintainEvery = 200ms;
inline constexpr size_t dirDown = 0, dirUp = 1;
inline constexpr size_t kUDP = 0, kTCP = 1;
enum probeVerdict : uint8_t { probeFailed = 0, probeInconclusive = 1 };

inline constexpr double t3aFloor = 125000;
inline constexpr int t3aRounds = 2;
inline constexpr rt::Duration t3bBusy = 30s;
inline constexpr rt::Duration t3bWindow = 60s;
inline constexpr size_t peakSlots = 10;
inline constexpr size_t loadedKept = 32;
inline constexpr int probeEvals = 6;
inline constexpr uint64_t probeBytes = 4194304;
inline constexpr rt::Duration probeLoaded = 30s;
inline constexpr rt::Duration stintLoaded = 30s;
inline constexpr rt::Duration stintWrite = 600s;

inline constexpr std::string_view modeUDP = "udp";
inline constexpr std::string_view modeTCP = "tcp";

// A rate as the texts show it: "12.3 Mbit/s".
std::string mbit(double bytesPerSecond);
std::string_view dirName(size_t dir);

// The node connection's UDP carrier as the probe sees it.
class modeCarrier {
 public:
  virtual ~modeCarrier() = default;
  // Bytes carried in both directions.
  virtual uint64_t Bytes() const = 0;
};
using modeCarrierPtr = std::shared_ptr<modeCarrier>;

// What the machine needs of its node connection; every call is made with
// the node's mutex held.
class modeHost {
 public:
  virtual ~modeHost() = default;
  // The carriers mode is automatic and the node offers UDP and a stream
  // transport.
  virtual bool modeAutoLocked() const = 0;
  virtual bool hasSessionLocked() const = 0;
  // Tells the session which kind of carrier is home.
  virtual void setTCPModeLocked(bool tcp) = 0;
  // The session's busy rates, bytes per second: (UDP, stream).
  virtual std::pair<uint64_t, uint64_t> busyRatesLocked() = 0;
  // Some stream carrier is neither suspect nor draining.
  virtual bool tcpHealthyLocked() const = 0;
  virtual bool offlineLocked() const = 0;
  virtual std::optional<boost::asio::ip::address> firstAddrLocked() const = 0;
  // The connect time of the session's first stream carrier that is neither
  // suspect nor draining.
  virtual std::optional<rt::Duration> streamConnectLocked() const = 0;
  // Abandons the running UDP join attempts, except the NEW one of a new
  // session.
  virtual void abandonUDPLocked() = 0;
  // Marks the probe's carrier planned (its end is no failure) and drains it.
  virtual void retireLocked(const modeCarrierPtr& c) = 0;
  virtual int carriersLocked() const = 0;
  virtual int udpCarriersLocked() const = 0;
  // Wakes the loop without waiting.
  virtual void kick() = 0;
};

// A UDP carrier of the node that closed, as the failure rules read it.
struct udpClosedInfo {
  modeCarrierPtr carrier;
  bool planned = false;       // the node itself retired it
  bool seenDraining = false;  // the session showed it draining
  bool dead = false;          // the session declared it dead
  bool proven = false;
  rt::TimePoint since{};  // when it was attached
  // Its hop gate belongs to the current session, and that session has no
  // close error.
  bool ofLiveSession = false;
};

class modeState {
 public:
  // mu is the node's mutex; memory may be null.
  modeState(std::mutex& mu, modeHost& host, logx::Logger& log, rt::Clock& clock, ModeMemory* memory,
            std::string nodeID, ModeTiming timing, rt::TimePoint now);

  // Network identification once per loop round, before the maintenance.
  void refreshNetwork(rt::TimePoint now);
  // Hands the queued records to the memory.
  void flushMemory();
  // The next loop round asks for the network again.
  void NetworkChanged();
  // The tunables changed the mode setting from forced to automatic.
  void redecideLocked() { redecide_ = true; }
  // The mode setting leaves automatic selection; called while it still
  // holds, so that the stint is written.
  void leaveAutoLocked(rt::TimePoint now);
  // The node went offline.
  void offlineLocked(rt::TimePoint now);

  rt::Duration modeWakeLocked(rt::TimePoint now) const;
  void checkT1Locked(rt::TimePoint now);
  void beginRoundLocked();
  // The round's session ended, or the node stopped offering UDP: nothing is
  // left for rule T1 to judge.
  void endRoundLocked() { round_.active = false; }
  void roundAttemptLocked(uint16_t port, rt::TimePoint now);
  void roundConnected(rt::Duration connect);
  void roundHandshaken();
  void udpAnswered(uint64_t epoch);
  void udpReachedLocked(rt::TimePoint now);
  void udpProvenLocked() { failN_ = 0; }
  void joinFailedLocked(bool probeDial, const Error& err, rt::TimePoint now);
  void udpClosedLocked(const udpClosedInfo& c, rt::TimePoint now);
  void udpAttachedLocked(bool probeDial, uint16_t port, const modeCarrierPtr& c, const modeCarrierPtr& replaced,
                         rt::TimePoint now);

  // The rates half.
  void evaluateLocked(rt::TimePoint now);
  void nodeRatesLocked(uint64_t rateDatagram, uint64_t rateStream);
  void maybeStartProbeLocked(rt::TimePoint now);
  void endProbeLocked(probeVerdict v, std::string_view why, rt::TimePoint now);
  void dropProbeLocked();
  void endStintLocked(rt::TimePoint now);
  void resetStintLocked(rt::TimePoint now);

  // Read by the carrier mix and the status snapshot.
  const std::string& modeLocked() const { return mode_; }
  const std::string& reasonLocked() const { return reason_; }
  bool racingLocked() const { return racing_; }
  bool startedLocked() const { return started_; }
  bool probingLocked() const { return probe_.active; }
  bool probeHasCarrierLocked() const { return probe_.active && probe_.carrier != nullptr; }
  bool probeCarrierLocked(const modeCarrierPtr& c) const { return probe_.active && probe_.carrier == c; }
  bool roundActiveLocked() const { return round_.active; }
  rt::TimePoint sinceLocked() const { return since_; }
  rt::TimePoint nextLocked() const { return next_; }
  rt::Duration everyLocked() const { return every_; }
  const NetworkID& netLocked() const { return net_; }
  const ModeRecord& recordLocked() const { return rec_; }
  uint64_t epochLocked() const { return epoch_; }
  bool askRatesLocked() const { return askRates_; }

 private:
  struct t1Round {
    bool active = false;
    rt::TimePoint first{};
    rt::Duration connect{0};
    bool connected = false;
    bool tcpDone = false;
    std::array<uint16_t, t1PortsKept> ports{};
    size_t nports = 0;
    std::optional<rt::TimePoint> deadline() const;
  };
  struct peakSlot {
    int64_t minute = 0;
    double top = 0;
  };
  struct dirModes {
    std::array<double, 2> avg{};
    std::array<bool, 2> has{};
    std::array<peakSlot, peakSlots> peaks{};
    int low = 0;
    std::array<rt::TimePoint, loadedKept> loaded{};
    size_t loadedNext = 0;
    rt::Duration stintLoaded{0};
    int probeUDP = 0;
    rt::Duration probeLoaded{0};

    void feed(rt::TimePoint now, int64_t minute, bool probing, rt::Duration step, uint64_t udp, uint64_t tcp);
    double peak(int64_t minute) const;
    rt::Duration loadedWithin(rt::TimePoint now, rt::Duration window, rt::Duration step) const;
    double sum() const { return avg[kUDP] + avg[kTCP]; }
  };
  struct probeRun {
    bool active = false;
    rt::TimePoint started{};
    modeCarrierPtr carrier;
    rt::TimePoint attached{};
  };
  struct pendingStore {
    NetworkID net;
    ModeRecord rec;
  };

  bool adoptNetworkLocked(const NetworkID& id, const ModeRecord& rec, bool found, rt::TimePoint now);
  void identifiedLocked(const NetworkID& id, rt::TimePoint now);
  void startModeLocked(const NetworkID& id, ModeRecord rec, bool found, rt::TimePoint now);
  void switchLocked(std::string_view mode, std::string reason, rt::TimePoint now);
  void toTCPLocked(std::string reason, bool askRates, rt::TimePoint now);
  void udpFailureLocked(std::string_view what, rt::TimePoint now);
  void storeLocked(rt::TimePoint now);
  rt::Duration clampEvery(rt::Duration d) const;

  void feedLocked(rt::TimePoint now, std::array<uint64_t, 2> down, std::array<uint64_t, 2> up);
  size_t busier(rt::TimePoint now) const;
  void checkT3Locked(rt::TimePoint now);
  void writeStintLocked(rt::TimePoint now);
  void judgeProbeLocked(rt::TimePoint now);
  void passProbeLocked(std::string why, rt::TimePoint now);

  // The record keeps wall times, the machine steady ones: converted here
  // only, against the clock's two readings of now.
  rt::TimePoint steadyOf(rt::WallTime w, rt::TimePoint now) const;
  rt::WallTime wallOf(rt::TimePoint t, rt::TimePoint now) const;
  int64_t minuteOf(rt::TimePoint now) const;

  std::mutex& mu_;
  modeHost& host_;
  logx::Logger& log_;
  rt::Clock& clock_;
  ModeMemory* memory_;
  std::string nodeID_;

  ModeTiming timing_;
  std::string mode_;
  bool racing_ = false;
  std::string reason_;
  rt::TimePoint since_{};
  bool askRates_ = false;
  bool started_ = false;
  NetworkID net_;
  rt::TimePoint netAt_{};
  bool redecide_ = false;
  uint64_t epoch_ = 0;
  ModeRecord rec_;
  std::vector<pendingStore> pending_;
  t1Round round_;
  std::array<rt::TimePoint, t2Ring> fails_{};
  size_t failNext_ = 0;
  int failN_ = 0;
  rt::TimePoint evalAt_{};
  std::array<dirModes, 2> dirs_{};
  std::array<uint64_t, 2> down_{};
  bool downFresh_ = false;
  rt::Duration every_{0};
  rt::TimePoint next_{};
  rt::TimePoint lastFail_{};
  rt::TimePoint returned_{};
  probeRun probe_;
  rt::TimePoint writtenAt_{};
};

}  // namespace vrx::client
