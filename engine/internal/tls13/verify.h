// Proof that the server holds the key of the certificate it sent.
#pragma once

#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tls13/clienthello.h"

namespace vrx::tls13 {

inline constexpr uint16_t SchemeECDSAP256SHA256 = 0x0403;
inline constexpr uint16_t SchemeECDSAP384SHA384 = 0x0503;
inline constexpr uint16_t SchemeRSAPSSRSAESHA256 = 0x0804;
inline constexpr uint16_t SchemeRSAPSSRSAESHA384 = 0x0805;
inline constexpr uint16_t SchemeRSAPSSRSAESHA512 = 0x0806;
inline constexpr uint16_t SchemeEd25519 = 0x0807;

// The public key of a DER certificate.
Result<PKey> CertificateKey(std::span<const uint8_t> der);

// Checks a signature made with scheme over content. A scheme that does not
// fit the key (a P-384 key with the P-256 scheme, PKCS #1 padding, which TLS
// 1.3 forbids here) fails like a wrong signature.
Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content,
                             std::span<const uint8_t> signature);

// The content a server's CertificateVerify signs: 64 spaces, the context
// string, a zero byte and the transcript hash.
std::vector<uint8_t> ServerVerifyContent(std::span<const uint8_t> transcriptHash);

}  // namespace vrx::tls13
