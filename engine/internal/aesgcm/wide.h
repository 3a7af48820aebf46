// AES-GCM on wide vector registers: VAES runs the rounds of two (256-bit) or
// four (512-bit) counter blocks an instruction and VPCLMULQDQ as many GHASH
// products, a batch of blocks a loop hashed against precomputed powers of H
// with one reduction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/internal/aesgcm/aesgcm.h"

namespace vrx::aesgcm {

// Whether the processor has AES, PCLMULQDQ, AVX2, VAES and VPCLMULQDQ and the
// operating system saves the 256-bit registers.
bool WideAvailable();

// The wide engine for a 16- or 32-byte key; null when the key has another
// length or WideAvailable() is false.
std::unique_ptr<Engine> NewWide(std::span<const uint8_t> key);

// AES-256 of single blocks for a 32-byte key on the AES instructions the
// wide engine is built with; null when the key has another length or
// WideAvailable() is false.
std::unique_ptr<Block> NewWideBlock(std::span<const uint8_t> key);

// Whether the processor has AVX-512 F, BW and VL with VAES and VPCLMULQDQ
// and the operating system saves the 512-bit registers.
bool Wide512Available();

// The 512-bit engine for a 16- or 32-byte key; null when the key has another
// length or Wide512Available() is false.
std::unique_ptr<Engine> NewWide512(std::span<const uint8_t> key);

}  // namespace vrx::aesgcm
