#include "engine/internal/aesgcm/wide.h"

#include <immintrin.h>

#include <cstring>

// Every function that touches a vector register carries the instruction sets
// it needs; the rest of the program is built for the baseline processor and
// only calls in here after WideAvailable().
#define GCM_TARGET __attribute__((target("aes,pclmul,avx2,vaes,vpclmulqdq")))
#include "engine/internal/aesgcm/lanes.h"

namespace vrx::aesgcm {
namespace {

// 256-bit registers, two blocks each. Twenty blocks a loop keep more rounds
// in flight than sixteen and hide more of the multiplier's use of the AES
// pipes (7.5 against 7.2 GB/s at 16 KiB); twenty-four are no faster and
// thirty-two spill registers.
struct Ymm {
  using R = __m256i;
  static constexpr int Lanes = 2;
  static constexpr int Bulk = 10;

  static GCM_INLINE R zero() { return _mm256_setzero_si256(); }
  static GCM_INLINE R load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const R*>(p)); }
  static GCM_INLINE void store(uint8_t* p, R v) { _mm256_storeu_si256(reinterpret_cast<R*>(p), v); }
  static GCM_INLINE R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
  static GCM_INLINE R add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static GCM_INLINE R aesenc(R a, R k) { return _mm256_aesenc_epi128(a, k); }
  static GCM_INLINE R aesenclast(R a, R k) { return _mm256_aesenclast_epi128(a, k); }
  template <int Imm>
  static GCM_INLINE R clmul(R a, R b) { return _mm256_clmulepi64_epi128(a, b, Imm); }
  static GCM_INLINE R shuffleBytes(R a, R m) { return _mm256_shuffle_epi8(a, m); }
  static GCM_INLINE R swapHalves(R a) { return _mm256_shuffle_epi32(a, 0x4E); }
  static GCM_INLINE R broadcast(__m128i a) { return _mm256_broadcastsi128_si256(a); }
  static GCM_INLINE R lowOnly(__m128i a) { return _mm256_zextsi128_si256(a); }
  static GCM_INLINE __m128i low(R a) { return _mm256_castsi256_si128(a); }
  // The first n < 16 bytes at p, zeros past them; nothing beyond is read or
  // written. Without AVX-512's byte masks, through a block on the stack.
  static GCM_INLINE __m128i loadTail(const uint8_t* p, size_t n) {
    alignas(16) uint8_t b[16] = {};
    std::memcpy(b, p, n);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  }
  static GCM_INLINE void storeTail(uint8_t* p, __m128i v, size_t n) {
    alignas(16) uint8_t b[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
    std::memcpy(p, b, n);
  }
  static GCM_INLINE R fromLanes(const __m128i* l) { return _mm256_set_m128i(l[1], l[0]); }
  // The lanes added together.
  static GCM_INLINE __m128i fold(R a) { return _mm_xor_si128(low(a), _mm256_extracti128_si256(a, 1)); }
};

// One block at a time needs the round keys once each, in 128-bit registers.
class ymmBlock final : public Block {
 public:
  GCM_TARGET explicit ymmBlock(const uint8_t* key) { expand256(key, rk_); }
  ~ymmBlock() override { OPENSSL_cleanse(rk_, sizeof rk_); }

  GCM_TARGET void Encrypt(const uint8_t in[16], uint8_t out[16]) const noexcept override {
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk_[0]);
    #pragma GCC unroll 16
    for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, rk_[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(b, rk_[14]));
  }

 private:
  __m128i rk_[15];
};

}  // namespace

std::unique_ptr<Block> NewWideBlock(std::span<const uint8_t> key) {
  if (!WideAvailable() || key.size() != 32) return nullptr;
  return std::make_unique<ymmBlock>(key.data());
}

std::unique_ptr<Engine> NewWide(std::span<const uint8_t> key) {
  if (!WideAvailable()) return nullptr;
  return newLanes<Ymm>(key);
}

}  // namespace vrx::aesgcm
