/*
 * Names record ciphers, detects AES support in the processor, and turns that one flag into a
 * client's offer order or a node's pick.
 */
#include "engine/internal/record/record.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vrx::record {

std::string Cipher::String() const {
  switch (value) {
    case 1:
      return "AES-256-GCM";
    case 2:
      return "ChaCha20-Poly1305";
    default:
      return "unknown";
  }
}

bool HasAESHardware() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

std::vector<Cipher> Preferred(bool hasAES) {
  if (hasAES) return {AES256GCM, ChaCha20Poly1305};
  return {ChaCha20Poly1305, AES256GCM};
}

Cipher Choose(std::span<const Cipher> offered, bool hasAES) noexcept {
  // Only the first entry counts, so {Cipher{9}, AES256GCM} gives ChaCha20-Poly1305 even with
  // hardware here. The empty check must come first, because front() on an empty span is undefined.
  if (hasAES && !offered.empty() && offered.front() == AES256GCM) return AES256GCM;
  return ChaCha20Poly1305;
}

}  // namespace vrx::record
