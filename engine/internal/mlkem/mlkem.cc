/*
 * Derives ML-KEM-768 keys from seeds, encapsulates to a public key and recovers the shared key,
 * using the arithmetic of poly.h and the hashes of hash.h. A seed expands into one flat block that
 * holds the secret vector, the encapsulation key, its hash and z, and later operations slice that
 * block at fixed offsets. The pke functions are the inner encryption scheme. The layer above
 * derives the scheme's randomness from the message, which is what lets decapsulation encrypt again
 * and compare. Entry points that take a span of run-time length check it before they build the
 * fixed-size spans the inner functions need.
 */
#include "engine/internal/mlkem/mlkem.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/mlkem/hash.h"
#include "engine/internal/mlkem/poly.h"

namespace vrx::mlkem {

namespace {

// ML-KEM-768's remaining parameters: eta1 = eta2 = 2 (the CBD sampler's
// 128-byte input), du = 10, dv = 4.
constexpr int du = 10, dv = 4;
constexpr size_t cbdBytes = 128;

// With k = 3 the secret takes 3 * 384 = 1152 bytes and the packed u takes 3 * 32 * 10 = 960.
constexpr size_t pkeSecretSize = k * polyBytes;
constexpr size_t uBytes = k * 32 * du;

// Offsets into the expanded decapsulation key.
constexpr size_t ekAt = pkeSecretSize;
// The hash lands at 1152 + 1184 = 2336 and z at 2368, so z's 32 bytes end the block at exactly
// 2400.
constexpr size_t hashAt = ekAt + EncapsulationKeySize;
constexpr size_t zAt = hashAt + 32;

static_assert(EncapsulationKeySize == k * polyBytes + 32);
static_assert(DecapsulationKeySize == zAt + 32);
static_assert(CiphertextSize == uBytes + 32 * dv);
static_assert(SharedKeySize == secret::KeySize);

using Vec = std::array<Poly, k>;
using Matrix = std::array<Vec, k>;

// Wipes the secret intermediates of one operation when it ends, however it
// ends.
template <class T>
struct Wiped {
  T v{};
  // OPENSSL_cleanse is not optimized away as a memset of a dying object may be. It covers only the
  // object's own bytes, so T must hold its data inline, as arrays and Poly do.
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

// Â with Â[i][j] = SampleNTT(rho || j || i); transposed, Â[j][i] goes to [i][j].
void expandMatrix(std::span<const uint8_t, 32> rho, bool transposed, Matrix& a) {
  for (uint8_t i = 0; i < k; ++i) {
    for (uint8_t j = 0; j < k; ++j) {
      if (transposed) {
        // Swapping the two index bytes is the whole transposition: a[0][1] is sampled here from
        // rho || 0 || 1, which the other branch would store in a[1][0].
        SampleNTT(rho, i, j, a[i][j]);
      } else {
        SampleNTT(rho, j, i, a[i][j]);
      }
    }
  }
}

// k polynomials from PRF(sigma, N), PRF(sigma, N+1), ...
void sampleVec(std::span<const uint8_t, 32> sigma, uint8_t& counter, Vec& out) {
  Wiped<std::array<uint8_t, cbdBytes>> buf;
  for (auto& p : out) {
    // The counter belongs to the caller and runs on across calls, so no two polynomials drawn from
    // one seed share a PRF input: the first vector uses 0 to 2, the second 3 to 5.
    PRF(sigma, counter++, buf.v);
    SampleCBD2(buf.v, p);
  }
}

// out = Σ_j m[i][j] ∘ v[j] for each i.
void multiply(const Matrix& m, const Vec& v, Vec& out) {
  for (size_t i = 0; i < k; ++i) {
    // MultiplyAdd accumulates, so each row must start from zero. For the same reason out must not
    // be the same object as v.
    out[i] = Poly{};
    for (size_t j = 0; j < k; ++j) MultiplyAdd(out[i], m[i][j], v[j]);
  }
}

// Σ_j a[j] ∘ b[j].
void dot(const Vec& a, const Vec& b, Poly& out) {
  out = Poly{};
  for (size_t j = 0; j < k; ++j) MultiplyAdd(out, a[j], b[j]);
}

// K-PKE.KeyGen(d): writes ek (1184 bytes) and the K-PKE secret (1152).
void pkeKeyGen(std::span<const uint8_t, 32> d, std::span<uint8_t, EncapsulationKeySize> ek,
               std::span<uint8_t, pkeSecretSize> pkeSecret) {
  Wiped<std::array<uint8_t, 64>> rhoSigma;
  const uint8_t kByte = k;
  // k is hashed as one byte after d, which ties rho and sigma to this parameter set. The first
  // half, rho, is published in ek; the second, sigma, stays secret.
  HashG({d, {&kByte, 1}}, rhoSigma.v);
  std::span<const uint8_t, 32> rho(rhoSigma.v.data(), 32), sigma(rhoSigma.v.data() + 32, 32);

  Matrix a;
  expandMatrix(rho, false, a);
  uint8_t counter = 0;
  Wiped<Vec> s, e;
  sampleVec(sigma, counter, s.v);
  sampleVec(sigma, counter, e.v);
  // The matrix is sampled directly in the NTT domain, so s and e have to move there before the
  // product. Both t and s are then stored in that domain, and pkeDecrypt uses the decoded s
  // without another transform.
  for (auto& p : s.v) NTT(p);
  for (auto& p : e.v) NTT(p);
  Vec t;
  multiply(a, s.v, t);
  for (size_t i = 0; i < k; ++i) {
    Add(t[i], e.v[i]);
    ByteEncode(t[i], 12, ek.subspan(i * polyBytes, polyBytes));
    ByteEncode(s.v[i], 12, pkeSecret.subspan(i * polyBytes, polyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + k * polyBytes);
}

// K-PKE.Encrypt(ek, m, r). ek has passed the modulus check (or comes from
// our own key).
void pkeEncrypt(std::span<const uint8_t, EncapsulationKeySize> ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r, std::span<uint8_t, CiphertextSize> ct) {
  Vec t;
  for (size_t i = 0; i < k; ++i) ByteDecode(ek.subspan(i * polyBytes, polyBytes), 12, t[i]);
  Matrix aT;
  // The transpose makes the large terms cancel on decryption: s times (A^T y) equals (A s) times
  // y, leaving only the message and small noise.
  expandMatrix(ek.subspan<k * polyBytes, 32>(), true, aT);

  uint8_t counter = 0;
  Wiped<Vec> y, e1;
  sampleVec(r, counter, y.v);
  sampleVec(r, counter, e1.v);
  Wiped<Poly> e2, mu, v;
  {
    Wiped<std::array<uint8_t, cbdBytes>> buf;
    // The counter stands at 6 here, after three polynomials each for y and e1.
    PRF(r, counter, buf.v);
    SampleCBD2(buf.v, e2.v);
  }
  for (auto& p : y.v) NTT(p);

  Wiped<Vec> u;
  multiply(aT, y.v, u.v);
  for (size_t i = 0; i < k; ++i) {
    // e1 was never transformed, so u must leave the NTT domain before the addition. Compression,
    // which rounds coefficients, also needs the ordinary domain.
    InverseNTT(u.v[i]);
    Add(u.v[i], e1.v[i]);
    Compress(u.v[i], du);
    ByteEncode(u.v[i], du, ct.subspan(i * 32 * du, 32 * du));
  }

  dot(t, y.v, v.v);
  InverseNTT(v.v);
  Add(v.v, e2.v);
  ByteDecode(m, 1, mu.v);
  // Each message bit becomes a coefficient: 0 stays 0 and 1 becomes (3329 + 1) >> 1 = 1665, about
  // half of q, as far from 0 as possible so that noise can be rounded away.
  Decompress(mu.v, 1);
  Add(v.v, mu.v);
  Compress(v.v, dv);
  ByteEncode(v.v, dv, ct.subspan<uBytes, 32 * dv>());
}

// K-PKE.Decrypt(dk, c) into m.
void pkeDecrypt(std::span<const uint8_t, pkeSecretSize> pkeSecret, std::span<const uint8_t, CiphertextSize> ct,
                std::span<uint8_t, 32> m) {
  Wiped<Vec> s;
  Vec u;
  Wiped<Poly> w, v;
  for (size_t i = 0; i < k; ++i) {
    ByteDecode(pkeSecret.subspan(i * polyBytes, polyBytes), 12, s.v[i]);
    ByteDecode(ct.subspan(i * 32 * du, 32 * du), du, u[i]);
    Decompress(u[i], du);
    // Only u is transformed, for the product with s; v stays in the ordinary domain, where w is
    // brought back to meet it.
    NTT(u[i]);
  }
  ByteDecode(ct.subspan<uBytes, 32 * dv>(), dv, v.v);
  Decompress(v.v, dv);
  dot(s.v, u, w.v);
  InverseNTT(w.v);
  Sub(v.v, w.v);
  // Rounds each noisy coefficient to the nearer of 0 and q/2. For 1765, (3530 + 1664) / 3329 gives
  // 1; for 3229, which is -100 modulo q, the quotient is 2 and its low bit 0.
  Compress(v.v, 1);
  ByteEncode(v.v, 1, m);
}

// ML-KEM.Encaps_internal on a checked key.
Encapsulation encaps(std::span<const uint8_t, EncapsulationKeySize> ek, std::span<const uint8_t, MessageSize> m) {
  std::array<uint8_t, 32> h;
  HashH({ek}, h);
  Wiped<std::array<uint8_t, 64>> kr;
  // Hashing H(ek) along with m binds the result to this recipient. The first 32 bytes are the
  // shared key, the last 32 the encryption randomness; Decapsulate must split them the same way.
  HashG({m, h}, kr.v);
  Encapsulation out;
  pkeEncrypt(ek, m, std::span<const uint8_t, 32>(kr.v.data() + 32, 32), out.Ciphertext);
  Wiped<std::array<uint8_t, SharedKeySize>> key;
  std::copy_n(kr.v.begin(), SharedKeySize, key.v.begin());
  out.Key = secret::KeyFromArray(key.v);
  return out;
}

Error ekLength(size_t got) {
  return errs::Errorf("%w: %d bytes, want %d", ErrEncapsulationKey, got, EncapsulationKeySize);
}

}  // namespace

struct DecapsulationKey::Bytes {
  std::array<uint8_t, DecapsulationKeySize> b;
};

// unique_ptr calls this only for a non-null pointer, whether the key is destroyed or replaced by a
// move assignment. The wipe has to precede the delete.
void DecapsulationKey::Wipe::operator()(Bytes* b) const noexcept {
  OPENSSL_cleanse(b->b.data(), b->b.size());
  delete b;
}

DecapsulationKey DecapsulationKey::FromSeed(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  DecapsulationKey key;
  // The new block is not zeroed; the steps below fill all of it between them. The hash must follow
  // pkeKeyGen because it reads the finished ek.
  key.bytes_.reset(new Bytes);
  std::span<uint8_t, DecapsulationKeySize> dk(key.bytes_->b);
  auto ek = dk.subspan<ekAt, EncapsulationKeySize>();
  pkeKeyGen(d, ek, dk.first<pkeSecretSize>());
  HashH({ek}, dk.subspan<hashAt, 32>());
  std::copy(z.begin(), z.end(), dk.begin() + zAt);
  return key;
}

DecapsulationKey DecapsulationKey::FromSeed(std::span<const uint8_t, SeedSize> seed) {
  return FromSeed(seed.first<32>(), seed.last<32>());
}

Result<DecapsulationKey> DecapsulationKey::Generate() {
  Wiped<std::array<uint8_t, SeedSize>> seed;
  // RAND_bytes reports success only as 1. No key may be derived after a failure, since the buffer
  // need not hold random bytes.
  if (RAND_bytes(seed.v.data(), static_cast<int>(seed.v.size())) != 1) {
    return errs::New("mlkem: random source failed");
  }
  return FromSeed(seed.v);
}

Result<DecapsulationKey> DecapsulationKey::Parse(std::span<const uint8_t> expanded) {
  if (expanded.size() != DecapsulationKeySize) {
    return errs::Errorf("%w: %d bytes, want %d", ErrDecapsulationKey, expanded.size(), DecapsulationKeySize);
  }
  std::array<uint8_t, 32> h;
  HashH({expanded.subspan(ekAt, EncapsulationKeySize)}, h);
  // The hash and the key it covers are not secret, but the comparison costs
  // nothing in constant time.
  if (CRYPTO_memcmp(h.data(), expanded.data() + hashAt, h.size()) != 0) {
    return errs::Errorf("%w: the encapsulation key inside does not match its hash", ErrDecapsulationKey);
  }
  DecapsulationKey key;
  key.bytes_.reset(new Bytes);
  std::copy(expanded.begin(), expanded.end(), key.bytes_->b.begin());
  return key;
}

// The view points into the key's heap block: it survives a move of the key object but not the
// destruction of the block's owner.
std::span<const uint8_t> DecapsulationKey::EncapsulationKey() const noexcept {
  if (!bytes_) return {};
  return std::span<const uint8_t>(bytes_->b).subspan(ekAt, EncapsulationKeySize);
}

std::span<const uint8_t> DecapsulationKey::Reveal() const noexcept {
  if (!bytes_) return {};
  return bytes_->b;
}

Result<secret::Key> DecapsulationKey::Decapsulate(std::span<const uint8_t> ciphertext) const {
  if (!bytes_) return errs::Errorf("%w: the key is empty", ErrDecapsulationKey);
  if (ciphertext.size() != CiphertextSize) {
    return errs::Errorf("%w: %d bytes, want %d", ErrCiphertext, ciphertext.size(), CiphertextSize);
  }
  std::span<const uint8_t, DecapsulationKeySize> dk(bytes_->b);
  std::span<const uint8_t, CiphertextSize> ct(ciphertext.data(), CiphertextSize);

  Wiped<std::array<uint8_t, 32>> m;
  pkeDecrypt(dk.first<pkeSecretSize>(), ct, m.v);
  Wiped<std::array<uint8_t, 64>> kr;
  // Uses the hash stored in the key, which FromSeed computed or Parse verified, instead of hashing
  // ek again.
  HashG({m.v, dk.subspan<hashAt, 32>()}, kr.v);
  Wiped<std::array<uint8_t, SharedKeySize>> rejected;
  // Computed on every call, before the comparison, so that the work done does not tell whether the
  // ciphertext was accepted.
  HashJ({dk.subspan<zAt, 32>(), ct}, rejected.v);
  Wiped<std::array<uint8_t, CiphertextSize>> again;
  pkeEncrypt(dk.subspan<ekAt, EncapsulationKeySize>(), m.v, std::span<const uint8_t, 32>(kr.v.data() + 32, 32),
             again.v);

  // Implicit rejection: the key from m' when re-encryption gives the same
  // ciphertext, otherwise J(z || c), chosen by mask so that neither the
  // comparison nor the choice shows in timing.
  uint8_t diff = 0;
  // Every byte is visited, with no early exit. A diff of 0 wraps to 0xffffffff in the mask below,
  // and its shifted low byte is 0xff; a diff from 1 to 255 leaves at most 0xfe, which shifts to 0.
  for (size_t i = 0; i < CiphertextSize; ++i) diff |= static_cast<uint8_t>(again.v[i] ^ ct[i]);
  // 0xff when diff is zero, 0 otherwise.
  const uint8_t keep = static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);
  Wiped<std::array<uint8_t, SharedKeySize>> key;
  for (size_t i = 0; i < SharedKeySize; ++i) {
    key.v[i] = static_cast<uint8_t>((kr.v[i] & keep) | (rejected.v[i] & static_cast<uint8_t>(~keep)));
  }
  return secret::KeyFromArray(key.v);
}

Result<void> CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != EncapsulationKeySize) return ekLength(ek.size());
  // The length check must come first, as this slice needs 1152 bytes. The trailing 32 bytes are
  // rho, for which every value is valid.
  if (!AllBelowQ(ek.first<k * polyBytes>())) {
    return errs::Errorf("%w: a coefficient is not below %d", ErrEncapsulationKey, q);
  }
  return {};
}

Result<Encapsulation> EncapsulateDeterministic(std::span<const uint8_t> ek, std::span<const uint8_t, MessageSize> m) {
  if (auto ok = CheckEncapsulationKey(ek); !ok) return ok.error();
  return encaps(std::span<const uint8_t, EncapsulationKeySize>(ek.data(), EncapsulationKeySize), m);
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  Wiped<std::array<uint8_t, MessageSize>> m;
  if (RAND_bytes(m.v.data(), static_cast<int>(m.v.size())) != 1) return errs::New("mlkem: random source failed");
  return EncapsulateDeterministic(ek, m.v);
}

std::ostream& operator<<(std::ostream& os, const DecapsulationKey&) { return os << secret::redacted; }

}  // namespace vrx::mlkem
