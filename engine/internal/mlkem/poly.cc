#include "engine/internal/mlkem/poly.h"

#include <vector>

#include "engine/internal/mlkem/hash.h"

namespace vrx::mlkem {

namespace {

// a - q when a >= q, for a < 2q, without a branch: the borrow of a - q
// becomes a mask that adds q back.
inline uint16_t reduceOnce(uint32_t a) {
  uint32_t t = a - q;
  t += (0u - (t >> 31)) & q;
  return static_cast<uint16_t>(t);
}

// floor(2^32 / q): Barrett's quotient estimate for any 32-bit a is floor(a/q)
// or one less.
constexpr uint64_t barrett = (uint64_t{1} << 32) / q;

struct QuotRem {
  uint32_t quot, rem;
};

inline QuotRem divQ(uint32_t a) {
  uint32_t quot = static_cast<uint32_t>((a * barrett) >> 32);
  uint32_t rem = a - quot * q;
  // rem < 2q: one more q to take out exactly when rem >= q.
  uint32_t more = ((q - 1 - rem) >> 31);
  return {quot + more, rem - (more * q)};
}

inline uint16_t reduce(uint32_t a) { return static_cast<uint16_t>(divQ(a).rem); }
inline uint16_t mulQ(uint32_t a, uint32_t b) { return reduce(a * b); }

constexpr uint32_t powQ(uint32_t base, uint32_t e) {
  uint64_t r = 1, b = base;
  for (; e; e >>= 1, b = b * b % q) {
    if (e & 1) r = r * b % q;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta = 17 is the primitive 256th root of unity modulo q that FIPS 203 fixes.
constexpr uint32_t zeta = 17;

// zeta^BitRev7(i) for the butterflies of NTT and its inverse.
constexpr auto zetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(powQ(zeta, bitRev7(i)));
  return z;
}();

// zeta^(2·BitRev7(i)+1) for the degree-one products of MultiplyNTTs.
constexpr auto gammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(powQ(zeta, 2 * bitRev7(i) + 1));
  return g;
}();

// 128^-1 mod q, the scaling at the end of the inverse transform.
constexpr uint32_t inv128 = 3303;
static_assert(128 * inv128 % q == 1);
static_assert(powQ(zeta, 128) == q - 1);

}  // namespace

void NTT(Poly& f) {
  size_t i = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < n; start += 2 * len) {
      const uint32_t z = zetas[i++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = mulQ(z, f.c[j + len]);
        f.c[j + len] = reduceOnce(f.c[j] + q - t);
        f.c[j] = reduceOnce(f.c[j] + t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  size_t i = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < n; start += 2 * len) {
      const uint32_t z = zetas[i--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f.c[j];
        f.c[j] = reduceOnce(t + f.c[j + len]);
        f.c[j + len] = mulQ(z, f.c[j + len] + q - t);
      }
    }
  }
  for (auto& c : f.c) c = mulQ(c, inv128);
}

void MultiplyAdd(Poly& acc, const Poly& f, const Poly& g) {
  for (size_t i = 0; i < n / 2; ++i) {
    const uint32_t a0 = f.c[2 * i], a1 = f.c[2 * i + 1], b0 = g.c[2 * i], b1 = g.c[2 * i + 1];
    // Each sum stays below 3q^2, well inside 32 bits.
    uint32_t c0 = a0 * b0 + uint32_t{mulQ(a1, b1)} * gammas[i] + acc.c[2 * i];
    uint32_t c1 = a0 * b1 + a1 * b0 + acc.c[2 * i + 1];
    acc.c[2 * i] = reduce(c0);
    acc.c[2 * i + 1] = reduce(c1);
  }
}

void Add(Poly& f, const Poly& g) {
  for (size_t i = 0; i < n; ++i) f.c[i] = reduceOnce(f.c[i] + g.c[i]);
}

void Sub(Poly& f, const Poly& g) {
  for (size_t i = 0; i < n; ++i) f.c[i] = reduceOnce(f.c[i] + q - g.c[i]);
}

void ByteEncode(const Poly& f, int d, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    acc |= uint32_t{f.c[i]} << bits;
    for (bits += d; bits >= 8; bits -= 8, acc >>= 8) out[o++] = static_cast<uint8_t>(acc);
  }
}

void ByteDecode(std::span<const uint8_t> in, int d, Poly& f) {
  const uint32_t mask = (uint32_t{1} << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    for (; bits < d; bits += 8) acc |= uint32_t{in[o++]} << bits;
    uint32_t v = acc & mask;
    acc >>= d;
    bits -= d;
    f.c[i] = d == 12 ? reduceOnce(v) : static_cast<uint16_t>(v);
  }
}

void Compress(Poly& f, int d) {
  // round(2^d·x / q) as floor((2^d·x + (q-1)/2) / q): q is odd, so no value
  // sits between the two.
  const uint32_t mask = (uint32_t{1} << d) - 1;
  for (auto& c : f.c) c = static_cast<uint16_t>(divQ((uint32_t{c} << d) + (q - 1) / 2).quot & mask);
}

void Decompress(Poly& f, int d) {
  for (auto& c : f.c) c = static_cast<uint16_t>((uint32_t{c} * q + (uint32_t{1} << (d - 1))) >> d);
}

void SampleCBD2(std::span<const uint8_t, 128> in, Poly& f) {
  for (size_t i = 0; i < 128; ++i) {
    const uint32_t b = in[i];
    // Each nibble is one coefficient: its two low bits minus its two high bits.
    for (int h = 0; h < 2; ++h) {
      const uint32_t nib = b >> (4 * h);
      const uint32_t x = (nib & 1) + ((nib >> 1) & 1);
      const uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      f.c[2 * i + h] = reduceOnce(x + q - y);
    }
  }
}

void SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& f) {
  // Three SHAKE128 blocks give 336 candidates of which 256 are needed; about
  // one matrix entry in a hundred needs more, and then the stream is drawn
  // again, longer: its prefix is the same, so the result is what an
  // incremental squeeze would give.
  constexpr size_t block = 168;
  size_t len = 3 * block;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.resize(len);
    XOF(rho, j, i, buf);
    size_t got = 0;
    for (size_t p = 0; p + 3 <= len && got < n; p += 3) {
      const uint32_t d1 = buf[p] | (uint32_t{buf[p + 1]} & 0x0f) << 8;
      const uint32_t d2 = buf[p + 1] >> 4 | uint32_t{buf[p + 2]} << 4;
      if (d1 < q) f.c[got++] = static_cast<uint16_t>(d1);
      if (d2 < q && got < n) f.c[got++] = static_cast<uint16_t>(d2);
    }
    if (got == n) return;
    len += 2 * block;
  }
}

bool AllBelowQ(std::span<const uint8_t, k * polyBytes> in) {
  uint32_t bad = 0;
  for (size_t p = 0; p < in.size(); p += 3) {
    const uint32_t d1 = in[p] | (uint32_t{in[p + 1]} & 0x0f) << 8;
    const uint32_t d2 = in[p + 1] >> 4 | uint32_t{in[p + 2]} << 4;
    bad |= ((q - 1 - d1) | (q - 1 - d2)) >> 31;
  }
  return bad == 0;
}

}  // namespace vrx::mlkem
