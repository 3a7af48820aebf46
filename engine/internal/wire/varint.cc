/*
 * Turns integers into self-sized bytes in a Buf and back, checking range before growing and length
 * before reading.
 */
#include "engine/internal/wire/varint.h"

#include "engine/internal/wire/errors.h"

namespace vrx::wire {

Result<void> AppendVarint(Buf& b, uint64_t v) {
  if (v > MaxVarint) return ErrVarintRange;
  PutVarint(b.Grow(VarintLen(v)), v);
  return {};
}

Result<Decoded<uint64_t>> ReadVarint(std::span<const uint8_t> b) {
  if (b.empty()) return ErrTruncated;
  // First byte 0x80 shifts to 2, so n is 4.
  size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return ErrTruncated;
  uint64_t v = b[0] & 0x3F;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return Decoded<uint64_t>{v, n};
}

}  // namespace vrx::wire
