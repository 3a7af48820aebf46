// The X25519MLKEM768 key share: ML-KEM-768 and X25519 side by side, each half
// as its own key exchange, the two shared secrets concatenated. For this
// group the ML-KEM part comes first in both shares and in the secret.
//
//   client share  ML-KEM encapsulation key (1184) || X25519 public key (32)
//   server share  ML-KEM ciphertext (1088)        || X25519 public key (32)
//   secret        ML-KEM shared key (32)          || X25519 shared secret (32)
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/mlkem/mlkem.h"
#include "engine/internal/tls13/clienthello.h"
#include "engine/internal/tls13/record.h"

namespace vrx::tls13 {

inline constexpr size_t X25519KeyLen = 32;
// HybridShareLen (clienthello.h) is the client's share.
inline constexpr size_t HybridServerShareLen = mlkem::CiphertextSize + X25519KeyLen;
inline constexpr size_t HybridSecretLen = mlkem::SharedKeySize + X25519KeyLen;
static_assert(HybridShareLen == mlkem::EncapsulationKeySize + X25519KeyLen);
static_assert(HybridSecretLen <= EVP_MAX_MD_SIZE, "the secret must fit a key-schedule Secret");

// The client's private half of the hybrid share. Move-only; both keys are
// wiped when it goes, and it prints "[redacted]". A default-constructed key
// is empty: it has no share and Finish refuses.
class HybridKey {
 public:
  HybridKey() = default;
  HybridKey(HybridKey&&) noexcept = default;
  HybridKey& operator=(HybridKey&&) noexcept = default;

  static Result<HybridKey> Generate();

  bool Empty() const noexcept { return dk_.Empty(); }
  // The client's key share, HybridShareLen bytes (empty for an empty key).
  std::span<const uint8_t> Share() const noexcept { return share_; }
  // The 64-byte shared secret from the server's share. A share of the wrong
  // length or with an X25519 point that gives no secret fails with
  // ErrProtocol. A tampered ML-KEM ciphertext cannot be told here: it gives
  // a secret the server does not have, and the handshake fails at Finished.
  Result<Secret> Finish(std::span<const uint8_t> serverShare) const;

  std::string String() const { return std::string(secret::redacted); }

 private:
  mlkem::DecapsulationKey dk_;
  PKey x25519_;
  std::vector<uint8_t> share_;
};

std::ostream& operator<<(std::ostream& os, const HybridKey&);

// The server's side of one hybrid exchange.
struct HybridServerResult {
  std::vector<uint8_t> Share;  // HybridServerShareLen bytes
  Secret Shared;               // HybridSecretLen bytes
};

// Answers a client's hybrid share: fails with ErrProtocol for a share of the
// wrong length, an encapsulation key that fails its check, or an X25519 point
// that gives no secret.
Result<HybridServerResult> HybridServerShare(std::span<const uint8_t> clientShare);

// A fresh X25519 key; its public half goes to pub.
Result<PKey> NewX25519(std::span<uint8_t, X25519KeyLen> pub);
// X25519 of mine with the peer's public key into out. A peer key that gives
// the all-zero result (a low-order point) is refused.
Result<void> X25519Shared(EVP_PKEY* mine, std::span<const uint8_t> peer, std::span<uint8_t, X25519KeyLen> out);

}  // namespace vrx::tls13

template <>
struct fmt::formatter<vrx::tls13::HybridKey> : vrx::secret::RedactedFormatter {};
