// The errors of the local proxy. Callers test them by identity.
#pragma once

#include <cstdint>
#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/dialer.h"

namespace vrx::inbound {

// Returned by the dispatcher or an association's opener for a flow the rules
// block.
inline const Error ErrBlocked = errs::New("inbound: blocked by policy");
// Returned for a flow that should go to a node when no session can take it.
inline const Error ErrUnavailable = errs::New("inbound: no session to the node");
inline const Error ErrMalformed = errs::New("inbound: malformed request");
inline const Error ErrNoUpstream = errs::New("inbound: the dispatcher returned no upstream");
inline const Error ErrAuth = errs::New("inbound: authentication failed");
inline const Error ErrRelayAddr = errs::New("inbound: no local address to bind a UDP relay to");

// Why a direct dial failed: the direct dialer's own classes.
using outbound::Cause;

// A failed direct dial, returned (possibly wrapped) by the dispatcher.
struct DialError {
  inbound::Cause Cause = Cause::Failed;
  vrx::Error Err;

  std::string Message() const;
  vrx::Error Unwrap() const { return Err; }
};

inline Error NewDialError(Cause c, Error err) { return errs::Make(DialError{c, std::move(err)}); }

}  // namespace vrx::inbound
