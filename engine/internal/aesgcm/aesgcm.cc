#include "engine/internal/aesgcm/aesgcm.h"

#include "engine/internal/aesgcm/gcrypt.h"

namespace vrx::aesgcm {

// Fastest first. An engine of our own for the wide registers goes ahead of
// libgcrypt's here, under its own check of the processor.
std::unique_ptr<Engine> New(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  if (GcryptWide()) return NewGcrypt(key);
  return nullptr;
}

}  // namespace vrx::aesgcm
