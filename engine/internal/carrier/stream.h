// Opening stream carriers: the TCP connection to a node (with the browser's
// TLS greeting and a pinned key when the transport is TLS) and the handshake
// that turns it into a carrier.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"

namespace vrx::carrier {

// The handshake's deadline when its context has none.
inline constexpr rt::Duration HandshakeTimeout = 10s;

// What the node connection dials.
struct Target {
  netconn::Addr Addr;
  link::Kind Kind = link::TCP;
  // Empty: no server name indication.
  std::string ServerName;
  // SHA-256 of the node certificate's SubjectPublicKeyInfo.
  std::array<uint8_t, 32> Pin{};
};

// Opens TCP connections on the physical network. The carrier always passes
// a literal address ("ip:port", IPv6 in brackets), so nothing is looked up.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network,
                                                                std::string address) = 0;
};

struct Dialed {
  netconn::ConnPtr Conn;
  // How long the TCP connection took to establish.
  rt::Duration Connect{0};
};

// Connects to the target; for TLS also runs the TLS client, whose failures
// close the connection and wrap ErrTLS (and ErrPin for a key that does not
// match). Dial errors come back unchanged.
asio::awaitable<Result<Dialed>> DialTransport(Context ctx, std::shared_ptr<Dialer> dialer, Target target,
                                              rt::Clock& clock = rt::RealClock());

struct Handshaken {
  ConnPtr Conn;
  handshake::Welcome Welcome;
};

// Runs the client handshake over nc within deadlineOf(ctx) and builds the
// carrier. Errors come back unchanged; nc is never closed here.
asio::awaitable<Result<Handshaken>> Handshake(Context ctx, netconn::ConnPtr nc, link::Kind kind, rt::Duration connect,
                                              handshake::Config cfg, rt::Clock& clock = rt::RealClock());

// The context's deadline, or now + timeout on clock when it has none.
rt::TimePoint deadlineOf(const Context& ctx, rt::Clock& clock = rt::RealClock(),
                         rt::Duration timeout = HandshakeTimeout);

// The node's clock (Unix nanoseconds) minus the midpoint of sent and
// received: positive when the node is ahead.
rt::Duration clockOffset(uint64_t nodeTime, rt::WallTime sent, rt::WallTime received);

}  // namespace vrx::carrier
