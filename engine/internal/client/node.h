// The engine's live connection to one node: it keeps the node's one session
// supplied with stream carriers, replaces worn ones, backs off after
// failures, obeys refusals and revocation, and offers the engine a small,
// mostly non-blocking interface for streams and datagrams.
//
// One task per node (Run) drives everything in rounds; dials, handshakes and
// joins run in tasks of their own that report back under the node's mutex
// and wake the loop. Lock order: the node's mutex, then the session's own
// locking. No carrier is closed and no network operation runs while the
// node's mutex is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/client/mode.h"
#include "engine/internal/client/status.h"
#include "engine/internal/client/udp.h"
#include "engine/internal/client/tunables.h"
#include "engine/internal/handshake/clock.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/atomicshared.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/streamcarrier.h"
#include "engine/internal/wire/addr.h"

namespace vrx::client {

namespace asio = boost::asio;
using ipaddr = asio::ip::address;

inline const Error errNoAddress = errs::New("client: the node's host name has not resolved");
inline const Error errIdle = errs::New("client: closed after staying idle");

inline constexpr rt::Duration resolveEvery = 600s;
inline constexpr rt::Duration resolveRetry = 5s;
inline constexpr rt::Duration resolveTimeout = 10s;
inline constexpr size_t probeMailbox = 4;
inline constexpr int defaultUDPCarriers = 3;
inline constexpr int silentAfter = 3;
inline constexpr rt::Duration refusedBackoff = 300s;
inline constexpr rt::Duration provenAfter = 10s;
inline constexpr rt::Duration dialLimit = 10s;
inline constexpr rt::Duration handshakeLimit = 10s;
inline constexpr uint64_t recordsLimit = 8388607;
inline constexpr rt::Duration replacedMin = 60s;
inline constexpr rt::Duration replacedMax = 900s;
inline constexpr int carriersAtOnce = 15;
inline constexpr rt::Duration backoffMin = 100ms;
inline constexpr rt::Duration backoffMax = 30s;
inline constexpr uint64_t egressFlag = 1, privateFlag = 2;
inline constexpr uint64_t defaultStreamWindow = 262144, defaultSessionWindow = 4194304;

inline constexpr std::string_view stateConnecting = "connecting";
inline constexpr std::string_view stateConnected = "connected";
inline constexpr std::string_view stateIdle = "idle";
inline constexpr std::string_view stateReconnecting = "reconnecting";
inline constexpr std::string_view stateRevoked = "revoked";
inline constexpr std::string_view stateRefused = "refused";
inline constexpr std::string_view stateReplaced = "replaced";

inline constexpr std::string_view revokedReason = "this device was revoked by the node";
inline constexpr std::string_view silentReason =
    "the node does not answer this device: its link is outdated or the device was revoked";

using SessionPtr = std::shared_ptr<session::Session>;

struct Options {
  link::Link Link;
  // Addresses already known for the link's host; used until a resolution
  // succeeds.
  std::vector<ipaddr> Addrs;
  handshake::KeyPair Device;
  std::string DeviceName;
  // Shared source of strictly increasing handshake timestamps.
  std::shared_ptr<handshake::Clock> Clock;
  std::shared_ptr<bufpool::Budget> Budget;
  // Direct TCP dialer on the physical interface.
  std::shared_ptr<carrier::Dialer> Dialer;
  // Opens a UDP socket to the node on the physical network; absent: the
  // direct socket.
  carrier::DialFunc DialUDP;
  int Carriers = 0;
  rt::Duration MaxAge{0};
  uint64_t ByteBudget = 0;
  session::Windows Windows;
  std::shared_ptr<logx::Logger> Log;
  bool Revoked = false;
  bool Idle = false;
  std::function<void(const secret::Key&)> OnSecret;
  std::function<void(uint64_t)> OnHandshake;
  std::function<void(const std::vector<ipaddr>&)> OnAddrs;
  std::function<void(const link::Link&)> OnRevoked;
  std::function<void()> OnChange;
  std::function<void(uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> payload)> OnDatagram;
  std::function<void(uint64_t flow)> OnFlowClosed;
  int UDPCarriers = 0;
  std::string Mode;
  // A transport list remembered from the node; used instead of the link's
  // when it parses.
  std::string Transports;
  std::function<void(const std::string&)> OnTransports;
  ModeMemory* Memory = nullptr;
  std::string NodeID;
  std::optional<client::ModeTiming> ModeTiming;
  // Resolves the link's host; absent: the network's own resolver.
  std::function<asio::awaitable<Result<std::vector<ipaddr>>>(Context, std::string, std::string)> Lookup;

  // Where the node's loop and tasks run; carriers spread over Loops when
  // given, else they stay on Executor.
  asio::any_io_executor Executor;
  rt::Loops* Loops = nullptr;
  // The timers' clock; the system's when absent.
  rt::Clock* Time = nullptr;
};

// One stream transport of the link.
struct slot {
  link::Transport t;
  int pending = 0;
  int live = 0;
  rt::Duration backoff{0};
  rt::TimePoint nextTry{};
};
using slotPtr = std::shared_ptr<slot>;

// The carrier mix: which kind is home and how many of each are wanted.
struct mix {
  std::string mode;
  std::string reason;
  int udp = 0;
  int tcp = 0;
};

// The outcome of one stream dial.
struct dialed {
  slotPtr sl;
  netconn::ConnPtr nc;
  rt::Duration connect{0};
  link::Kind kind = link::TCP;
  handshake::Transport transport = handshake::TransportTCP;
  asio::any_io_executor ex;
  Error err;
};

class Node;

// A stream carrier as the node hands it to the session: counts its bytes
// and tells the node when it closes.
class trackedConn final : public session::Carrier,
                          public session::BatchWriter,
                          public session::ConnectTimer,
                          public session::ClockOffsetter,
                          public session::Looped {
 public:
  trackedConn(std::shared_ptr<session::StreamCarrier> inner, slotPtr sl, rt::TimePoint since, ipaddr local,
              std::function<void()> closed)
      : inner_(std::move(inner)), sl_(std::move(sl)), closed_(std::move(closed)), since_(since), local_(local) {}

  Result<void> Close() override;
  bool Datagram() const override { return false; }
  int MaxRecord() const override { return inner_->MaxRecord(); }
  uint64_t Number() const override { return inner_->Number(); }
  asio::awaitable<Result<session::Record>> ReadRecord(std::span<uint8_t> buf) override;
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override;
  asio::awaitable<Result<void>> WriteRecords(uint64_t num, std::span<const session::OutRecord> recs) override;
  rt::Duration ConnectTime() const override { return inner_->ConnectTime(); }
  std::pair<rt::Duration, bool> ClockOffset() const override { return inner_->ClockOffset(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }

  bool worn(rt::TimePoint now, uint64_t budget) const;
  const carrier::ConnPtr& conn() const { return inner_->Conn(); }
  const slotPtr& slotOf() const { return sl_; }
  ipaddr local() const { return local_; }
  uint64_t sentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }
  uint64_t recvBytes() const { return recvBytes_.load(std::memory_order_relaxed); }

  // Guarded by the node's mutex.
  rt::Duration maxAge{0};
  bool replacing = false;
  bool stale = false;
  bool killed = false;

 private:
  std::shared_ptr<session::StreamCarrier> inner_;
  slotPtr sl_;
  std::once_flag once_;
  std::function<void()> closed_;
  rt::TimePoint since_;
  ipaddr local_;
  std::atomic<uint64_t> sentBytes_{0}, recvBytes_{0};

  friend class Node;
};
using trackedPtr = std::shared_ptr<trackedConn>;

// The fast, non-cryptographic source of the node connection's random
// choices.
std::mt19937_64& fastRand();
// ±20 %: d + r − d/5 with r uniform in [0, 2·(d/5)].
rt::Duration jitter(rt::Duration d);
// The error is a time-out of a deadline, a context or the network.
bool timedOut(const Error& err);
// The text shown as the state's reason after a refusal.
std::string refusalReason(const handshake::RefusedError& r);
// The refusal code an error is or wraps, else 0.
uint64_t refusalOf(const Error& err);
// Whether host is an IP address literal; out is that address, unmapped.
bool isLiteral(const std::string& host, ipaddr& out);
// The record ciphers in the processor's order of preference.
std::vector<record::Cipher> preferredCiphers();

// The round's carrier list as upkeep reads it.
using infoList = std::vector<session::CarrierInfo>;

// Pure upkeep decisions; see the node's maintenance round.
struct keepResult {
  std::array<int, 2> missing{};
  std::vector<session::CarrierPtr> drain;
};
keepResult keep(const mix& m, const infoList& list, std::array<int, 2> dials, std::array<int, 2> replacing);
const session::CarrierInfo* surplus(const infoList& list, size_t kind, bool byScore);
rt::Duration pinScore(const session::CarrierInfo& c);
bool isUDP(const session::CarrierInfo& c);
const session::CarrierInfo* lastOfKind(const infoList& list, size_t kind);
// Marks the first non-draining tracked carriers of each kind stale.
void markStale(const mix& m, const infoList& list);

// What a NEW attempt of a connect round delivers.
struct udpResult {
  std::shared_ptr<carrier::UDPConn> conn;
  handshake::Welcome welcome;
  Error err;
  asio::any_io_executor ex;
};

class Node final : private modeHost, private hopHost {
 public:
  explicit Node(Options opts);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The node's loop until ctx ends; every task and session has ended when
  // it returns.
  asio::awaitable<void> Run(Context ctx);

  // Engine queries.
  std::pair<bool, rt::TimePoint> Health();
  bool Rejected();
  std::pair<bool, rt::TimePoint> Egress();
  rt::Duration Idle();
  bool Wanted();
  void SetWanted(bool w);
  void ResetBackoff();
  void Retry();

  // Data path.
  Result<std::shared_ptr<session::Stream>> TryOpen(const wire::Addr& dst, bool bulk, const flow::Meta* meta);
  Result<void> TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload);
  // The loop the datagrams of TrySendDatagram leave on now; empty without a
  // session.
  asio::any_io_executor DatagramLoop();
  void CloseFlow(uint64_t flow);

  // Network events and tunables.
  void AddressRemoved(const ipaddr& a);
  void Resumed();
  void RouteChanged();
  void SetOnline(bool online);
  void SetTunables(const Tunables& t);
  // The watchdog's probe: answered once the loop completed a whole round.
  asio::awaitable<Result<void>> Probe(Context ctx);
  // The engine asks for the network identity again.
  void NetworkChanged() { mode_->NetworkChanged(); }
  // Forgets the node ports that failed hops marked bad.
  void ForgetBadPorts();

  client::Status Status();
  std::string State();
  // The node's address dialled first, if one is known.
  std::optional<ipaddr> Addr() {
    std::lock_guard lock(mu_);
    return firstAddrLocked();
  }

 private:
  struct reaction {
    SessionPtr sess;
    std::vector<session::CarrierPtr> kill;
    std::vector<ipaddr> removed;
    int unlisted = 0;
    bool route = false, resume = false;
  };
  struct round;

  // modeHost.
  bool modeAutoLocked() const override;
  bool hasSessionLocked() const override { return sess_ != nullptr; }
  void setTCPModeLocked(bool tcp) override;
  std::pair<uint64_t, uint64_t> busyRatesLocked() override;
  bool tcpHealthyLocked() const override { return tcpHealthy_; }
  bool offlineLocked() const override { return offline_; }
  std::optional<ipaddr> firstAddrLocked() const override;
  std::optional<rt::Duration> streamConnectLocked() const override;
  void abandonUDPLocked() override;
  void retireLocked(const modeCarrierPtr& c) override;
  int carriersLocked() const override { return opts_.Carriers; }
  int udpCarriersLocked() const override { return opts_.UDPCarriers; }
  void kick() override { kick_.Notify(); }

  // hopHost.
  std::mutex& hopMutex() override { return mu_; }
  std::optional<uint16_t> pickPortLocked(const hopGate&) override { return pickPortLocked(now()); }
  bool hopInSessionLocked(const hopGate& g) const override;
  badPorts& badLocked() override { return bad_; }
  rt::Clock& hopClock() override { return clock_; }
  logx::Logger& hopLog() override { return log_; }

  rt::TimePoint now() const { return clock_.Now(); }
  asio::any_io_executor nextLoop();

  // The loop.
  std::vector<SessionPtr> maintain(const Context& ctx);
  void connectLocked(const Context& ctx);
  void setStateLocked(std::string_view state, std::string reason);
  void setUpLocked(bool healthy);
  void publishLocked(bool usable);
  void resetBackoffLocked();
  bool pausedLocked(rt::TimePoint now) const;
  void touch();
  void unusable(const SessionPtr& s, bool closed);
  bool resolveDueLocked(rt::TimePoint now) const;
  void resolveLocked(const Context& ctx);
  asio::awaitable<void> resolve(Context ctx);
  std::vector<SessionPtr> takeSessions();
  static asio::awaitable<void> closeSessions(std::vector<SessionPtr> list, wire::ErrorCode code, std::string reason);
  mix mixLocked() const;
  bool udpOfferedLocked() const;
  void adoptLocked(const std::vector<link::Transport>& list);
  void noteTransports(const std::string& text);

  // Stream carriers and the handshake.
  asio::awaitable<dialed> dialTransport(Context ctx, slotPtr sl);
  std::vector<carrier::Target> targetsLocked(const slot& sl) const;
  handshake::Config handshakeConfig(handshake::Intent intent, handshake::SessionID id, handshake::Transport t);
  asio::awaitable<Result<carrier::Handshaken>> noise(Context ctx, dialed d, handshake::Intent intent,
                                                     handshake::SessionID id);
  void handshaken(link::Kind kind, bool stopping, const Error& err, const handshake::Welcome* w);
  trackedPtr track(const dialed& d, carrier::ConnPtr c);
  void donePending(const slotPtr& sl, const trackedPtr& old, bool attached);
  bool joinFailedTCP(const slotPtr& sl, const trackedPtr& old, const Error& err);
  bool failedUnlock(std::unique_lock<std::mutex>& lock, const Error& err);
  asio::awaitable<void> connect(Context ctx, std::vector<slotPtr> slots, udpDialPtr udp);


  // Sessions.
  struct started {
    SessionPtr sess;
    bool stop = false;
    handshake::SessionID id{};
    std::array<uint8_t, 8> instance{};
  };
  asio::awaitable<started> startSession(Context ctx, dialed d);
  started begin(const Context& ctx, SessionPtr s, session::CarrierPtr first, std::string where,
                const handshake::Welcome& w);
  Result<SessionPtr> newSession(const handshake::Welcome& w, asio::any_io_executor ex);
  bool install(const Context& ctx, const SessionPtr& s, const handshake::Welcome& w);
  void dropLocked(const SessionPtr& s);
  void goawayReceived(const SessionPtr& s);
  void nodeStatus(uint64_t load, uint64_t flags, uint64_t rateDatagram, uint64_t rateStream);
  asio::awaitable<void> join(Context ctx, slotPtr sl, SessionPtr s, handshake::SessionID id,
                             std::array<uint8_t, 8> instance, trackedPtr old);
  asio::awaitable<void> joinDialed(Context ctx, dialed d, SessionPtr s, handshake::SessionID id,
                                   std::array<uint8_t, 8> instance, trackedPtr old);
  void sessionLost(const SessionPtr& s, const std::string& reason);
  void sessionClosed(const SessionPtr& s, const Error& err);
  void detachLocked(SessionPtr s);
  void revokeLocked();
  void sessionEndedLocked(SessionPtr s, const Error& err);
  void announceRevoked();
  void pruneDroppedLocked();

  // UDP carriers.
  std::optional<uint16_t> pickPortLocked(rt::TimePoint now);
  bool portTakenLocked(uint16_t port) const;
  udpDialPtr reserveUDPLocked(rt::TimePoint now);
  void releaseDial(const udpDialPtr& d);
  void releaseDialLocked(const udpDialPtr& d);
  asio::awaitable<Result<std::shared_ptr<carrier::UDPAttempt>>> startAttempt(Context ctx, udpDialPtr d,
                                                                           handshake::Intent intent,
                                                                           handshake::SessionID id);
  asio::awaitable<void> awaitNew(Context ctx, udpDialPtr d, std::shared_ptr<carrier::UDPAttempt> att,
                                 std::shared_ptr<rt::Chan<udpResult>> out);
  bool abandonNew(const udpDialPtr& d, const std::shared_ptr<carrier::UDPAttempt>& att);
  asio::awaitable<started> newOverUDP(Context ctx, udpDialPtr d, udpResult r);
  asio::awaitable<void> joinUDP(Context ctx, udpDialPtr d, SessionPtr s, handshake::SessionID id,
                                std::array<uint8_t, 8> instance);
  trackedUDPPtr trackUDP(const udpDialPtr& d, std::shared_ptr<carrier::UDPConn> c, asio::any_io_executor ex,
                         const SessionPtr& s);
  void udpClosed(const std::weak_ptr<trackedUDP>& weak, rt::TimePoint since);
  bool udpFailed(const udpDialPtr& d, const Error& err);
  void udpFailedLocked(rt::TimePoint now, uint16_t port);
  void joinFailed(const udpDialPtr& d, const Error& err);
  rt::Duration retryBase();
  void startUDPJoinLocked(const Context& ctx, udpDialPtr d, const char* name);

  // Upkeep.
  // The session's carriers, their times read on the node connection's clock.
  infoList carriersOf(const session::Session& s) const;
  infoList withoutKilled(infoList list) const;
  void observeLocked(const infoList& list, rt::TimePoint now);
  void replaceLocked(const Context& ctx, const mix& m, const infoList& list, rt::TimePoint now);
  bool replaceTCPLocked(const Context& ctx, const trackedPtr& old);
  bool replaceUDPLocked(const Context& ctx, const trackedUDPPtr& old, rt::TimePoint now);
  std::vector<slotPtr> pickSlotsLocked(int wanted);
  void slotFailedLocked(slot& sl);

  // Events and tunables.
  void applyTunables(rt::TimePoint now);
  reaction takeEvents();
  void react(reaction r);
  bool boundToLocked(const infoList& list, const ipaddr& a);
  static bool killed(const session::CarrierInfo& c);

  // Status.
  std::vector<CarrierStatus> carrierList(const infoList& list) const;
  void statusLine(rt::TimePoint now);

  Options opts_;
  std::shared_ptr<logx::Logger> logPtr_;
  logx::Logger& log_;
  rt::Clock& clock_;
  asio::any_io_executor ex_;
  safe::Group group_{"node"};
  safe::Group reapers_{"session reapers"};
  rt::Signal kick_;
  rt::Chan<std::shared_ptr<rt::Latch>> probes_{probeMailbox};
  rt::Latch stopped_;
  std::shared_ptr<const carrier::UDPKeys> udpKeys_;

  struct {
    rt::AtomicShared<session::Session> sess;
    std::atomic<bool> revoked{false};
    std::atomic<bool> active{false};
  } dgram_;

  mutable std::mutex mu_;
  link::Link link_;
  std::string source_;
  std::vector<slotPtr> slots_;
  std::vector<uint16_t> udpPorts_;
  std::vector<ipaddr> addrs_;
  rt::TimePoint resolvedAt_{};
  bool resolvedOnce_ = false;
  bool resolving_ = false;
  bool wanted_ = true;
  SessionPtr sess_;
  rt::TimePoint sessSince_{};
  handshake::SessionID id_{};
  std::array<uint8_t, 8> instance_{};
  std::vector<SessionPtr> dropped_;
  bool upClosed_ = false;
  rt::TimePoint downSince_{};
  rt::TimePoint lastActive_{};
  bool goaway_ = false;
  bool connecting_ = false;
  int tcpPending_ = 0;
  int replacingT_ = 0;
  std::vector<trackedPtr> tcpLive_;
  rt::Duration replacedWait_{0};
  rt::TimePoint replacedUntil_{};
  rt::TimePoint refusedUntil_{};
  bool revoked_ = false;
  bool announce_ = false;
  int silent_ = 0;
  bool egressDown_ = false;
  rt::TimePoint egressDownAt_{};
  bool reported_ = false;
  std::string private_;
  uint64_t load_ = 0;
  std::string state_;
  std::string reason_;
  rt::TimePoint since_{};
  rt::WallTime sinceWall_{};
  statusLiner liner_;
  std::unique_ptr<modeState> mode_;
  bool tcpHealthy_ = false;
  bool offline_ = false;
  osEvents events_;
  bool renew_ = false;
  std::optional<Tunables> tunables_;
  std::vector<udpDialPtr> udpDials_;
  std::vector<trackedUDPPtr> udpLive_;
  rt::Duration udpBackoff_{0};
  rt::TimePoint udpNextTry_{};
  size_t udpNext_ = 0;
  // The node port of the last UDP failure, which the next pick leaves out
  // while another port is free, as udpNext_ moves on to the next address.
  uint16_t udpAvoid_ = 0;
  lowRTT rtt_;
  int replacingU_ = 0;
  badPorts bad_;
};

}  // namespace vrx::client
