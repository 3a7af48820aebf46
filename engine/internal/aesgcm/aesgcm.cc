#include "engine/internal/aesgcm/aesgcm.h"

#include <atomic>

#include "engine/internal/aesgcm/wide.h"

namespace vrx::aesgcm {

namespace {
std::atomic<bool> enabled{true};
}  // namespace

// Fastest first; without a match the caller keeps the library's AES-GCM,
// which runs the narrow AES and carry-less multiply instructions itself.
std::unique_ptr<Engine> New(std::span<const uint8_t> key) {
  if (!enabled.load(std::memory_order_relaxed)) return nullptr;
  return NewWide(key);
}

void SetEnabled(bool on) noexcept { enabled.store(on, std::memory_order_relaxed); }

}  // namespace vrx::aesgcm
