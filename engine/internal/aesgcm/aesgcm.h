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

// The most bytes one record may hold: the 32-bit block counter starts at 2
// for data, so 2^32 - 2 blocks. Past it the counter would wrap and repeat
// the keystream of the record's first blocks.
inline constexpr uint64_t MaxRecordLen = (uint64_t{1} << 36) - 32;

// One key, one direction: record after record, Start with the record's
// nonce and all its additional data, then its bytes in any number of parts
// of any size, then Tag (sealing) or Finish (opening). Not safe for
// concurrent use; a record layer owns one.
class Engine {
 public:
  virtual ~Engine() = default;
  // Begins a record, abandoning any unfinished one.
  virtual void Start(const uint8_t nonce[NonceLen], std::span<const uint8_t> ad) noexcept = 0;
  // in == out works in place; otherwise the two do not overlap. False, with
  // nothing written, when the record would grow past MaxRecordLen: the
  // record is then spoiled, and Tag and Finish refuse it.
  [[nodiscard]] virtual bool Encrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept = 0;
  [[nodiscard]] virtual bool Decrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept = 0;
  // Sealing: the tag over the record. False (out zeroed) for a spoiled one.
  [[nodiscard]] virtual bool Tag(uint8_t out[TagLen]) noexcept = 0;
  // Opening: whether tag is the record's, compared in constant time; false
  // for a spoiled record too. The caller must not hand on the plaintext of
  // a record that fails.
  [[nodiscard]] bool Finish(const uint8_t tag[TagLen]) noexcept;
};

// The fastest engine this processor runs for a 16- or 32-byte key, or null
// when none beats the library's own AES-GCM, the key's length is neither,
// or engines are switched off: the caller then keeps the library's cipher.
std::unique_ptr<Engine> New(std::span<const uint8_t> key);

// AES-256 of single blocks with the key schedule expanded once, for masks
// made of one block. Keyed once and then only read, so any number of tasks
// may use one at once.
class Block {
 public:
  virtual ~Block() = default;
  virtual void Encrypt(const uint8_t in[16], uint8_t out[16]) const noexcept = 0;
};

// AES-256 of single blocks on the processor's AES instructions for a 32-byte
// key, where New would give an engine; null otherwise, and the caller keeps
// the library's cipher.
std::unique_ptr<Block> NewBlock(std::span<const uint8_t> key);

// The environment variable that switches engines off for the whole process
// without a rebuild: VRX_AESGCM=library. Read once, at the first New.
inline constexpr const char* EnvSwitch = "VRX_AESGCM";

// Whether New may give an engine at all (it may until told otherwise, or
// unless the environment says library). Off, the record layers keep the
// library's cipher on every processor: for tests of that path and
// measurements beside it. Keys made before keep theirs.
void SetEnabled(bool on) noexcept;

}  // namespace vrx::aesgcm
