// AES-GCM engines faster than the general-purpose library's on processors
// that offer them. Sealers and openers of both record layers take one when
// the processor has it and keep the library's cipher otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vrx::aesgcm {

inline constexpr size_t NonceLen = 12;
inline constexpr size_t TagLen = 16;

// One key, one direction: record after record, Start with the record's
// nonce, then its additional data, then its bytes in any number of parts of
// any size, then Tag. Not safe for concurrent use; a record layer owns one.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Start(const uint8_t nonce[NonceLen]) noexcept = 0;
  // All of a record's additional data, in one call, before its bytes.
  virtual void AddAAD(std::span<const uint8_t> ad) noexcept = 0;
  // in == out works in place; otherwise the two do not overlap.
  virtual void Encrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept = 0;
  virtual void Decrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept = 0;
  // The tag over everything since Start. A decrypting caller compares it
  // with the record's in constant time.
  virtual void Tag(uint8_t out[TagLen]) noexcept = 0;
};

// The fastest engine this processor runs for a 16- or 32-byte key, or null
// when none beats the library's own AES-GCM (or the key's length is
// neither): the caller then keeps the library's cipher.
std::unique_ptr<Engine> New(std::span<const uint8_t> key);

// Whether New may give an engine at all (it may until told otherwise). Off,
// the record layers keep the library's cipher on every processor: for tests
// of that path and measurements beside it. Keys made before keep theirs.
void SetEnabled(bool on) noexcept;

}  // namespace vrx::aesgcm
