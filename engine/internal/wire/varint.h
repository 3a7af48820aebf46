// Variable-length integers as QUIC writes them: the two high bits of the
// first byte give the length (1, 2, 4 or 8 bytes), the rest holds the value
// big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"
#include "engine/internal/wire/buf.h"

namespace vrx::wire {

inline constexpr uint64_t MaxVarint = (uint64_t{1} << 62) - 1;

// A value read from the start of a byte string, and how many bytes it took.
template <class T>
struct Decoded {
  T Value{};
  size_t Len = 0;
};

// The encoded length of v: 1, 2, 4 or 8 (8 for anything above 2^30-1,
// including values too large to encode).
constexpr int VarintLen(uint64_t v) noexcept {
  if (v <= 63) return 1;
  if (v <= 16383) return 2;
  if (v <= 1073741823) return 4;
  return 8;
}

// Writes v (at most MaxVarint) in its shortest form at p and returns the
// position behind it.
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) noexcept {
  switch (VarintLen(v)) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      return p + 1;
    case 2:
      p[0] = static_cast<uint8_t>(0x40 | (v >> 8));
      p[1] = static_cast<uint8_t>(v);
      return p + 2;
    case 4:
      p[0] = static_cast<uint8_t>(0x80 | (v >> 24));
      p[1] = static_cast<uint8_t>(v >> 16);
      p[2] = static_cast<uint8_t>(v >> 8);
      p[3] = static_cast<uint8_t>(v);
      return p + 4;
    default:
      p[0] = static_cast<uint8_t>(0xC0 | (v >> 56));
      for (int i = 1; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      return p + 8;
  }
}

// Appends v in its shortest form; ErrVarintRange above MaxVarint, b unchanged.
Result<void> AppendVarint(Buf& b, uint64_t v);

// Reads one varint at the start of b, in any of its forms; ErrTruncated when
// b is empty or shorter than its first byte announces.
Result<Decoded<uint64_t>> ReadVarint(std::span<const uint8_t> b);

}  // namespace vrx::wire
