// Which engines the processor and the operating system run, read from CPUID
// and XGETBV directly: not every compiler that builds this package names
// VAES and VPCLMULQDQ for __builtin_cpu_supports.
#include <cpuid.h>

#include "engine/internal/aesgcm/wide.h"

namespace vrx::aesgcm {
namespace {

struct cpuEngines {
  bool wide = false;
  bool wide512 = false;
};

cpuEngines readCPU() {
  cpuEngines e;
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return e;
  constexpr unsigned pclmul = 1u << 1, aes = 1u << 25, osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (pclmul | aes | osxsave | avx)) != (pclmul | aes | osxsave | avx)) return e;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return e;
  constexpr unsigned avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;  // in EBX
  constexpr unsigned vaes = 1u << 9, vpclmul = 1u << 10;                                           // in ECX
  constexpr unsigned avx512 = avx512f | avx512bw | avx512vl;
  const bool wideOps = (b & avx2) != 0 && (c & (vaes | vpclmul)) == (vaes | vpclmul);
  // XCR0: the OS saves XMM and YMM state (bits 1, 2), and for 512-bit
  // registers also the opmask and all of ZMM0-31 (bits 5-7).
  e.wide = wideOps && (lo & 0x06) == 0x06;
  e.wide512 = e.wide && (b & avx512) == avx512 && (lo & 0xE6) == 0xE6;
  return e;
}

const cpuEngines& engines() {
  static const cpuEngines e = readCPU();
  return e;
}

}  // namespace

bool WideAvailable() { return engines().wide; }
bool Wide512Available() { return engines().wide512; }

}  // namespace vrx::aesgcm
