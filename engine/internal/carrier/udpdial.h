// Opening a UDP carrier: the client sends the handshake's first message in
// Init envelopes on a growing, jittered schedule, honours the node's cookies,
// and turns the socket into a UDPConn once a Response completes the
// handshake. An attempt decides nothing about when to dial; it runs for at
// most udpHandshakeBound.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::carrier {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using UDPAddr = asio::ip::udp::endpoint;

class UDPConn;

// A connected UDP socket. Read and Write run on the socket's own loop;
// Close and SetReadDeadline may be called from any task.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // A blocked Read returns once the socket is closed.
  virtual Result<void> Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // One datagram into buf; its length.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  virtual UDPAddr RemoteAddr() const = 0;
  // A Read in progress or later fails with a deadline error (isTimeout) once
  // t has passed; a time in the past interrupts a blocked Read at once.
  virtual Result<void> SetReadDeadline(rt::TimePoint t) = 0;
  // One datagram. outbound::ErrWouldBlock and outbound::ErrMsgSize tell a
  // full send buffer and a datagram above the path's size apart.
  virtual asio::awaitable<Result<void>> Write(std::span<const uint8_t> buf) = 0;
  // Receives the reports that a datagram was too large for the path, from
  // the socket's loop; sockets that get none never call it.
  virtual void OnTooBig(std::function<void(outbound::TooBig)>) {}
  // Whether SendNow may be called from a task running on here: true on the
  // socket's own loop for sockets that send several datagrams per system
  // call.
  virtual bool Batches(const asio::any_io_executor& here) const { return false; }
  // Sends datagrams in order without waiting, as outbound::DatagramConn's
  // SendNow does; only where Batches holds.
  virtual outbound::SentBatch SendNow(std::span<const std::span<const uint8_t>> datagrams) {
    return {0, outbound::ErrWouldBlock};
  }
  // The next datagram the socket already holds, read into buf without a
  // wait, as outbound::DatagramConn's TakeAhead gives it; only where Batches
  // holds. None: Read must wait for it.
  virtual std::optional<size_t> TakeAhead(std::span<uint8_t> buf) { return std::nullopt; }
};

using SocketPtr = std::shared_ptr<DatagramSocket>;
// Opens a socket connected to the address, on the given loop.
using DialFunc = std::function<Result<SocketPtr>(asio::any_io_executor, const UDPAddr&)>;

// What an attempt is given.
struct UDPTarget {
  UDPAddr Addr;
  std::shared_ptr<const UDPKeys> Keys;
  handshake::Config Config;
  // The first retransmission gap: clamped to [udpRetryFloor,
  // udpRetryDefault]; 0 or less means udpRetryDefault.
  rt::Duration RetryBase{0};
  // Absent: the direct socket of the physical network (dialOutbound). Also
  // opens every hop socket of the carrier.
  DialFunc Dial;
  // Called for every answer that echoes one of the attempt's Inits, also
  // while an abandoned attempt still listens.
  std::function<void()> OnAnswer;
  std::shared_ptr<logx::Logger> Log;
  // The clock of every timer of the attempt and its carrier; the real one
  // when absent.
  rt::Clock* Clock = nullptr;
};

inline constexpr auto udpHandshakeBound = 10s;
inline constexpr auto udpRetryFloor = 200ms;
inline constexpr auto udpRetryDefault = 1s;
inline constexpr auto udpRetryCap = 2s;
inline constexpr auto udpAbandonLinger = 2s;
inline constexpr int udpCookieResends = 2;
inline constexpr size_t udpCopiesKept = 16;
// Long past on every clock: moving a read deadline here wakes a blocked Read.
inline const rt::TimePoint pastDeadline = rt::TimePoint(1s);

inline const Error ErrUDPUnanswered = errs::New("carrier: UDP handshake unanswered");
inline const Error errNoUDPKeys = errs::New("carrier: udp target without keys");
inline const Error errAttempt = errs::New("carrier: udp handshake ended without an outcome");
inline const Error errAbandoned = errs::Errorf("%w: abandoned", ErrUDPUnanswered);

enum attemptState : uint8_t { attemptRunning = 0, attemptAbandoned = 1, attemptCancelled = 2, attemptDone = 3 };

// One Init sent: its echo and when it left.
struct udpCopy {
  std::array<uint8_t, EchoLen> echo{};
  rt::TimePoint at;
};

struct UDPAnswer {
  rt::Duration RTT{0};
  bool Cookie = false;
  bool OK = false;
};

class UDPAttempt : public std::enable_shared_from_this<UDPAttempt> {
 public:
  ~UDPAttempt();

  // Blocks until the attempt is decided and its tasks have ended. Meant for
  // one caller. The carrier then belongs to the caller.
  asio::awaitable<Result<std::pair<std::shared_ptr<UDPConn>, handshake::Welcome>>> Wait(rt::Context ctx);
  // The caller no longer wants this carrier; a late answer still reaches
  // OnAnswer for a short while.
  void Abandon();
  // The first matching Response's round trip, whether a Cookie answered,
  // whether a Response answered.
  UDPAnswer Answer() const;

 private:
  friend asio::awaitable<Result<std::shared_ptr<UDPAttempt>>> StartUDP(rt::Context ctx, UDPTarget target);
  UDPAttempt() = default;

  struct received {
    bool finished = false;
    bool handedOver = false;
  };

  static asio::awaitable<void> run(std::shared_ptr<UDPAttempt> a);
  static asio::awaitable<void> watch(std::shared_ptr<UDPAttempt> a, rt::Context ctx);
  asio::awaitable<received> loop();
  asio::awaitable<Result<void>> send();
  asio::awaitable<received> receive(std::span<uint8_t> datagram, attemptState state, rt::TimePoint now);
  // Sets the read deadline only while the state is still the one checked.
  bool arm(attemptState state, rt::TimePoint deadline);
  bool decide(std::shared_ptr<UDPConn> conn, Error err, handshake::Welcome welcome);
  void cancel(Error err);
  void noteAnswer();
  std::optional<rt::TimePoint> sentAt(std::span<const uint8_t, EchoLen> echo) const;
  asio::awaitable<void> waitFor(rt::Latch& latch, const rt::Context& ctx);

  UDPTarget target_;
  rt::Clock* clock_ = nullptr;
  SocketPtr sock_;
  std::optional<handshake::Initiator> in_;
  std::vector<uint8_t> msg1_;
  rt::TimePoint first_, end_;
  std::unique_ptr<safe::Group> group_;
  rt::Latch decided_;
  rt::Latch ended_;

  mutable std::mutex mu_;  // guards state_ to cookied_ and the read deadline
  attemptState state_ = attemptRunning;
  rt::TimePoint lingerEnd_;
  std::shared_ptr<UDPConn> conn_;
  handshake::Welcome welcome_;
  Error err_;
  bool taken_ = false;
  bool answered_ = false;
  rt::Duration answerRTT_{0};
  bool cookied_ = false;

  // The handshake task's own.
  std::array<udpCopy, udpCopiesKept> copies_{};
  uint64_t ncopies_ = 0;
  std::array<uint8_t, CookieLen> cookie_{};
  int cookies_ = 0;
  std::vector<uint8_t> sbuf_;
  std::vector<uint8_t> rbuf_;
};

// Opens the socket, prepares message 1 and starts the attempt's two tasks
// on the caller's loop; returns at once.
asio::awaitable<Result<std::shared_ptr<UDPAttempt>>> StartUDP(rt::Context ctx, UDPTarget target);

// The direct socket on the physical network.
Result<SocketPtr> dialOutbound(asio::any_io_executor ex, const UDPAddr& addr);

// RetryBase as the schedule uses it.
rt::Duration retryBase(rt::Duration d);
// d × (0.9 + 0.2u), u uniform in [0, 1).
rt::Duration jittered(rt::Duration d);
inline rt::TimePoint earliest(rt::TimePoint a, rt::TimePoint b) { return a < b ? a : b; }
// The error is a read deadline's expiry.
bool isTimeout(const Error& err);

}  // namespace vrx::carrier
