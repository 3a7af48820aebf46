// Parsers of the handshake messages a server sends. They copy nothing: the
// spans in their results point into the message body they were given.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::tls13 {

inline constexpr uint8_t MsgClientHello = 1;
inline constexpr uint8_t MsgServerHello = 2;
inline constexpr uint8_t MsgNewSessionTicket = 4;
inline constexpr uint8_t MsgEncryptedExtensions = 8;
inline constexpr uint8_t MsgCertificate = 11;
inline constexpr uint8_t MsgCertificateRequest = 13;
inline constexpr uint8_t MsgCertificateVerify = 15;
inline constexpr uint8_t MsgFinished = 20;
inline constexpr uint8_t MsgKeyUpdate = 24;
inline constexpr uint8_t MsgCompressedCertificate = 25;

// Largest handshake message accepted; a certificate chain of a few large
// certificates fits well below it.
inline constexpr size_t maxHandshakeMessage = 1 << 17;
// Most certificates accepted in one Certificate message.
inline constexpr size_t maxCertificates = 16;

struct ServerHello {
  bool HelloRetry = false;
  std::span<const uint8_t> SessionID;
  uint16_t CipherSuite = 0;
  uint16_t LegacyVersion = 0;
  // The selected version from supported_versions; the legacy version when
  // the extension is absent (a TLS 1.2 answer).
  uint16_t Version = 0;
  uint16_t Group = 0;
  std::span<const uint8_t> KeyShare;
  // A HelloRetryRequest's cookie, to be echoed.
  std::span<const uint8_t> Cookie;
};

Result<ServerHello> ParseServerHello(std::span<const uint8_t> body);

struct EncryptedExtensions {
  std::string ALPN;
  bool ApplicationSettings = false;
};

Result<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> body);

struct CertificateRequest {
  std::span<const uint8_t> Context;
};

// A server's request for a client certificate; it must name the signature
// schemes it accepts.
Result<CertificateRequest> ParseCertificateRequest(std::span<const uint8_t> body);

// The DER certificates, leaf first.
Result<std::vector<std::span<const uint8_t>>> ParseCertificate(std::span<const uint8_t> body);

struct CertificateVerify {
  uint16_t Scheme = 0;
  std::span<const uint8_t> Signature;
};

Result<CertificateVerify> ParseCertificateVerify(std::span<const uint8_t> body);

inline constexpr uint16_t CertCompressionBrotli = 2;

// The Certificate message body inside a CompressedCertificate, which must
// use Brotli (the only algorithm offered) and inflate to exactly its stated
// length, at most maxHandshakeMessage.
Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body);

// True when the server asks for a KeyUpdate in return.
Result<bool> ParseKeyUpdate(std::span<const uint8_t> body);
// A KeyUpdate message, asking for the peer's in return when requested.
inline std::array<uint8_t, 5> KeyUpdateMessage(bool requested) {
  return {MsgKeyUpdate, 0, 0, 1, static_cast<uint8_t>(requested ? 1 : 0)};
}

}  // namespace vrx::tls13
