// Polynomials of R_q = Z_q[X]/(X^256 + 1) and the operations of FIPS 203
// section 4 on them. Coefficients are always kept reduced, in [0, q), and
// every function here runs in time independent of the coefficients' values
// (SampleNTT aside, whose input is public).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vrx::mlkem {

inline constexpr uint32_t q = 3329;
inline constexpr size_t n = 256;
inline constexpr size_t k = 3;
// ByteEncode12 of one polynomial.
inline constexpr size_t polyBytes = 384;

struct Poly {
  std::array<uint16_t, n> c{};
};

// In place; the output of NTT is in the NTT domain, that of InverseNTT back
// in R_q.
void NTT(Poly& f);
void InverseNTT(Poly& f);
// acc += f ∘ g (MultiplyNTTs), both in the NTT domain.
void MultiplyAdd(Poly& acc, const Poly& f, const Poly& g);
void Add(Poly& f, const Poly& g);
void Sub(Poly& f, const Poly& g);

// ByteEncode_d and ByteDecode_d, d in 1..12; 32·d bytes. Decoding with d =
// 12 reduces modulo q.
void ByteEncode(const Poly& f, int d, std::span<uint8_t> out);
void ByteDecode(std::span<const uint8_t> in, int d, Poly& f);
// Compress_d and Decompress_d of every coefficient, d < 12.
void Compress(Poly& f, int d);
void Decompress(Poly& f, int d);

// SamplePolyCBD_2 from 128 bytes.
void SampleCBD2(std::span<const uint8_t, 128> in, Poly& f);
// SampleNTT(rho || j || i).
void SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& f);

// True when every one of the k·256 twelve-bit values packed in in is below q:
// the modulus check of an encapsulation key.
bool AllBelowQ(std::span<const uint8_t, k * polyBytes> in);

}  // namespace vrx::mlkem
