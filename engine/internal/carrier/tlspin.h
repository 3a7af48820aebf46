// How the client's TLS carrier trusts a node: by the pin of its key alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <openssl/types.h>

#include "engine/internal/errs/errs.h"

namespace vrx::carrier {

inline const Error ErrPin = errs::New("carrier: the node's certificate does not match the pin");
inline const Error ErrTLS = errs::New("carrier: tls handshake");

// The TLS client's certificate check: the first certificate must parse and
// the SHA-256 of its SubjectPublicKeyInfo must equal pin. Chain, names and
// dates play no part.
Error checkPin(std::span<const std::span<const uint8_t>> certificates, const std::array<uint8_t, 32>& pin);

// SHA-256 of a certificate's DER SubjectPublicKeyInfo: the pin of its key.
bool spkiHash(X509* cert, std::array<uint8_t, 32>& out);

}  // namespace vrx::carrier
