#include "engine/internal/aesgcm/aesgcm.h"

#include "engine/internal/aesgcm/wide.h"

namespace vrx::aesgcm {

// Fastest first; without a match the caller keeps the library's AES-GCM,
// which runs the narrow AES and carry-less multiply instructions itself.
std::unique_ptr<Engine> New(std::span<const uint8_t> key) { return NewWide(key); }

}  // namespace vrx::aesgcm
