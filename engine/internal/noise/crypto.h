// The primitives of Noise_*_25519_ChaChaPoly_BLAKE2s on OpenSSL 3.0: X25519,
// ChaCha20-Poly1305 with Noise's nonce layout, BLAKE2s-256 and the HMAC/HKDF
// that Noise builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::noise {

inline constexpr size_t DHLen = 32;
inline constexpr size_t HashLen = 32;
inline constexpr size_t BlockLen = 64;
inline constexpr size_t KeyLen = 32;
inline constexpr size_t TagLen = 16;

using Bytes32 = std::array<uint8_t, 32>;

inline const Error ErrLowOrder = errs::New("noise: key agreement gave the all-zero result");
inline const Error ErrDecrypt = errs::New("noise: message did not decrypt");
inline const Error ErrCrypto = errs::New("noise: cryptographic primitive failed");
inline const Error ErrRand = errs::New("noise: random source failed");

// A random source: fills the whole span or fails.
using Rand = std::function<Error(std::span<uint8_t>)>;

// The system's cryptographic random source.
Error SystemRand(std::span<uint8_t> out);

// X25519 of priv and the standard base point.
Result<Bytes32> PublicKey(std::span<const uint8_t, DHLen> priv);

// X25519(priv, pub). An all-zero result (pub is a low-order point) is
// refused: it would let a peer force a known shared secret.
Result<Bytes32> DH(std::span<const uint8_t, DHLen> priv, std::span<const uint8_t, DHLen> pub);
// How many DH computations this thread has run: what a message costs to
// open, for tests and benchmarks.
uint64_t DHCount() noexcept;

// BLAKE2s-256 of the concatenation of the parts.
Bytes32 Hash(std::initializer_list<std::span<const uint8_t>> parts);

// HMAC-BLAKE2s as Noise uses it (keys are never longer than a block).
Bytes32 HMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> data);

// Noise's HKDF: two or three 32-byte outputs chained from the chaining key.
void HKDF(std::span<const uint8_t> chainingKey, std::span<const uint8_t> ikm, Bytes32* out1, Bytes32* out2,
          Bytes32* out3 = nullptr);

// ChaCha20-Poly1305 under the Noise nonce: 32 zero bits, then the counter as
// a little-endian 64-bit number. Both append to out and leave it as it came
// on failure.
Result<void> Seal(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                  std::vector<uint8_t>& out);
Result<void> Open(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                  std::vector<uint8_t>& out);

// Overwrites key material before its memory is released.
void Wipe(std::span<uint8_t> bytes);

}  // namespace vrx::noise
