// The node's side of a stream carrier: what every TCP connection on a tcp or
// tls port meets. A device gets its handshake answered and leaves with a
// carrier; anything else is treated as an ordinary web server would treat
// it, or meets silence, so a scanner learns nothing about what listens.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/handshake/respond.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"

namespace vrx::carrier {

// Answered as a web server and closed.
inline const Error ErrAnswered = errs::New("carrier: answered as a web server would, and closed");
// Wrapped together with the TLS error; the connection is closed.
inline const Error ErrTLSHandshake = errs::New("carrier: TLS handshake failed; closed at once");
// The admission gate said no after message 1; nothing was sent; still open.
inline const Error ErrAbandoned = errs::New("carrier: handshake abandoned after message 1");

inline constexpr int notSentLowat = 131072;

struct AcceptedCarrier {
  ConnPtr Conn;
  handshake::Accepted Accepted;
};

struct Acceptor {
  TLSConfig TLS;
  std::shared_ptr<const handshake::Responder> Responder;
  rt::Clock* Clock = &rt::RealClock();

  // conn is the accepted TCP connection. Outcomes: a carrier (no deadline
  // left on the connection); ErrAnswered or an error wrapping
  // ErrTLSHandshake (closed here); ErrSilence joined with the cause, or
  // ErrAbandoned (nothing sent, still open); a RefusedError (the refusal was
  // sent, still open); any other error (still open). admit, when given, is
  // asked once message 1 is in.
  asio::awaitable<Result<AcceptedCarrier>> AcceptGated(Context ctx, netconn::ConnPtr conn, link::Kind kind,
                                                       std::function<bool()> admit) const;
};

// Socket options of an admitted carrier's TCP connection: little unsent
// data queued in the kernel, and bbr where the kernel has it. Failures keep
// the defaults.
void tuneCarrier(const netconn::ConnPtr& tcp);

}  // namespace vrx::carrier
