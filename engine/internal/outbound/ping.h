// ICMP echo on behalf of captured pings: the capture hands each echo request
// here, it leaves on the physical interface, and the outcome (a reply, a
// router's time-exceeded report, an unreachable report, or nothing) comes
// back through a completion. The work is bounded: 64 echoes in flight, 8 per
// destination, at most 10 s each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr size_t pingOutstanding = 64;
inline constexpr size_t pingPerDst = 8;
inline constexpr rt::Duration pingTimeout = 4s;
inline constexpr rt::Duration pingTimeoutMax = 10s;
inline constexpr size_t pingPayloadMax = 65500;
inline constexpr uint8_t defaultTTL = 128;

struct EchoRequest {
  asio::ip::address Dst;
  uint8_t TTL = 0;  // 0: defaultTTL
  std::vector<uint8_t> Payload;
  rt::Duration Timeout{0};  // 0 or less: pingTimeout
};

enum class EchoKind : uint8_t {
  EchoReplied = 1,
  EchoTimeExceeded = 2,
  EchoUnreachable = 3,
  // No usable answer: timed out or failed.
  EchoTimeout = 4,
};
using enum EchoKind;

struct EchoReply {
  EchoKind Kind = EchoTimeout;
  // The replying host or router; none when unknown.
  std::optional<asio::ip::address> From;
  // The ICMP code of EchoUnreachable and EchoTimeExceeded.
  uint8_t Code = 0;
  rt::Duration RTT{0};
  std::vector<uint8_t> Payload;
};

// One echo: the unmapped destination, the TTL, a copy of the payload and
// the bounded timeout in, the outcome out.
using EchoSendFunc = std::function<asio::awaitable<EchoReply>(EchoRequest)>;

class Pinger {
 public:
  // Echoes run as tasks on ex.
  Pinger(asio::any_io_executor ex, EchoSendFunc send);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Whether the request was taken. When it was, done is called exactly
  // once, later, from the echo's task; when not, never. The payload is
  // copied.
  bool Echo(const EchoRequest& req, std::function<void(EchoReply)> done);
  // Refuses later requests and returns when every running echo and its
  // completion have ended.
  asio::awaitable<void> Close();

 private:
  asio::awaitable<void> run(EchoRequest req, std::function<void(EchoReply)> done);

  asio::any_io_executor ex_;
  EchoSendFunc send_;
  std::mutex mu_;
  bool closed_ = false;
  size_t inFlight_ = 0;
  std::map<asio::ip::address, size_t> perDst_;
  safe::Group group_{"outbound echo"};
};

// A Pinger over the system's ICMP echo.
std::unique_ptr<Pinger> NewPinger(asio::any_io_executor ex);

// The system's echo through view's choice of interface and source: an
// unprivileged ICMP socket where the system allows one, else a raw socket;
// reports of routers arrive through the socket's error queue.
asio::awaitable<EchoReply> icmpEcho(const routes::View& view, EchoRequest req);

// The outcome of an ICMP error report (type, code, router) for an echo of
// the given family.
EchoReply echoOutcome(bool v6, uint8_t type, uint8_t code, std::optional<asio::ip::address> from);

}  // namespace vrx::outbound
