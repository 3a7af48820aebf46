// Connected UDP sockets to a node on the physical network. A datagram too
// large for the path fails at once (the socket asks for path-MTU probing, or
// at least the don't-fragment bit) instead of being fragmented, sends never
// wait more than portableSendWait, and ICMP errors caused by earlier
// datagrams never surface: UDP carriers treat those as ordinary loss. The
// system queues those errors on the socket instead of failing the next call
// with them; the socket drains the queue and passes on only the reports that
// a datagram was too large, with the sizes they tell.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr int dialRecvBuffer = 4 * 1024 * 1024;
inline constexpr int dialSendBuffer = 1024 * 1024;
inline constexpr rt::Duration portableSendWait = 5ms;

inline const Error ErrWouldBlock = errs::New("outbound: send would block");
inline const Error ErrMsgSize = errs::New("outbound: datagram larger than the path allows");
inline const Error ErrFamily = errs::New("outbound: destination outside the socket's address family");
// A read whose deadline passed, and any use of a closed socket: the same
// errors as stream connections give, so callers test one value for both.
using netconn::ErrClosed;
using netconn::ErrDeadline;
inline const Error errNoBuffer = errs::New("outbound: no buffer to read a datagram into");

// A report that a datagram was larger than the path allows: the largest
// datagram (UDP payload bytes) the path carries, and the size of the datagram
// it refused; 0 where the report does not tell.
struct TooBig {
  int PathSize = 0;
  int Refused = 0;
};

// Sent datagrams remembered so that a too-big report can be matched to the
// datagram it quotes: how many, and how many of their first bytes.
inline constexpr size_t sentKept = 32;
inline constexpr size_t sentPrefix = 16;
// A quote shorter than this names no datagram reliably.
inline constexpr size_t quoteMatch = 8;

// Datagrams one read of the system takes at most, and the size of the slots
// behind the caller's buffer that hold all but the first until the next
// reads. Reads into larger buffers take one datagram at a time.
inline constexpr size_t readAhead = 8;
inline constexpr size_t readAheadSlot = 2048;


// What SendNow did: the datagrams that left (or were lost the way Write
// counts as sent), and why the next one did not.
struct SentBatch {
  size_t Sent = 0;
  Error Err;
};

// The same address with an IPv4-mapped IPv6 address turned into IPv4.
asio::ip::udp::endpoint Unmap(const asio::ip::udp::endpoint& ep);

// A connected UDP socket. It belongs to the loop it was opened on: Read and
// Write may be awaited from any loop (they hop to the socket's loop and back)
// but run there; Close and SetReadDeadline may be called from any thread.
// One reader and any number of writers at a time.
class DatagramConn : public std::enable_shared_from_this<DatagramConn> {
 public:
  struct token;  // only DialUDP builds one
  DatagramConn(token, asio::any_io_executor ex, asio::ip::udp::socket sock, asio::ip::udp::endpoint local,
               asio::ip::udp::endpoint remote, rt::Clock& clock, bool gro);
  ~DatagramConn();
  DatagramConn(const DatagramConn&) = delete;
  DatagramConn& operator=(const DatagramConn&) = delete;

  // Receives one datagram into buf and returns its length. Datagrams that
  // did not fit (they are lost) and ICMP errors reported for earlier
  // datagrams are skipped; too-big reports among them go to OnTooBig. ErrDeadline once the read deadline has passed,
  // ErrClosed after Close.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // Sends one datagram. ErrWouldBlock when it could not leave within
  // portableSendWait, ErrMsgSize when it is larger than the path allows
  // (only this datagram's own refusal). An ICMP error reported for an
  // earlier datagram never fails it: the datagram is sent again, and counts
  // as lost if reports keep taking its place.
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> datagram);
  // On the socket's loop only: sends datagrams in order, several per system
  // call, without waiting for room. It stops at the first that fails, with
  // Write's errors (ErrWouldBlock at once when the send buffer is full).
  SentBatch SendNow(std::span<const std::span<const uint8_t>> datagrams);
  // On the socket's loop only: the next datagram an earlier Read took in
  // ahead, copied into buf, without a system call or a wait; none when no
  // such datagram is left or the socket is closed. Read gives the same
  // datagrams in the same order.
  std::optional<size_t> TakeAhead(std::span<uint8_t> buf);
  // The read deadline; the zero time removes it. A time already past makes
  // a read in progress return ErrDeadline at once. Sticky: it holds for every
  // later read until changed.
  // ErrClosed after Close. Measured on the clock the socket was opened with.
  Result<void> SetReadDeadline(rt::TimePoint t);
  // Ends a read in progress with ErrClosed. Idempotent.
  Result<void> Close();
  // Receives every too-big report, for earlier datagrams and for refused
  // writes alike, on the socket's loop; an empty function stops them. Any
  // thread.
  void OnTooBig(std::function<void(TooBig)> fn);

  // Both unmapped, fixed when the socket was opened.
  asio::ip::udp::endpoint LocalAddr() const { return local_; }
  asio::ip::udp::endpoint RemoteAddr() const { return remote_; }
  const asio::any_io_executor& Executor() const noexcept { return ex_; }

 private:
  // These run on the socket's loop.
  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf);
  // One system call for up to readAhead datagrams: the first into buf, the
  // others into ahead_. buf holds at most readAheadSlot bytes.
  received readBatch(std::span<uint8_t> buf);
  // The same where the system hands over runs of equal datagrams whole:
  // up to readAhead runs, cut into datagrams, the first into buf.
  received readRuns(std::span<uint8_t> buf);
  // An empty error for success.
  asio::awaitable<Error> writeHere(std::span<const uint8_t> datagram);
  // One send without waiting; blocked (and no error) when the send buffer is
  // full. woke: after a wait for room, which may have been an error report.
  Error trySend(std::span<const uint8_t> datagram, bool woke, bool& blocked);
  void applyDeadline();
  bool deadlinePassed() const;
  void closeHere();
  // Takes every error the system queued on the socket; true when one of
  // them was an ICMP report, which means an error a call just returned may
  // have been that report's rather than the call's own. own is set when the
  // queue held the system's refusal of a datagram this socket just tried to
  // send.
  bool drainErrors(bool& own);
  void remember(std::span<const uint8_t> datagram);
  // The size of the remembered datagram that starts with quote; 0 if none.
  int quoted(std::span<const uint8_t> quote) const;

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  rt::Clock& clock_;

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_{0};  // clock ticks since its epoch; 0 means none
  // Loop state: the timer that ends a blocked read at the deadline and the
  // signal that cancels that read's wait.
  std::shared_ptr<rt::TimerHandle> deadlineTimer_;
  asio::cancellation_signal readCancel_;
  bool reading_ = false;
  // Loop state: the latest datagrams sent, oldest overwritten first.
  struct sentDatagram {
    std::array<uint8_t, sentPrefix> head{};
    uint32_t len = 0;
  };
  std::array<sentDatagram, sentKept> sent_{};
  size_t sentNext_ = 0;
  // Loop state: datagrams read ahead of the caller, where each starts in
  // ahead_ and its length, and the next one to hand over.
  std::vector<uint8_t> ahead_;
  std::vector<size_t> aheadOff_, aheadLen_;
  size_t aheadNext_ = 0;
  // Whether the system hands over runs of equal datagrams whole.
  bool gro_ = false;
  // Loop state: whether the system cuts equal datagrams sent as one.
  bool gso_ = true;
  // The size of the datagram a failed send is trying; 0 otherwise.
  int sending_ = 0;

  std::mutex tooBigMu_;
  std::shared_ptr<const std::function<void(TooBig)>> onTooBig_;
};

// A socket connected to addr (IPv4 for IPv4 and IPv4-mapped addresses, IPv6
// otherwise), kept off the capture adapter, with large buffers and path-MTU
// probing. It belongs to ex's loop; its read deadlines are measured on clock.
// An unspecified address fails with ErrFamily.
Result<std::shared_ptr<DatagramConn>> DialUDP(asio::any_io_executor ex, const asio::ip::udp::endpoint& addr,
                                              rt::Clock& clock = rt::RealClock());

}  // namespace vrx::outbound
