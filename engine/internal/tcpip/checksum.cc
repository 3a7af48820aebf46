// The Internet checksum, a machine word at a time. The one's-complement sum
// does not care about byte order (only the final 16 bits need swapping), so
// words are added in the machine's order with their carries folded back in.
#include <bit>
#include <cstring>

#include "engine/internal/tcpip/packet.h"

namespace vrx::tcpip {

namespace {

inline uint64_t addCarry(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) r++;
  return r;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The last n < 8 bytes as a word padded with zeros, where they would sit
// had the words gone on.
inline uint64_t loadTail(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

uint64_t sumWords(const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0;
  for (; n >= 32; p += 32, n -= 32) {
    a = addCarry(a, load64(p));
    b = addCarry(b, load64(p + 8));
    a = addCarry(a, load64(p + 16));
    b = addCarry(b, load64(p + 24));
  }
  a = addCarry(a, b);
  for (; n >= 8; p += 8, n -= 8) a = addCarry(a, load64(p));
  if (n) a = addCarry(a, loadTail(p, n));
  return a;
}

// As sumWords, storing every word read at dst.
uint64_t copyWords(uint8_t* dst, const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0;
  for (; n >= 32; p += 32, dst += 32, n -= 32) {
    uint64_t w0 = load64(p), w1 = load64(p + 8), w2 = load64(p + 16), w3 = load64(p + 24);
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    std::memcpy(dst + 16, &w2, 8);
    std::memcpy(dst + 24, &w3, 8);
    a = addCarry(a, w0);
    b = addCarry(b, w1);
    a = addCarry(a, w2);
    b = addCarry(b, w3);
  }
  a = addCarry(a, b);
  for (; n >= 8; p += 8, dst += 8, n -= 8) {
    uint64_t w = load64(p);
    std::memcpy(dst, &w, 8);
    a = addCarry(a, w);
  }
  if (n) {
    std::memcpy(dst, p, n);
    a = addCarry(a, loadTail(p, n));
  }
  return a;
}

// A machine-order word sum folded to 16 bits and put in network order;
// odd says the bytes began at an odd offset of the checksummed range, where
// every byte plays the other half of its 16-bit word.
uint32_t networkOrder(uint64_t a, bool odd) {
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffffffff) + (a >> 32);
  a = (a & 0xffff) + (a >> 16);
  a = (a & 0xffff) + (a >> 16);
  auto s = uint16_t(a);
  bool swap = (std::endian::native == std::endian::little) != odd;
  return swap ? uint16_t(s << 8 | s >> 8) : s;
}

uint32_t addSum(uint32_t sum, uint32_t part) {
  uint64_t t = uint64_t(sum) + part;
  return uint32_t((t & 0xffffffff) + (t >> 32));
}

}  // namespace

uint32_t SumBytes(std::span<const uint8_t> b, uint32_t sum) {
  return addSum(sum, networkOrder(sumWords(b.data(), b.size()), false));
}

uint32_t CopySum(uint8_t* dst, std::span<const uint8_t> src, size_t offset, uint32_t sum) {
  return addSum(sum, networkOrder(copyWords(dst, src.data(), src.size()), offset & 1));
}

uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

}  // namespace vrx::tcpip
