// The AEAD behind every sealer and opener.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/secret/secret.h"
#include "engine/internal/record/record.h"

namespace vrx::record {

// One direction of one carrier. The cipher is keyed once; a record only sets
// its nonce, so neither sealing nor opening allocates. AES-GCM runs on a
// faster engine where the processor has one, else on the library's context.
class aead {
 public:
  // An unset key gives secret::ErrKeySize, a cipher other than the two
  // ErrCipher.
  static Result<aead> make(Cipher c, const secret::Key& key, bool sealing);

  // Encrypts n bytes from in into out (in == out works in place) and writes
  // the tag right behind the ciphertext. For each of from (in order and
  // apart, their At counting from out - shift) the bytes at At are read from
  // the piece's Src instead of from in.
  Result<void> seal(uint64_t num, std::span<const uint8_t> ad, const uint8_t* in, size_t n, uint8_t* out,
                    std::span<const Piece> from = {}, size_t shift = 0);

  // Decrypts ct (ciphertext then tag) into out, which is either ct's own
  // start or outside it. False when the record does not authenticate; out
  // then holds zeros rather than unauthenticated plaintext.
  bool open(uint64_t num, std::span<const uint8_t> ad, std::span<const uint8_t> ct, uint8_t* out);

 private:
  struct ctxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };

  explicit aead(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  explicit aead(std::unique_ptr<aesgcm::Engine> gcm) : gcm_(std::move(gcm)) {}
  const uint8_t* nonceFor(uint64_t num) noexcept;

  // One of the two is set.
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx_;
  std::unique_ptr<aesgcm::Engine> gcm_;
  // An AES-GCM opener: the nonce's first four bytes are the context's, and
  // each record sets the other eight with its tag (GCMOpenNonce).
  bool gcmOpen_ = false;
  // 4 zero bytes, then the record or packet number big-endian.
  std::array<uint8_t, 12> nonce_{};
};

// Opening AES-GCM records without re-initialising the context for each: the
// nonce's first four bytes are set once on a context keyed for decryption,
// and each record sets the other eight together with its tag, in one call
// where the initialisation would query the nonce length and the tag take a
// call of its own.
bool GCMOpenerFixed(EVP_CIPHER_CTX* ctx, const uint8_t fixed[4]) noexcept;
bool GCMOpenNonce(EVP_CIPHER_CTX* ctx, const uint8_t rest[8], const uint8_t tag[TagLen]) noexcept;

// A record on an AES-GCM engine, for both record layers. Seal takes the
// plaintext as aead::seal does and writes the tag at out + n; false when the
// engine refuses the record's length. Open reports whether tag is the
// record's; when it is not, out[0, n) is zeroed, so that no unauthenticated
// plaintext is left for a caller to hand on.
[[nodiscard]] bool EngineSeal(aesgcm::Engine& e, const uint8_t nonce[aesgcm::NonceLen], std::span<const uint8_t> ad,
                              const uint8_t* in, size_t n, uint8_t* out, std::span<const Piece> from = {},
                              size_t shift = 0) noexcept;
[[nodiscard]] bool EngineOpen(aesgcm::Engine& e, const uint8_t nonce[aesgcm::NonceLen], std::span<const uint8_t> ad,
                              const uint8_t* in, size_t n, uint8_t* out, const uint8_t tag[TagLen]) noexcept;

// Builds a sealer or opener around a fresh aead; T befriends this.
template <class T>
Result<T> build(Cipher c, const secret::Key& key, bool sealing) {
  auto a = aead::make(c, key, sealing);
  if (!a) return a.error();
  return T(std::move(*a));
}

}  // namespace vrx::record
