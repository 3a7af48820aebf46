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
// The server chose something this client does not do: TLS 1.2, a group
// it did not offer.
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
// The connection ended without the server's close_notify, possibly in the
// middle of a record: what was read may be cut short.
inline const Error ErrTruncated = errs::New("tls: connection ended without close_notify");

// Alert descriptions of RFC 8446.
namespace alert {
inline constexpr uint8_t CloseNotify = 0;
inline constexpr uint8_t UnexpectedMessage = 10;
inline constexpr uint8_t BadRecordMAC = 20;
inline constexpr uint8_t RecordOverflow = 22;
inline constexpr uint8_t HandshakeFailure = 40;
inline constexpr uint8_t BadCertificate = 42;
inline constexpr uint8_t CertificateUnknown = 46;
inline constexpr uint8_t IllegalParameter = 47;
inline constexpr uint8_t DecodeError = 50;
inline constexpr uint8_t DecryptError = 51;
inline constexpr uint8_t ProtocolVersion = 70;
inline constexpr uint8_t InternalError = 80;
inline constexpr uint8_t UserCanceled = 90;
inline constexpr uint8_t MissingExtension = 109;
inline constexpr uint8_t UnsupportedExtension = 110;

// Alert levels.
inline constexpr uint8_t Warning = 1;
inline constexpr uint8_t Fatal = 2;

// A peer's alert that leaves the connection as it was: the warning that
// the peer cancelled what it was doing.
inline constexpr bool Ignorable(uint8_t level, uint8_t description) {
  return level == Warning && description == UserCanceled;
}
}  // namespace alert

// One of our errors together with the alert it makes the client send. It
// reads and tests as the error it carries.
struct Alerting {
  uint8_t Description = 0;
  Error Err;
  std::string Message() const { return Err.Message(); }
  Error Unwrap() const { return Err; }
};

inline Error WithAlert(uint8_t description, Error err) { return errs::Make(Alerting{description, std::move(err)}); }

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
