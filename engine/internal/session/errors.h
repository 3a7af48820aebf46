// The errors of sessions and their streams.
#pragma once

#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/wire/frame.h"

namespace vrx::session {

// CloseError::Unwrap returns this value, so it stands for a session's end whatever the code and
// reason.
inline const Error ErrClosed = errs::New("session: closed");
inline const Error ErrStreamLimit = errs::New("session: stream limit reached");
inline const Error ErrGoaway = errs::New("session: the node is going away");
// SendDatagram returns this when the budget refuses the frame's buffer; the datagram is then
// counted and not queued.
inline const Error ErrBudget = errs::New("session: memory budget exhausted");
inline const Error ErrRole = errs::New("session: not available on this side");
inline const Error ErrWriteClosed = errs::New("session: write after CloseWrite");
// SendDatagram also gives this when the encoded frame is longer than maxDatagramFrame, even if the
// payload is within its own limit. A bad address is reported with the address's own error.
inline const Error ErrDatagram = errs::New("session: datagram too large or its flow id out of range");
inline const Error ErrCarriers = errs::New("session: carrier limit reached");
inline const Error ErrCarrierNumber = errs::New("session: carrier number already in use");
// Read reports the end of a stream's data as the connections do.
using netconn::ErrEOF;

inline const Error errEvicted = errs::New("session: carrier evicted at the carrier limit");
inline const Error errBadAck = errs::New("session: acknowledgement for a record that was never sent");
// Kept for pieces that contradict each other or break the limits; fragJoiner::add reports a lack
// of budget as an empty buffer instead.
inline const Error errFragMismatch = errs::New("session: DATAGRAM_FRAG pieces do not form one datagram");
inline const Error errDead = errs::New("session: carrier stalled past its dead threshold");
inline const Error errDrained = errs::New("session: carrier drained");

// Why a session ended. It counts as ErrClosed.
struct CloseError {
  wire::ErrorCode Code;
  std::string Reason;
  bool Remote = false;

  // With a code that prints as X, a local close without a reason reads "session: closed: X"; the
  // reason "idle" makes it "session: closed: X: idle".
  std::string Message() const {
    std::string s = Remote ? "session: closed by the peer: " : "session: closed: ";
    s += Code.String();
    if (!Reason.empty()) {
      s += ": ";
      s += Reason;
    }
    return s;
  }
  Error Unwrap() const { return ErrClosed; }
};

// Why a stream was reset.
struct StreamError {
  wire::ErrorCode Code;
  bool Remote = false;

  std::string Message() const {
    return (Remote ? "session: stream reset by the peer: " : "session: stream reset: ") + Code.String();
  }
};

// Local unless told otherwise, which protocolError relies on: this side ends the session when the
// peer breaks the protocol.
inline Error closeErr(wire::ErrorCode code, std::string reason, bool remote = false) {
  return errs::Make(CloseError{code, std::move(reason), remote});
}

// The session's end for a peer that broke the protocol.
inline Error protocolError(std::string reason) { return closeErr(wire::CodeProtocol, std::move(reason)); }

}  // namespace vrx::session
