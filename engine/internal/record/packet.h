// Numbered packets for UDP carriers: the number travels in the caller's
// header, and packets may be lost, reordered or repeated, so the opener keeps
// a sliding window of the numbers it has opened.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"
#include "engine/internal/record/aead.h"
#include "engine/internal/record/record.h"
#include "engine/internal/secret/secret.h"

namespace vrx::record {

// The replay window: the ReplayWindow numbers up to the largest one marked,
// one bit each. Anything older counts as already seen.
class Window {
 public:
  // True when num has not been marked and is not too old.
  bool Fresh(uint64_t num) const noexcept;
  void Mark(uint64_t num) noexcept;

 private:
  // Clears the bits of from..to, both included.
  void clear(uint64_t from, uint64_t to) noexcept;
  bool bit(uint64_t num) const noexcept;

  std::array<uint64_t, windowWords> bits_{};
  uint64_t largest_ = 0;
  bool any_ = false;
};

// Seals one direction's packets. The caller numbers them.
class PacketSealer {
 public:
  // buf is the caller's whole packet buffer whose first hdrLen bytes hold the
  // header, which is authenticated as additional data. The plaintext is
  // copied behind the header unless it already starts there; the result is
  // header, ciphertext and tag, the first hdrLen + plaintext + 16 bytes of
  // buf.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t hdrLen, uint64_t num,
                                  std::span<const uint8_t> plaintext);

 private:
  friend Result<PacketSealer> build<PacketSealer>(Cipher c, const secret::Key& key, bool sealing);
  explicit PacketSealer(aead a) : aead_(std::move(a)) {}

  aead aead_;
};

// Opens one direction's packets in any order, each number at most once.
class PacketOpener {
 public:
  // Opens pkt, whose first hdrLen bytes are the header, as packet num and
  // writes the plaintext from the start of dst. dst may share pkt's storage
  // (the packet is then decrypted in place and may be overwritten). The
  // number is marked only once the packet has authenticated.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<uint8_t> pkt, size_t hdrLen,
                                  uint64_t num);

 private:
  friend Result<PacketOpener> build<PacketOpener>(Cipher c, const secret::Key& key, bool sealing);
  explicit PacketOpener(aead a) : aead_(std::move(a)) {}

  aead aead_;
  Window window_;
};

Result<PacketSealer> NewPacketSealer(Cipher c, const secret::Key& key);
Result<PacketOpener> NewPacketOpener(Cipher c, const secret::Key& key);

}  // namespace vrx::record
