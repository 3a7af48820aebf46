// GCC 12's AVX-512 intrinsics leave their unused pass-through operand
// undefined on purpose, and its optimiser then reports it as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "engine/internal/aesgcm/wide.h"

// Built for AVX-512 with VAES and VPCLMULQDQ on 512-bit registers; called
// only after Wide512Available().
#define GCM_TARGET __attribute__((target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#include "engine/internal/aesgcm/lanes.h"

namespace vrx::aesgcm {
namespace {

// 512-bit registers, four blocks each; the thirty-two registers hold the
// round keys, a batch of counter blocks and the hash's sums at once. Eight
// registers a loop (32 blocks): six seal 16 KiB about 10% slower, twelve no
// faster (medians of 5 alternating runs).
struct Zmm {
  using R = __m512i;
  static constexpr int Lanes = 4;
  static constexpr int Bulk = 8;

  static GCM_INLINE R zero() { return _mm512_setzero_si512(); }
  static GCM_INLINE R load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static GCM_INLINE void store(uint8_t* p, R v) { _mm512_storeu_si512(p, v); }
  static GCM_INLINE R xor_(R a, R b) { return _mm512_xor_si512(a, b); }
  static GCM_INLINE R add32(R a, R b) { return _mm512_add_epi32(a, b); }
  static GCM_INLINE R aesenc(R a, R k) { return _mm512_aesenc_epi128(a, k); }
  static GCM_INLINE R aesenclast(R a, R k) { return _mm512_aesenclast_epi128(a, k); }
  template <int Imm>
  static GCM_INLINE R clmul(R a, R b) { return _mm512_clmulepi64_epi128(a, b, Imm); }
  static GCM_INLINE R shuffleBytes(R a, R m) { return _mm512_shuffle_epi8(a, m); }
  static GCM_INLINE R swapHalves(R a) { return _mm512_shuffle_epi32(a, _MM_PERM_BADC); }
  static GCM_INLINE R broadcast(__m128i a) { return _mm512_broadcast_i32x4(a); }
  static GCM_INLINE R lowOnly(__m128i a) { return _mm512_zextsi128_si512(a); }
  static GCM_INLINE __m128i low(R a) { return _mm512_castsi512_si128(a); }
  // The first n < 16 bytes at p, zeros past them; nothing beyond is read or
  // written.
  static GCM_INLINE __m128i loadTail(const uint8_t* p, size_t n) {
    return _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << n) - 1), p);
  }
  static GCM_INLINE void storeTail(uint8_t* p, __m128i v, size_t n) {
    _mm_mask_storeu_epi8(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  static GCM_INLINE R fromLanes(const __m128i* l) {
    R v = _mm512_castsi128_si512(l[0]);
    v = _mm512_inserti32x4(v, l[1], 1);
    v = _mm512_inserti32x4(v, l[2], 2);
    return _mm512_inserti32x4(v, l[3], 3);
  }
  // The lanes added together.
  static GCM_INLINE __m128i fold(R a) {
    __m256i h = _mm256_xor_si256(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  }
};

}  // namespace

std::unique_ptr<Engine> NewWide512(std::span<const uint8_t> key) {
  if (!Wide512Available()) return nullptr;
  return newLanes<Zmm>(key);
}

}  // namespace vrx::aesgcm
