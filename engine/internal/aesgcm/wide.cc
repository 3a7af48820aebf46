#include "engine/internal/aesgcm/wide.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include <openssl/crypto.h>

// Every function that touches a vector register carries the instruction sets
// it needs; the rest of the program is built for the baseline processor and
// only calls in here after WideAvailable().
#define WIDE_TARGET __attribute__((target("aes,pclmul,avx2,vaes,vpclmulqdq")))
#define WIDE_INLINE WIDE_TARGET __attribute__((always_inline)) inline

namespace vrx::aesgcm {
namespace {

// GHASH works on blocks with their bytes reversed, so that the field's
// x^0 coefficient sits in bit 127 and a carry-less multiply of two blocks
// gives their product shifted right by one bit. H is kept multiplied by x^-1,
// which undoes that shift for free.
WIDE_INLINE __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

WIDE_INLINE __m128i reverse(__m128i b) { return _mm_shuffle_epi8(b, reverseMask()); }

// The two 128-bit lanes of v added together.
WIDE_INLINE __m128i fold(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// x^-1 = x^127 + x^6 + x + 1 in the reversed bit order; its high half also
// folds the upper 128 bits of a product back into the field.
WIDE_INLINE __m128i polyConst() {
  return _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1);
}

// The 256-bit product hi:mid:lo (mid spanning bits 64..191) reduced modulo
// x^128 + x^7 + x^2 + x + 1, in two folds of 64 bits each.
WIDE_INLINE __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = polyConst();
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  return _mm_xor_si128(hi, lo);
}

// a·b for a reversed block a and b = B·x^-1.
WIDE_INLINE __m128i gfmul(__m128i a, __m128i b) {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return reduce(lo, mid, hi);
}

// h·x^-1 for a reversed h: a one-bit left shift, folding the bit shifted out
// back in as x^-1 without a branch.
WIDE_INLINE __m128i timesInverseX(__m128i h) {
  __m128i carry = _mm_srli_epi64(h, 63);
  __m128i shifted = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(carry, 8));
  __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xFF);
  return _mm_xor_si128(shifted, _mm_and_si128(top, polyConst()));
}

template <int Rcon, int Lane>
WIDE_INLINE __m128i expandStep(__m128i prev, __m128i from) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, Rcon), Lane);
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  return _mm_xor_si128(prev, t);
}

WIDE_TARGET void expand128(const uint8_t* key, __m128i rk[11]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = expandStep<0x01, 0xFF>(rk[0], rk[0]);
  rk[2] = expandStep<0x02, 0xFF>(rk[1], rk[1]);
  rk[3] = expandStep<0x04, 0xFF>(rk[2], rk[2]);
  rk[4] = expandStep<0x08, 0xFF>(rk[3], rk[3]);
  rk[5] = expandStep<0x10, 0xFF>(rk[4], rk[4]);
  rk[6] = expandStep<0x20, 0xFF>(rk[5], rk[5]);
  rk[7] = expandStep<0x40, 0xFF>(rk[6], rk[6]);
  rk[8] = expandStep<0x80, 0xFF>(rk[7], rk[7]);
  rk[9] = expandStep<0x1B, 0xFF>(rk[8], rk[8]);
  rk[10] = expandStep<0x36, 0xFF>(rk[9], rk[9]);
}

// A 256-bit key's odd round keys take the previous key's last word through
// the S-box without rotation or round constant.
WIDE_TARGET void expand256(const uint8_t* key, __m128i rk[15]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[2] = expandStep<0x01, 0xFF>(rk[0], rk[1]);
  rk[3] = expandStep<0x00, 0xAA>(rk[1], rk[2]);
  rk[4] = expandStep<0x02, 0xFF>(rk[2], rk[3]);
  rk[5] = expandStep<0x00, 0xAA>(rk[3], rk[4]);
  rk[6] = expandStep<0x04, 0xFF>(rk[4], rk[5]);
  rk[7] = expandStep<0x00, 0xAA>(rk[5], rk[6]);
  rk[8] = expandStep<0x08, 0xFF>(rk[6], rk[7]);
  rk[9] = expandStep<0x00, 0xAA>(rk[7], rk[8]);
  rk[10] = expandStep<0x10, 0xFF>(rk[8], rk[9]);
  rk[11] = expandStep<0x00, 0xAA>(rk[9], rk[10]);
  rk[12] = expandStep<0x20, 0xFF>(rk[10], rk[11]);
  rk[13] = expandStep<0x00, 0xAA>(rk[11], rk[12]);
  rk[14] = expandStep<0x40, 0xFF>(rk[12], rk[13]);
}

template <int Rounds>
WIDE_INLINE __m128i encryptBlock(const __m256i* rk, __m128i b) {
  b = _mm_xor_si128(b, _mm256_castsi256_si128(rk[0]));
  #pragma GCC unroll 16
  for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, _mm256_castsi256_si128(rk[r]));
  return _mm_aesenclast_si128(b, _mm256_castsi256_si128(rk[Rounds]));
}

// The bulk loop's blocks, in pairs: twenty blocks keep more rounds in
// flight than sixteen and hide more of the multiplier's use of the AES
// pipes (7.5 against 7.2 GB/s at 16 KiB); twenty-four are no faster and
// thirty-two spill registers.
constexpr int BulkPairs = 10;
constexpr size_t BulkBytes = 32 * BulkPairs;

// The key's material, kept apart from the per-record state so that the
// destructor wipes it in one piece.
struct Keys {
  __m256i rk[15];  // round keys, each in both lanes
  // H^(2i+2) in the low lane and H^(2i+1) in the high lane, each times x^-1
  // and reversed: 2P blocks hash against hp[P-1] .. hp[0], pair by pair.
  __m256i hp[BulkPairs];
  // The two halves of each power above added together, in the low half of
  // each lane, for Karatsuba's middle product.
  __m256i hk[BulkPairs];
  __m128i h;  // H·x^-1, reversed
};

template <int Rounds>
class Wide final : public Engine {
 public:
  WIDE_TARGET explicit Wide(const uint8_t* key) {
    __m128i rk[15];
    if constexpr (Rounds == 10) {
      expand128(key, rk);
    } else {
      expand256(key, rk);
    }
    for (int r = 0; r <= Rounds; ++r) k_.rk[r] = _mm256_broadcastsi128_si256(rk[r]);
    k_.h = timesInverseX(reverse(encryptBlock<Rounds>(k_.rk, _mm_setzero_si128())));
    __m128i pow[2 * BulkPairs + 1];  // pow[i] = H^i·x^-1
    pow[1] = k_.h;
    for (int i = 2; i <= 2 * BulkPairs; ++i) pow[i] = gfmul(pow[i - 1], k_.h);
    for (int i = 0; i < BulkPairs; ++i) {
      k_.hp[i] = _mm256_set_m128i(pow[2 * i + 1], pow[2 * i + 2]);
      k_.hk[i] = _mm256_xor_si256(k_.hp[i], _mm256_shuffle_epi32(k_.hp[i], 0x4E));
    }
    OPENSSL_cleanse(pow, sizeof pow);
    OPENSSL_cleanse(rk, sizeof rk);
  }

  ~Wide() override {
    OPENSSL_cleanse(&k_, sizeof k_);
    OPENSSL_cleanse(&x_, sizeof x_);
    OPENSSL_cleanse(mask_, sizeof mask_);
    OPENSSL_cleanse(keystream_, sizeof keystream_);
  }

  WIDE_TARGET void Start(const uint8_t nonce[NonceLen], std::span<const uint8_t> ad) noexcept override {
    uint8_t j0[16];
    std::memcpy(j0, nonce, NonceLen);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mask_), encryptBlock<Rounds>(k_.rk, block));
    // Counters run reversed too, so that the 32-bit counter is the low lane
    // and wraps there by itself as GCM's increment does.
    ctr_ = _mm_add_epi32(reverse(block), _mm_set_epi32(0, 0, 0, 1));
    x_ = _mm_setzero_si128();
    dataLen_ = 0;
    pos_ = 0;
    spoiled_ = false;
    // The additional data comes whole and first: the hash takes it before
    // any ciphertext, padded to a block of its own.
    const uint8_t* p = ad.data();
    size_t n = ad.size();
    aadLen_ = n;
    for (; n >= 16; p += 16, n -= 16) absorb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (n > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, p, n);
      absorb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)));
    }
  }

  bool Encrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override { return admit(n) && crypt<false>(in, out, n); }
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override { return admit(n) && crypt<true>(in, out, n); }

  WIDE_TARGET bool Tag(uint8_t out[TagLen]) noexcept override {
    if (spoiled_) {
      std::memset(out, 0, TagLen);
      return false;
    }
    if (pos_ > 0) {
      std::memset(partial_ + pos_, 0, 16 - pos_);
      absorb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(partial_)));
      pos_ = 0;
    }
    __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadLen_ * 8), static_cast<long long>(dataLen_ * 8));
    x_ = gfmul(_mm_xor_si128(x_, lengths), k_.h);
    __m128i tag = _mm_xor_si128(reverse(x_), _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), tag);
    return true;
  }

 private:
  // Whether n more bytes keep the record within MaxRecordLen; a record that
  // would not is spoiled, so that neither its keystream repeats nor a tag
  // comes out for it.
  bool admit(size_t n) noexcept {
    if (!spoiled_ && n <= MaxRecordLen - dataLen_) return true;
    spoiled_ = true;
    return false;
  }

  // One block of additional data or ciphertext into the hash, in wire order.
  WIDE_INLINE void absorb(__m128i block) { x_ = gfmul(_mm_xor_si128(x_, reverse(block)), k_.h); }

  // Sums the pair of ciphertext blocks at c, hashed against hp[k], into the
  // unreduced products; the first pair of a run takes the hash so far.
  WIDE_INLINE void hashPair(const uint8_t* c, int k, bool first, __m256i& lo, __m256i& mid, __m256i& hi) {
    const __m256i rev = _mm256_broadcastsi128_si256(reverseMask());
    __m256i g = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), rev);
    if (first) g = _mm256_xor_si256(g, _mm256_zextsi128_si256(x_));
    const __m256i h = k_.hp[k];
    lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(g, h, 0x00));
    hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(g, h, 0x11));
    __m256i gk = _mm256_xor_si256(g, _mm256_shuffle_epi32(g, 0x4E));
    mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(gk, k_.hk[k], 0x00));
  }

  // Karatsuba: (g0+g1)(h0+h1) - g0h0 - g1h1 is the middle product; the
  // subtraction waits until all pairs are summed, and so does the reduction.
  WIDE_INLINE void finishHash(__m256i lo, __m256i mid, __m256i hi) {
    __m128i l = fold(lo), h = fold(hi);
    x_ = reduce(l, _mm_xor_si128(fold(mid), _mm_xor_si128(l, h)), h);
  }

  // w pairs of ciphertext blocks, against H^2w .. H^1.
  WIDE_INLINE void hashPairs(const uint8_t* c, int w) {
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    #pragma GCC unroll 16
    for (int q = 0; q < w; ++q) hashPair(c + 32 * q, w - 1 - q, q == 0, lo, mid, hi);
    finishHash(lo, mid, hi);
  }

  // The counter blocks of the next 2P blocks, whitened; ctr_ stays.
  template <int P>
  WIDE_INLINE void counters(__m256i b[P]) {
    if ((_mm_cvtsi128_si32(ctr_) & 0xFF) <= 256 - 2 * P) {
      // No carry out of the counter's last byte within these blocks: count
      // in wire order, adding to that byte alone (the top of the last lane).
      const __m256i two = _mm256_set_epi32(2 << 24, 0, 0, 0, 2 << 24, 0, 0, 0);
      __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(reverse(ctr_)),
                                     _mm256_set_epi32(1 << 24, 0, 0, 0, 0, 0, 0, 0));
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) {
        b[q] = _mm256_xor_si256(ctr, k_.rk[0]);
        ctr = _mm256_add_epi32(ctr, two);
      }
    } else {
      const __m256i rev = _mm256_broadcastsi128_si256(reverseMask());
      const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
      __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr_), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) {
        b[q] = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, rev), k_.rk[0]);
        ctr = _mm256_add_epi32(ctr, two);
      }
    }
  }

  // The rest of the rounds, two blocks to an instruction. With Hash, 2P
  // blocks of ciphertext at c are hashed between them, a pair a round, so
  // that the multiplier works while the AES units do. The loops are unrolled
  // so that the blocks stay in registers.
  template <int P, bool Hash>
  WIDE_INLINE void rounds(__m256i b[P], const uint8_t* c, __m256i& lo, __m256i& mid, __m256i& hi) {
    #pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) {
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) b[q] = _mm256_aesenc_epi128(b[q], k_.rk[r]);
      if (Hash && r <= P) hashPair(c + 32 * (r - 1), P - r, r == 1, lo, mid, hi);
    }
    // Pairs beyond the rounds (AES-128 has nine between its first and last).
    #pragma GCC unroll 16
    for (int q = Rounds - 1; Hash && q < P; ++q) hashPair(c + 32 * q, P - 1 - q, false, lo, mid, hi);
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) b[q] = _mm256_aesenclast_epi128(b[q], k_.rk[Rounds]);
  }

  // 2P whole blocks; with Hash, also 2P blocks of ciphertext at c, which is
  // read before out is written and may be in.
  template <int P, bool Hash>
  WIDE_INLINE void cryptPairs(const uint8_t* in, uint8_t* out, const uint8_t* c) {
    __m256i b[P];
    counters<P>(b);
    ctr_ = _mm_add_epi32(ctr_, _mm_set_epi32(0, 0, 0, 2 * P));
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    rounds<P, Hash>(b, c, lo, mid, hi);
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * q));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * q), _mm256_xor_si256(d, b[q]));
    }
    if (Hash) finishHash(lo, mid, hi);
  }

  // The last n bytes of a part, 32(P-1) < n <= 32P: the keystream of all
  // their blocks in one batch, so that its rounds overlap. A partial block
  // at the end keeps its keystream for the next part.
  template <int P, bool Opening>
  WIDE_INLINE void last(const uint8_t* in, uint8_t* out, size_t n) {
    __m256i b[P];
    counters<P>(b);
    ctr_ = _mm_add_epi32(ctr_, _mm_set_epi32(0, 0, 0, static_cast<int>((n + 15) / 16)));
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;  // nothing hashed here
    rounds<P, false>(b, nullptr, lo, mid, hi);
    alignas(32) uint8_t ks[32 * P];
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32 * q), b[q]);
    int w = static_cast<int>(n / 32);
    if (Opening && w > 0) hashPairs(in, w);
    for (int q = 0; q < w; ++q) {
      __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * q));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * q), _mm256_xor_si256(d, b[q]));
    }
    if (!Opening && w > 0) hashPairs(out, w);
    size_t done = 32 * static_cast<size_t>(w);
    if (n - done >= 16) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
      __m128i o = _mm_xor_si128(d, _mm_load_si128(reinterpret_cast<const __m128i*>(ks + done)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), o);
      absorb(Opening ? d : o);
      done += 16;
    }
    if (n > done) {
      std::memcpy(keystream_, ks + done, 16);
      partialBytes<Opening>(in + done, out + done, n - done);
    }
  }

  // n bytes of the unfinished block, from pos_ on, which they do not
  // complete or just complete: xored with its keystream, their ciphertext
  // kept for the hash.
  template <bool Opening>
  WIDE_INLINE void partialBytes(const uint8_t* in, uint8_t* out, size_t n) {
    const uint8_t* ks = keystream_ + pos_;
    uint8_t* ct = partial_ + pos_;
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = in[i];
      uint8_t o = static_cast<uint8_t>(c ^ ks[i]);
      out[i] = o;
      ct[i] = Opening ? c : o;
    }
    pos_ += n;
  }

  // The hash takes ciphertext: the output when sealing, the input when
  // opening. A block left unfinished by one call keeps its keystream and its
  // ciphertext so far for the next.
  template <bool Opening>
  WIDE_TARGET bool crypt(const uint8_t* in, uint8_t* out, size_t n) noexcept {
    dataLen_ += n;
    if (pos_ > 0) {
      size_t take = n < 16 - pos_ ? n : 16 - pos_;
      partialBytes<Opening>(in, out, take);
      in += take, out += take, n -= take;
      if (pos_ < 16) return true;
      absorb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(partial_)));
      pos_ = 0;
    }
    constexpr int P = BulkPairs;
    constexpr size_t S = BulkBytes;
    if (Opening) {
      for (; n >= S; in += S, out += S, n -= S) cryptPairs<P, true>(in, out, in);
    } else if (n >= S) {
      // Sealing hashes each batch of blocks while the next goes through the
      // rounds.
      cryptPairs<P, false>(in, out, nullptr);
      for (in += S, out += S, n -= S; n >= S; in += S, out += S, n -= S) {
        cryptPairs<P, true>(in, out, out - S);
      }
      hashPairs(out - S, P);
    }
    static_assert(BulkPairs == 10, "one case a pair below");
    switch ((n + 31) / 32) {
      case 0: break;
      case 1: last<1, Opening>(in, out, n); break;
      case 2: last<2, Opening>(in, out, n); break;
      case 3: last<3, Opening>(in, out, n); break;
      case 4: last<4, Opening>(in, out, n); break;
      case 5: last<5, Opening>(in, out, n); break;
      case 6: last<6, Opening>(in, out, n); break;
      case 7: last<7, Opening>(in, out, n); break;
      case 8: last<8, Opening>(in, out, n); break;
      case 9: last<9, Opening>(in, out, n); break;
      default: last<10, Opening>(in, out, n); break;
    }
    return true;
  }

  Keys k_;
  __m128i ctr_;  // the next counter block, reversed
  __m128i x_;    // the hash so far, reversed
  uint64_t aadLen_ = 0;
  uint64_t dataLen_ = 0;
  size_t pos_ = 0;  // bytes of the unfinished block done
  bool spoiled_ = false;  // the record grew past MaxRecordLen
  alignas(16) uint8_t mask_[16];       // E(K, J0), the tag's mask
  alignas(16) uint8_t keystream_[16];  // of the unfinished block
  alignas(16) uint8_t partial_[16];    // ciphertext of the unfinished block
};

// Read from CPUID directly: not every compiler that builds this file names
// VAES and VPCLMULQDQ for __builtin_cpu_supports.
bool wideSupported() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned pclmul = 1u << 1, aes = 1u << 25, osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (pclmul | aes | osxsave | avx)) != (pclmul | aes | osxsave | avx)) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the OS saves XMM and YMM state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned avx2 = 1u << 5;                     // in EBX
  constexpr unsigned vaes = 1u << 9, vpclmul = 1u << 10;  // in ECX
  return (b & avx2) != 0 && (c & (vaes | vpclmul)) == (vaes | vpclmul);
}

}  // namespace

bool WideAvailable() {
  static const bool available = wideSupported();
  return available;
}

std::unique_ptr<Engine> NewWide(std::span<const uint8_t> key) {
  if (!WideAvailable()) return nullptr;
  if (key.size() == 16) return std::make_unique<Wide<10>>(key.data());
  if (key.size() == 32) return std::make_unique<Wide<14>>(key.data());
  return nullptr;
}

}  // namespace vrx::aesgcm
