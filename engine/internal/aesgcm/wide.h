// AES-GCM on 256-bit vector registers: VAES runs the rounds of two counter
// blocks an instruction and VPCLMULQDQ two GHASH products, twenty blocks a
// loop hashed against precomputed powers of H with one reduction.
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

}  // namespace vrx::aesgcm
