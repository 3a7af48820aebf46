#include "engine/internal/aesgcm/aesgcm.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/internal/aesgcm/wide.h"

namespace vrx::aesgcm {

namespace {

std::atomic<bool> enabled{true};

// VRX_AESGCM=library keeps the library's cipher without a rebuild, for a
// processor whose engine misbehaves or to compare the two in place. Any
// other value, or none, leaves the choice to the processor.
bool environmentAllows() {
  static const bool allows = [] {
    const char* v = std::getenv(EnvSwitch);
    return v == nullptr || std::strcmp(v, "library") != 0;
  }();
  return allows;
}

}  // namespace

bool Engine::Finish(const uint8_t tag[TagLen]) noexcept {
  uint8_t got[TagLen];
  bool ok = Tag(got);
  ok = (CRYPTO_memcmp(got, tag, TagLen) == 0) & ok;
  OPENSSL_cleanse(got, sizeof got);
  return ok;
}

// Fastest first: 512-bit registers where the processor and the OS have
// them, else 256-bit ones; without either the caller keeps the library's
// AES-GCM, which runs the narrow AES and carry-less multiply instructions
// itself.
std::unique_ptr<Engine> New(std::span<const uint8_t> key) {
  if (!enabled.load(std::memory_order_relaxed) || !environmentAllows()) return nullptr;
  if (Wide512Available()) return NewWide512(key);
  return NewWide(key);
}

std::unique_ptr<Block> NewBlock(std::span<const uint8_t> key) {
  if (!enabled.load(std::memory_order_relaxed) || !environmentAllows()) return nullptr;
  return NewWideBlock(key);
}

void SetEnabled(bool on) noexcept { enabled.store(on, std::memory_order_relaxed); }

}  // namespace vrx::aesgcm
