// Big-endian fields of DNS messages, for the package's readers and writers.
// Offsets are checked by the callers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vrx::dns {

// The bytes are promoted to int before the shift, so 0x12 and 0x34 give 0x1234 and the cast merely
// narrows the result.
inline uint16_t be16(std::span<const uint8_t> m, int off) { return static_cast<uint16_t>(m[off] << 8 | m[off + 1]); }
inline uint32_t be32(std::span<const uint8_t> m, int off) {
  // The leading bytes are widened to uint32_t before shifting; as a promoted int, 0x80 or more
  // shifted by 24 would reach the sign bit.
  return uint32_t{m[off]} << 24 | uint32_t{m[off + 1]} << 16 | uint32_t{m[off + 2]} << 8 | m[off + 3];
}
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// Overwrites two bytes that must already be in the buffer, where put16 appends.
inline void set16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void set32(std::span<uint8_t> b, size_t off, uint32_t v) {
  set16(b, off, static_cast<uint16_t>(v >> 16));
  set16(b, off + 2, static_cast<uint16_t>(v));
}

}  // namespace vrx::dns
