// The engine's body, written once for vector registers of two or four
// 128-bit lanes: VAES runs the rounds of a counter block a lane and
// VPCLMULQDQ a GHASH product a lane, a batch of blocks a loop hashed against
// precomputed powers of H with one reduction.
//
// Only an engine's own source file includes this, after defining
// GCM_TARGET (the instruction sets its functions are built for) and a
// register type V with the operations below. Everything here is file-local,
// so that each width is its own code, built for its own processors; those
// files stay out of unity batches.
#pragma once

#include <immintrin.h>

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "engine/internal/aesgcm/aesgcm.h"

#ifndef GCM_TARGET
#error "define GCM_TARGET before including lanes.h"
#endif
#define GCM_INLINE GCM_TARGET __attribute__((always_inline)) inline

namespace vrx::aesgcm {
namespace {

// GHASH works on blocks with their bytes reversed, so that the field's
// x^0 coefficient sits in bit 127 and a carry-less multiply of two blocks
// gives their product shifted right by one bit. H is kept multiplied by x^-1,
// which undoes that shift for free.
GCM_INLINE __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

GCM_INLINE __m128i reverse(__m128i b) { return _mm_shuffle_epi8(b, reverseMask()); }

// x^-1 = x^127 + x^6 + x + 1 in the reversed bit order; its high half also
// folds the upper 128 bits of a product back into the field.
GCM_INLINE __m128i polyConst() { return _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1); }

// The 256-bit product hi:mid:lo (mid spanning bits 64..191) reduced modulo
// x^128 + x^7 + x^2 + x + 1, in two folds of 64 bits each.
GCM_INLINE __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = polyConst();
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x10);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  return _mm_xor_si128(hi, lo);
}

// Adds the unreduced a·b into lo:mid:hi, so that a sum of products takes
// one reduction.
GCM_INLINE void mulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

// a·b for a reversed block a and b = B·x^-1.
GCM_INLINE __m128i gfmul(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
  mulAdd(a, b, lo, mid, hi);
  return reduce(lo, mid, hi);
}

// Byte masks: tailMask + 16 - n keeps the first n bytes of a block.
alignas(32) inline constexpr uint8_t tailMask[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

GCM_INLINE __m128i firstBytes(__m128i b, size_t n) {
  return _mm_and_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(tailMask + 16 - n)));
}

// h·x^-1 for a reversed h: a one-bit left shift, folding the bit shifted out
// back in as x^-1 without a branch.
GCM_INLINE __m128i timesInverseX(__m128i h) {
  __m128i carry = _mm_srli_epi64(h, 63);
  __m128i shifted = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(carry, 8));
  __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(h, 31), 0xFF);
  return _mm_xor_si128(shifted, _mm_and_si128(top, polyConst()));
}

// v in dword d of a lane, zero elsewhere.
GCM_INLINE __m128i laneDword(int d, uint32_t v) {
  auto at = [&](int i) { return static_cast<int>(i == d ? v : 0); };
  return _mm_set_epi32(at(3), at(2), at(1), at(0));
}

template <int Rcon, int Lane>
GCM_INLINE __m128i expandStep(__m128i prev, __m128i from) {
  __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, Rcon), Lane);
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  return _mm_xor_si128(prev, t);
}

GCM_TARGET void expand128(const uint8_t* key, __m128i rk[11]) {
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
GCM_TARGET void expand256(const uint8_t* key, __m128i rk[15]) {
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

template <class V, int Rounds>
GCM_INLINE __m128i encryptBlock(const typename V::R* rk, __m128i b) {
  b = _mm_xor_si128(b, V::low(rk[0]));
  #pragma GCC unroll 16
  for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, V::low(rk[r]));
  return _mm_aesenclast_si128(b, V::low(rk[Rounds]));
}

// The key's material, kept apart from the per-record state so that the
// destructor wipes it in one piece.
template <class V>
struct Keys {
  using R = typename V::R;
  R rk[15];  // round keys, each in every lane
  // Lane j of hp[i] holds H^(L·i + L - j), times x^-1 and reversed, for L
  // lanes: L·w blocks hash against hp[w-1] .. hp[0], a register at a time.
  R hp[V::Bulk];
  // The two halves of each power above added together, in the low half of
  // each lane, for Karatsuba's middle product.
  R hk[V::Bulk];
  __m128i pw[V::Lanes];  // pw[i] = H^(i+1)·x^-1, reversed: the blocks a register leaves
  __m128i h;             // H·x^-1, reversed
};

template <class V, int Rounds>
class Lanes final : public Engine {
  using R = typename V::R;
  static constexpr int L = V::Lanes;
  static constexpr size_t W = 16 * L;  // bytes a register
  static constexpr int Bulk = V::Bulk;
  static constexpr size_t BulkBytes = W * Bulk;

 public:
  GCM_TARGET explicit Lanes(const uint8_t* key) {
    __m128i rk[15];
    if constexpr (Rounds == 10) {
      expand128(key, rk);
    } else {
      expand256(key, rk);
    }
    for (int r = 0; r <= Rounds; ++r) k_.rk[r] = V::broadcast(rk[r]);
    k_.h = timesInverseX(reverse(encryptBlock<V, Rounds>(k_.rk, _mm_setzero_si128())));
    __m128i pow[L * Bulk + 1];  // pow[i] = H^i·x^-1
    pow[1] = k_.h;
    for (int i = 2; i <= L * Bulk; ++i) pow[i] = gfmul(pow[i - 1], k_.h);
    for (int i = 0; i < L; ++i) k_.pw[i] = pow[i + 1];
    for (int i = 0; i < Bulk; ++i) {
      __m128i lane[L];
      for (int j = 0; j < L; ++j) lane[j] = pow[L * i + L - j];
      k_.hp[i] = V::fromLanes(lane);
      k_.hk[i] = V::xor_(k_.hp[i], V::swapHalves(k_.hp[i]));
    }
    OPENSSL_cleanse(pow, sizeof pow);
    OPENSSL_cleanse(rk, sizeof rk);
  }

  ~Lanes() override {
    OPENSSL_cleanse(&k_, sizeof k_);
    OPENSSL_cleanse(&x_, sizeof x_);
    OPENSSL_cleanse(&mask_, sizeof mask_);
    OPENSSL_cleanse(keystream_, sizeof keystream_);
  }

  GCM_TARGET void Start(const uint8_t nonce[NonceLen], std::span<const uint8_t> ad) noexcept override {
    uint64_t lo;
    uint32_t hi;
    std::memcpy(&lo, nonce, 8);
    std::memcpy(&hi, nonce + 8, 4);
    // J0 is the nonce and a 32-bit 1, built in a register: a load of it
    // from bytes stored just before would wait for the stores to retire.
    j0_ = _mm_set_epi32(0x01000000, static_cast<int>(hi), static_cast<int>(lo >> 32), static_cast<int>(lo));
    // The tag's mask E(K, J0) rides along with the record's first keystream
    // (or comes alone in Tag when there is none): a block through the rounds
    // on its own would wait on each in turn and load every round key once
    // more per record.
    maskDue_ = true;
    // Counters run reversed too, so that the 32-bit counter is the low lane
    // and wraps there by itself as GCM's increment does.
    ctr_ = _mm_add_epi32(reverse(j0_), _mm_set_epi32(0, 0, 0, 1));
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
    if (n > 0) absorb(V::loadTail(p, n));
  }

  bool Encrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override {
    return admit(n) && crypt<false>(in, out, n);
  }
  bool Decrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override {
    return admit(n) && crypt<true>(in, out, n);
  }

  GCM_TARGET bool Tag(uint8_t out[TagLen]) noexcept override {
    if (spoiled_) {
      std::memset(out, 0, TagLen);
      return false;
    }
    if (maskDue_) {
      mask_ = encryptBlock<V, Rounds>(k_.rk, j0_);
      maskDue_ = false;
    }
    __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadLen_ * 8), static_cast<long long>(dataLen_ * 8));
    if (pos_ > 0) {
      // The unfinished block (zeros past pos_) and the lengths against H^2
      // and H, with one reduction.
      __m128i g = _mm_xor_si128(x_, reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(partial_))));
      __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
      mulAdd(g, k_.pw[1], lo, mid, hi);
      mulAdd(lengths, k_.h, lo, mid, hi);
      x_ = reduce(lo, mid, hi);
      pos_ = 0;
    } else {
      x_ = gfmul(_mm_xor_si128(x_, lengths), k_.h);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(reverse(x_), mask_));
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
  GCM_INLINE void absorb(__m128i block) { x_ = gfmul(_mm_xor_si128(x_, reverse(block)), k_.h); }

  // Sums the register of ciphertext blocks at c, hashed against hp[k], into
  // the unreduced products; the first register of a run takes the hash so
  // far.
  GCM_INLINE void hashOne(const uint8_t* c, int k, bool first, R& lo, R& mid, R& hi) {
    R g = V::shuffleBytes(V::load(c), V::broadcast(reverseMask()));
    if (first) g = V::xor_(g, V::lowOnly(x_));
    const R h = k_.hp[k];
    lo = V::xor_(lo, V::template clmul<0x00>(g, h));
    hi = V::xor_(hi, V::template clmul<0x11>(g, h));
    R gk = V::xor_(g, V::swapHalves(g));
    mid = V::xor_(mid, V::template clmul<0x00>(gk, k_.hk[k]));
  }

  // Karatsuba: (g0+g1)(h0+h1) - g0h0 - g1h1 is the middle product; the
  // subtraction waits until all registers are summed, and so does the
  // reduction.
  GCM_INLINE void finishHash(R lo, R mid, R hi) {
    __m128i l = V::fold(lo), h = V::fold(hi);
    x_ = reduce(l, _mm_xor_si128(V::fold(mid), _mm_xor_si128(l, h)), h);
  }

  // w registers of ciphertext blocks, against H^Lw .. H^1.
  GCM_INLINE void hashRegisters(const uint8_t* c, int w) {
    R lo = V::zero(), mid = lo, hi = lo;
    #pragma GCC unroll 16
    for (int q = 0; q < w; ++q) hashOne(c + W * q, w - 1 - q, q == 0, lo, mid, hi);
    finishHash(lo, mid, hi);
  }

  // j << shift in dword d of lane j: a block's place in its register.
  static GCM_INLINE R laneIndex(int d, int shift) {
    __m128i l[L];
    for (int j = 0; j < L; ++j) l[j] = laneDword(d, static_cast<uint32_t>(j) << shift);
    return V::fromLanes(l);
  }

  // k < L whole blocks of ciphertext at c, against H^k .. H^1: products
  // side by side and one reduction, where absorbing them one by one would
  // wait on each multiply in turn.
  GCM_INLINE void hashBlocks(const uint8_t* c, int k) {
    __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
    for (int i = 0; i < k; ++i) {
      __m128i g = reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * i)));
      if (i == 0) g = _mm_xor_si128(g, x_);
      mulAdd(g, k_.pw[k - 1 - i], lo, mid, hi);
    }
    x_ = reduce(lo, mid, hi);
  }

  // The counter blocks of the next L·P blocks, whitened; ctr_ stays.
  template <int P>
  GCM_INLINE void counters(R b[P]) {
    if ((_mm_cvtsi128_si32(ctr_) & 0xFF) <= 256 - L * P) {
      // No carry out of the counter's last byte within these blocks: count
      // in wire order, adding to that byte alone (the top of each lane).
      const R step = V::broadcast(laneDword(3, static_cast<uint32_t>(L) << 24));
      R ctr = V::add32(V::broadcast(reverse(ctr_)), laneIndex(3, 24));
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) {
        b[q] = V::xor_(ctr, k_.rk[0]);
        ctr = V::add32(ctr, step);
      }
    } else {
      const R rev = V::broadcast(reverseMask());
      const R step = V::broadcast(laneDword(0, static_cast<uint32_t>(L)));
      R ctr = V::add32(V::broadcast(ctr_), laneIndex(0, 0));
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) {
        b[q] = V::xor_(V::shuffleBytes(ctr, rev), k_.rk[0]);
        ctr = V::add32(ctr, step);
      }
    }
  }

  // The rest of the rounds, a block a lane. With Hash, P registers of
  // ciphertext at c are hashed between them, one a round, so that the
  // multiplier works while the AES units do. The loops are unrolled so that
  // the blocks stay in registers.
  // With Mask, J0 goes through the rounds beside them, for the tag's mask.
  template <int P, bool Hash, bool Mask = false>
  GCM_INLINE void rounds(R b[P], const uint8_t* c, R& lo, R& mid, R& hi) {
    __m128i j = _mm_setzero_si128();
    if (Mask) j = _mm_xor_si128(j0_, V::low(k_.rk[0]));
    #pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) {
      #pragma GCC unroll 16
      for (int q = 0; q < P; ++q) b[q] = V::aesenc(b[q], k_.rk[r]);
      if (Mask) j = _mm_aesenc_si128(j, V::low(k_.rk[r]));
      if (Hash && r <= P) hashOne(c + W * (r - 1), P - r, r == 1, lo, mid, hi);
    }
    // Registers beyond the rounds (AES-128 has nine between its first and
    // last).
    #pragma GCC unroll 16
    for (int q = Rounds - 1; Hash && q < P; ++q) hashOne(c + W * q, P - 1 - q, false, lo, mid, hi);
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) b[q] = V::aesenclast(b[q], k_.rk[Rounds]);
    if (Mask) {
      mask_ = _mm_aesenclast_si128(j, V::low(k_.rk[Rounds]));
      maskDue_ = false;
    }
  }

  // P registers of whole blocks; with Hash, also P registers of ciphertext
  // at c, which is read before out is written and may be in.
  template <int P, bool Hash>
  GCM_INLINE void cryptRegisters(const uint8_t* in, uint8_t* out, const uint8_t* c) {
    R b[P];
    counters<P>(b);
    ctr_ = _mm_add_epi32(ctr_, _mm_set_epi32(0, 0, 0, L * P));
    R lo = V::zero(), mid = lo, hi = lo;
    rounds<P, Hash>(b, c, lo, mid, hi);
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) V::store(out + W * q, V::xor_(V::load(in + W * q), b[q]));
    if (Hash) finishHash(lo, mid, hi);
  }

  // The last n bytes of a part, W(P-1) < n <= WP: the keystream of all their
  // blocks in one batch, so that its rounds overlap, and the tag's mask with
  // them (again, to no harm, for a record's later parts). A partial block at
  // the end keeps its keystream for the next part.
  template <int P, bool Opening>
  GCM_INLINE void last(const uint8_t* in, uint8_t* out, size_t n) {
    R b[P];
    counters<P>(b);
    ctr_ = _mm_add_epi32(ctr_, _mm_set_epi32(0, 0, 0, static_cast<int>((n + 15) / 16)));
    R lo = V::zero(), mid = lo, hi = lo;  // nothing hashed here
    rounds<P, false, true>(b, nullptr, lo, mid, hi);
    alignas(64) uint8_t ks[W * P];
    #pragma GCC unroll 16
    for (int q = 0; q < P; ++q) V::store(ks + W * q, b[q]);
    int w = static_cast<int>(n / W);
    if (Opening && w > 0) hashRegisters(in, w);
    for (int q = 0; q < w; ++q) V::store(out + W * q, V::xor_(V::load(in + W * q), b[q]));
    if (!Opening && w > 0) hashRegisters(out, w);
    size_t done = W * static_cast<size_t>(w);
    const int k = static_cast<int>((n - done) / 16);
    if (Opening && k > 0) hashBlocks(in + done, k);
    for (int i = 0; i < k; ++i, done += 16) {
      __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
      __m128i ksb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + done));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_xor_si128(d, ksb));
    }
    if (!Opening && k > 0) hashBlocks(out + done - 16 * k, k);
    if (n > done) {
      // The record's unfinished block, in registers: its ciphertext kept
      // with zeros past its end, as Tag hashes it.
      const size_t r = n - done;
      __m128i ksb = _mm_load_si128(reinterpret_cast<const __m128i*>(ks + done));
      _mm_store_si128(reinterpret_cast<__m128i*>(keystream_), ksb);
      __m128i d = V::loadTail(in + done, r);
      __m128i o = _mm_xor_si128(d, firstBytes(ksb, r));
      V::storeTail(out + done, o, r);
      _mm_store_si128(reinterpret_cast<__m128i*>(partial_), Opening ? d : o);
      pos_ = r;
    }
  }

  // n bytes of the unfinished block, from pos_ on, which they do not
  // complete or just complete: xored with its keystream, their ciphertext
  // kept for the hash.
  template <bool Opening>
  GCM_INLINE void partialBytes(const uint8_t* in, uint8_t* out, size_t n) {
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

  // last<P> for the P that n bytes need, 1 <= P <= Bulk.
  template <bool Opening, int... P>
  GCM_INLINE void lastOf(const uint8_t* in, uint8_t* out, size_t n, std::integer_sequence<int, P...>) {
    const int need = static_cast<int>((n + W - 1) / W);
    (void)((need == P + 1 ? (last<P + 1, Opening>(in, out, n), true) : false) || ...);
  }

  // The hash takes ciphertext: the output when sealing, the input when
  // opening. A block left unfinished by one call keeps its keystream and its
  // ciphertext so far for the next.
  template <bool Opening>
  GCM_TARGET bool crypt(const uint8_t* in, uint8_t* out, size_t n) noexcept {
    dataLen_ += n;
    if (pos_ > 0) {
      size_t take = n < 16 - pos_ ? n : 16 - pos_;
      partialBytes<Opening>(in, out, take);
      in += take, out += take, n -= take;
      if (pos_ < 16) return true;
      absorb(_mm_loadu_si128(reinterpret_cast<const __m128i*>(partial_)));
      pos_ = 0;
    }
    constexpr size_t S = BulkBytes;
    if (Opening) {
      for (; n >= S; in += S, out += S, n -= S) cryptRegisters<Bulk, true>(in, out, in);
    } else if (n >= S) {
      // Sealing hashes each batch of blocks while the next goes through the
      // rounds.
      cryptRegisters<Bulk, false>(in, out, nullptr);
      for (in += S, out += S, n -= S; n >= S; in += S, out += S, n -= S) {
        cryptRegisters<Bulk, true>(in, out, out - S);
      }
      hashRegisters(out - S, Bulk);
    }
    if (n > 0) lastOf<Opening>(in, out, n, std::make_integer_sequence<int, Bulk>{});
    return true;
  }

  Keys<V> k_;
  __m128i ctr_;  // the next counter block, reversed
  __m128i x_;    // the hash so far, reversed
  uint64_t aadLen_ = 0;
  uint64_t dataLen_ = 0;
  size_t pos_ = 0;        // bytes of the unfinished block done
  bool spoiled_ = false;  // the record grew past MaxRecordLen
  __m128i j0_;                         // the record's J0, in wire order
  __m128i mask_;                       // E(K, J0), the tag's mask
  bool maskDue_ = true;                // mask_ is not yet this record's
  alignas(16) uint8_t keystream_[16];  // of the unfinished block
  alignas(16) uint8_t partial_[16];    // ciphertext of the unfinished block, zeros past pos_
};

// The engine on registers V for a 16- or 32-byte key, or null.
template <class V>
std::unique_ptr<Engine> newLanes(std::span<const uint8_t> key) {
  if (key.size() == 16) return std::make_unique<Lanes<V, 10>>(key.data());
  if (key.size() == 32) return std::make_unique<Lanes<V, 14>>(key.data());
  return nullptr;
}

}  // namespace
}  // namespace vrx::aesgcm
