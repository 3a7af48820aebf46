/*
 * Accepts a node by the key hash of its first certificate, and returns the same ErrPin for every
 * failure.
 */
#include "engine/internal/carrier/tlspin.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace vrx::carrier {

Error checkPin(std::span<const std::span<const uint8_t>> certificates, const std::array<uint8_t, 32>& pin) {
  if (certificates.empty()) return ErrPin;
  auto der = certificates.front();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::array<uint8_t, 32> got{};
  // d2i_X509 advances p past the bytes it parsed, so data trailing the certificate is refused.
  bool ok = cert != nullptr && p == der.data() + der.size() && spkiHash(cert, got);
  X509_free(cert);
  // Parse errors left in this thread's OpenSSL queue could mislead a later SSL_get_error.
  ERR_clear_error();
  if (!ok || CRYPTO_memcmp(got.data(), pin.data(), pin.size()) != 0) return ErrPin;
  return {};
}

}  // namespace vrx::carrier
