// Error values of the TLS client. Every failure of a handshake or of the
// record layer is one of these (or wraps the caller's certificate check
// error), so the carrier can report any of them as a TLS failure.
#pragma once

#include <cstdint>
#include <string>

#include "engine/internal/errs/errs.h"

namespace vrx::tls13 {

// The server broke the protocol: a malformed or unexpected message or record.
inline const Error ErrProtocol = errs::New("tls: protocol violation");
// The server chose something this client does not do: TLS 1.2, a
// HelloRetryRequest, the post-quantum group, client certificates.
inline const Error ErrUnsupported = errs::New("tls: server chose an unsupported parameter");
// A record failed authentication.
inline const Error ErrDecrypt = errs::New("tls: record authentication failed");
// The CertificateVerify signature does not prove possession of the leaf key.
inline const Error ErrSignature = errs::New("tls: bad certificate signature");
// The server's Finished does not match the transcript.
inline const Error ErrFinished = errs::New("tls: bad server finished");
// A size limit was exceeded (handshake message, buffered input, record).
inline const Error ErrTooLarge = errs::New("tls: message too large");
// The connection was closed (close_notify sent or received) or its handshake
// is not complete yet.
inline const Error ErrClosed = errs::New("tls: connection closed");
// A record sequence number ran out; the connection must be replaced.
inline const Error ErrExhausted = errs::New("tls: record sequence exhausted");

// An alert the server sent.
struct AlertError {
  uint8_t Level = 0;
  uint8_t Description = 0;
  std::string Message() const;
};

// The name of an alert description as RFC 8446 spells it ("handshake
// failure"), or "alert" for unknown values.
const char* AlertName(uint8_t description);

}  // namespace vrx::tls13
