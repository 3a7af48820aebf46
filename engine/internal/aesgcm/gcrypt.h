// An AES-GCM engine on libgcrypt, whose GCM runs the AES rounds and the
// authenticator over 256-bit registers where the processor has VAES and
// VPCLMULQDQ, ahead of the library's own AES-GCM on such processors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/internal/aesgcm/aesgcm.h"

namespace vrx::aesgcm {

// An engine for a 16- or 32-byte key on any processor, or null when the key
// has another length or libgcrypt cannot be started (a runtime older than
// the headers built against, or a system in FIPS mode, where libgcrypt
// refuses GCM encryption under a nonce of ours).
std::unique_ptr<Engine> NewGcrypt(std::span<const uint8_t> key);

// True when this processor has what libgcrypt's wide GCM path needs: AVX2
// with VAES and VPCLMULQDQ. Without them its GCM is slower than the
// library's, so New does not pick it.
bool GcryptWide() noexcept;

}  // namespace vrx::aesgcm
