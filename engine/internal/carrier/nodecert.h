// The node's TLS identity: its self-signed certificate, the pin that devices
// check it by, and the server configuration of its TLS ports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "engine/internal/errs/errs.h"

namespace vrx::carrier {

inline const Error ErrCertificate = errs::New("carrier: invalid node certificate");

struct NodeCertificate {
  std::string CertificatePEM;  // "CERTIFICATE"
  std::string KeyPEM;          // PKCS #8 "PRIVATE KEY"
};

// A new ECDSA P-256 key and a self-signed certificate for name, valid from an
// hour ago for ten years.
Result<NodeCertificate> GenerateCertificate(std::string_view name);

// A certificate serial number, big-endian and uniform in [1, 2^127): zero is
// no valid serial. fill supplies random bytes (the system's generator when
// empty) and returns false when it has none.
using SerialFill = std::function<bool(std::span<uint8_t>)>;
Result<std::array<uint8_t, 16>> drawSerial(const SerialFill& fill = {});

// SHA-256 of the SubjectPublicKeyInfo of the first PEM block, which must be a
// certificate.
Result<std::array<uint8_t, 32>> Pin(std::string_view certificatePEM);

// The server side of the node's TLS ports: the one certificate, TLS 1.2 and
// 1.3, ALPN "http/1.1" only, no client certificates.
using TLSConfig = std::shared_ptr<SSL_CTX>;
Result<TLSConfig> ServerTLS(std::string_view certificatePEM, std::string_view keyPEM);

}  // namespace vrx::carrier
