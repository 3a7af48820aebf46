// The hash functions FIPS 203 builds ML-KEM from, over OpenSSL's Keccak.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace vrx::mlkem {

using Parts = std::initializer_list<std::span<const uint8_t>>;

// H: SHA3-256 of the concatenated parts.
void HashH(Parts in, std::span<uint8_t, 32> out);
// G: SHA3-512, split by the caller into its two 32-byte halves.
void HashG(Parts in, std::span<uint8_t, 64> out);
// J: SHAKE256 to 32 bytes.
void HashJ(Parts in, std::span<uint8_t, 32> out);
// PRF_eta(s, b): SHAKE256 of s || b to 64·eta bytes.
void PRF(std::span<const uint8_t, 32> s, uint8_t b, std::span<uint8_t> out);
// The first out.size() bytes of SHAKE128(rho || j || i).
void XOF(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, std::span<uint8_t> out);

}  // namespace vrx::mlkem
