// The client's side of one key exchange it offers: the private half stays
// here until the server's share arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tls13/record.h"

namespace vrx::tls13 {

inline constexpr uint16_t GroupX25519 = 0x001d;
inline constexpr uint16_t GroupP256 = 0x0017;
inline constexpr uint16_t GroupP384 = 0x0018;
inline constexpr uint16_t GroupX25519MLKEM768 = 0x11ec;

// ML-KEM-768's encapsulation key: three polynomials of 256 twelve-bit
// coefficients and a 32-byte seed; the hybrid share puts the X25519 key
// behind it.
inline constexpr size_t MLKEMEncapsulationKeyLen = 384 * 3 + 32;
inline constexpr size_t HybridShareLen = MLKEMEncapsulationKeyLen + 32;
inline constexpr uint16_t MLKEMQ = 3329;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

class HybridKey;

class KeyShare {
 public:
  KeyShare();
  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  // A fresh key pair of group: X25519, P-256, P-384 or X25519MLKEM768.
  static Result<KeyShare> Generate(uint16_t group);

  uint16_t Group() const { return group_; }
  // What goes into the key_share entry.
  std::span<const uint8_t> Public() const { return public_; }
  // The shared secret from the server's share. A share of the wrong form, a
  // point off the curve or a result that leaks nothing of our key (the
  // all-zero X25519 output) is refused.
  Result<Secret> Finish(std::span<const uint8_t> serverShare) const;

 private:
  uint16_t group_ = 0;
  PKey key_;                           // X25519 and the NIST curves
  std::unique_ptr<HybridKey> hybrid_;  // X25519MLKEM768
  std::vector<uint8_t> public_;
};

}  // namespace vrx::tls13
