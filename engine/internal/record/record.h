// Record protection for carriers: an AEAD over the session's records, either
// as length-prefixed records on a byte stream or as numbered UDP packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::record {

// The record cipher, one byte on the wire. Values other than the two below
// can arrive from a peer and must survive until Valid refuses them.
struct Cipher {
  uint8_t value = 0;

  constexpr bool Valid() const noexcept { return value == 1 || value == 2; }
  std::string String() const;

  friend constexpr bool operator==(Cipher, Cipher) noexcept = default;
};

inline constexpr Cipher AES256GCM{1};
inline constexpr Cipher ChaCha20Poly1305{2};

inline constexpr size_t HeaderLen = 2;
inline constexpr size_t TagLen = 16;
inline constexpr size_t MaxPlaintext = 16384;
inline constexpr size_t MinCiphertext = 1 + TagLen;
inline constexpr size_t MaxCiphertext = MaxPlaintext + TagLen;
inline constexpr size_t MaxRecord = HeaderLen + MaxCiphertext;

// Nonces are never reused under one key: a stream direction stops one short of
// Limit and a UDP carrier at PacketLimit. The node connection replaces
// carriers at the RotateAt counts, long before either limit is reached.
inline constexpr uint64_t Limit = uint64_t{1} << 24;
inline constexpr uint64_t RotateAt = uint64_t{1} << 23;
inline constexpr uint64_t PacketLimit = uint64_t{1} << 28;
inline constexpr uint64_t PacketRotateAt = uint64_t{1} << 27;

inline constexpr uint64_t ReplayWindow = 8192;
inline constexpr size_t windowWords = ReplayWindow / 64;

inline const Error ErrCipher = errs::New("record: unknown cipher");
inline const Error ErrReplay = errs::New("record: packet number already opened or too old");
// Not returned here: UDP carriers wrap these two into their send errors, and
// the session counts a record that failed with either as lost.
inline const Error ErrWouldBlock = errs::New("record: send would block; the packet counts as lost");
inline const Error ErrTooLarge = errs::New("record: record above the carrier's current limit; not sent");
inline const Error ErrLength = errs::New("record: invalid record length");
inline const Error ErrAuth = errs::New("record: authentication failed");
inline const Error ErrLimit = errs::New("record: record-count limit reached");
inline const Error ErrPlaintext = errs::New("record: plaintext must be 1 to 16384 bytes");
inline const Error ErrBuffer = errs::New("record: buffer smaller than a record");
inline const Error ErrPieces = errs::New("record: pieces out of order or outside the record");
// A byte stream that ended inside a record.
inline const Error ErrUnexpectedEOF = errs::New("unexpected EOF");

// A stretch of a record's plaintext that is still where its owner keeps it:
// the N bytes at offset At of the record buffer (its reserved length bytes
// counted) are read from Src when the record is sealed, and their ciphertext
// lands at At. The bytes at Src must stay unchanged until the seal is done.
struct Piece {
  size_t At = 0;
  const uint8_t* Src = nullptr;
  size_t N = 0;
};

// One record to seal and send: Buf[0, N) is the framed record, except for
// the stretches Data names (in order, apart from each other), and Buf[N, end)
// is room for the seal. Records gathered this way are copied only once, by
// the cipher.
struct Framed {
  std::span<uint8_t> Buf;
  size_t N = 0;
  std::span<const Piece> Data;
};

// True when the processor has both the AES instructions and carry-less
// multiplication, which is what makes AES-GCM fast and constant-time.
bool HasAESHardware() noexcept;

// The cipher preference a client offers: the hardware-friendly one first.
std::vector<Cipher> Preferred(bool hasAES);

// The node's pick from a client's offer. AES-GCM only when both sides run it
// in hardware (the client says so by listing it first); ChaCha20-Poly1305
// otherwise, also when the offer is empty.
Cipher Choose(std::span<const Cipher> offered, bool hasAES) noexcept;

}  // namespace vrx::record
