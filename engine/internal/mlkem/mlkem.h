// ML-KEM-768, the module-lattice key encapsulation of FIPS 203, on OpenSSL's
// SHA-3 and SHAKE. Everything that touches the decapsulation key or the
// message runs in constant time: no branch and no memory index depends on
// them.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/secret/secret.h"

namespace vrx::mlkem {

// Sizes of ML-KEM-768 in bytes.
inline constexpr size_t SeedSize = 64;  // d || z
inline constexpr size_t EncapsulationKeySize = 1184;
inline constexpr size_t DecapsulationKeySize = 2400;
inline constexpr size_t CiphertextSize = 1088;
inline constexpr size_t SharedKeySize = 32;
inline constexpr size_t MessageSize = 32;  // m, the randomness of one encapsulation

// Wrong length, or a coefficient of q or above (the modulus check).
inline const Error ErrEncapsulationKey = errs::New("mlkem: invalid encapsulation key");
// Wrong length, or the stored hash of the encapsulation key does not match
// it (the hash check); also any use of an empty key.
inline const Error ErrDecapsulationKey = errs::New("mlkem: invalid decapsulation key");
// Only a wrong length: a ciphertext of the right length always decapsulates,
// to the implicit-rejection key when it was tampered with.
inline const Error ErrCiphertext = errs::New("mlkem: invalid ciphertext");

// One encapsulation: the ciphertext for the key's owner and the key it
// carries.
struct Encapsulation {
  std::array<uint8_t, CiphertextSize> Ciphertext{};
  secret::Key Key;
};

// The expanded decapsulation key of FIPS 203 (the K-PKE secret, the
// encapsulation key, its hash and the rejection seed z). Move-only; the key
// is wiped when it goes. A default-constructed or moved-from key is empty and
// every use of it fails with ErrDecapsulationKey.
class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  DecapsulationKey(DecapsulationKey&&) noexcept = default;
  DecapsulationKey& operator=(DecapsulationKey&&) noexcept = default;

  // ML-KEM.KeyGen_internal(d, z).
  static DecapsulationKey FromSeed(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
  // The same with the 64-byte seed d || z.
  static DecapsulationKey FromSeed(std::span<const uint8_t, SeedSize> seed);
  // ML-KEM.KeyGen: a key from fresh randomness.
  static Result<DecapsulationKey> Generate();
  // An expanded key stored elsewhere, after the length and hash checks.
  static Result<DecapsulationKey> Parse(std::span<const uint8_t> expanded);

  bool Empty() const noexcept { return bytes_ == nullptr; }
  // The matching encapsulation key (empty span for an empty key).
  std::span<const uint8_t> EncapsulationKey() const noexcept;
  // ML-KEM.Decaps. Fails only for a ciphertext of the wrong length or an
  // empty key; a forged ciphertext yields a key the sender cannot know.
  Result<secret::Key> Decapsulate(std::span<const uint8_t> ciphertext) const;
  // The expanded key's 2400 bytes (empty span for an empty key).
  std::span<const uint8_t> Reveal() const noexcept;

  std::string String() const { return std::string(secret::redacted); }

 private:
  struct Bytes;
  struct Wipe {
    void operator()(Bytes* b) const noexcept;
  };
  std::unique_ptr<Bytes, Wipe> bytes_;
};

// The length and modulus checks FIPS 203 asks of an encapsulation key before
// use.
Result<void> CheckEncapsulationKey(std::span<const uint8_t> ek);
// ML-KEM.Encaps with fresh randomness.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);
// ML-KEM.Encaps_internal: encapsulation with the caller's m, for tests and
// known-answer vectors. m must be fresh randomness in any real use.
Result<Encapsulation> EncapsulateDeterministic(std::span<const uint8_t> ek, std::span<const uint8_t, MessageSize> m);

std::ostream& operator<<(std::ostream& os, const DecapsulationKey&);

}  // namespace vrx::mlkem

template <>
struct fmt::formatter<vrx::mlkem::DecapsulationKey> : vrx::secret::RedactedFormatter {};
