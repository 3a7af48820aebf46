/*
 * Wraps OpenSSL's EVP calls into the few operations the handshake needs. Failures that a peer's
 * input can cause come back as errors, while a failing hash goes to Check, so Hash, HMAC and HKDF
 * have no error to return. HKDF is built on HMAC, and HMAC on the same BLAKE2s digest as Hash.
 * Seal and Open append to the caller's buffer and keep no state, so the caller must never seal
 * twice with one key and nonce.
 */
#include "engine/internal/noise/crypto.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vrx::noise {
namespace {

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Fetched once: looking an algorithm up by name costs a provider search.
const EVP_MD* blake2s() {
  // Initialised once even when threads race here, and kept for the life of the process. A failed
  // fetch is kept too, so later calls do not try again.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) Check(ErrCrypto);
  return md;
}

const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) Check(ErrCrypto);
  return c;
}

PKey privateKey(std::span<const uint8_t, DHLen> priv) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

std::array<uint8_t, 12> nonceBytes(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  // The counter fills bytes 4 to 11, lowest byte first: 0x0102 gives iv[4] = 2 and iv[5] = 1.
  for (int i = 0; i < 8; i++) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

Error SystemRand(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return ErrRand;
  return {};
}

Result<Bytes32> PublicKey(std::span<const uint8_t, DHLen> priv) {
  PKey key = privateKey(priv);
  Bytes32 pub;
  // Goes in as the room in pub and comes back as the bytes written, hence the check afterwards.
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return ErrCrypto;
  return pub;
}

namespace {
// One counter per thread, so it needs no lock and a test sees only its own work.
thread_local uint64_t dhCount = 0;
}  // namespace

uint64_t DHCount() noexcept { return dhCount; }

Result<Bytes32> DH(std::span<const uint8_t, DHLen> priv, std::span<const uint8_t, DHLen> pub) {
  // Counted before any check, so refused and failed agreements count as well.
  dhCount++;
  PKey mine = privateKey(priv);
  PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!mine || !theirs) return ErrCrypto;
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return ErrCrypto;
  // OpenSSL itself fails the derivation when the result is all zero, so a
  // refused peer key ends here too.
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) return ErrLowOrder;
  Bytes32 out;
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return ErrLowOrder;
  static const Bytes32 zero{};
  // The comparison takes the same time whatever the secret holds, so timing does not tell how many
  // leading bytes were zero.
  if (len != out.size() || CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0) {
    Wipe(out);
    return ErrLowOrder;
  }
  return out;
}

Bytes32 Hash(std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  Bytes32 out;
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), blake2s(), nullptr) == 1;
  // Once ok is false the remaining steps are skipped. No lengths are mixed in, so {"ab", "c"} and
  // {"a", "bc"} hash alike; callers need parts whose borders are fixed.
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // A digest that fails on memory is a broken process, not a bad message.
  if (!ok) Check(ErrCrypto);
  return out;
}

Bytes32 HMAC(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> data) {
  std::array<uint8_t, BlockLen> ipad{}, opad{};
  // A longer key would overrun the pads in the copies below. Shorter keys are filled up with zero
  // bytes to the 64-byte block.
  if (key.size() > BlockLen) Check(ErrCrypto);
  std::memcpy(ipad.data(), key.data(), key.size());
  std::memcpy(opad.data(), key.data(), key.size());
  for (auto& b : ipad) b ^= 0x36;
  for (auto& b : opad) b ^= 0x5c;

  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  Bytes32 inner;
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), blake2s(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) == 1;
  for (auto d : data) ok = ok && EVP_DigestUpdate(ctx.get(), d.data(), d.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1;
  Bytes32 out;
  // Initialising again resets the context, so one allocation serves both the inner and the outer
  // hash.
  ok = ok && EVP_DigestInit_ex2(ctx.get(), blake2s(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx.get(), opad.data(), opad.size()) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  // Wiped before the check, so the key-derived pads are cleared on the failing path too.
  Wipe(ipad);
  Wipe(opad);
  Wipe(inner);
  if (!ok) Check(ErrCrypto);
  return out;
}

void HKDF(std::span<const uint8_t> chainingKey, std::span<const uint8_t> ikm, Bytes32* out1, Bytes32* out2,
          Bytes32* out3) {
  // The chaining key is read only here. That is why out1 may be the same array as chainingKey, as
  // the handshake's mixKey does.
  Bytes32 temp = HMAC(chainingKey, {ikm});
  static const uint8_t one = 1, two = 2, three = 3;
  *out1 = HMAC(temp, {std::span(&one, 1)});
  *out2 = HMAC(temp, {*out1, std::span(&two, 1)});
  // Each output feeds the next, so the order is fixed; a null out3 just ends the chain after two.
  if (out3 != nullptr) *out3 = HMAC(temp, {*out2, std::span(&three, 1)});
  Wipe(temp);
}

Result<void> Seal(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                  std::vector<uint8_t>& out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto iv = nonceBytes(nonce);
  const size_t start = out.size();
  // Room for ciphertext and tag: 32 bytes of plaintext add 48. The resize may move the buffer, so
  // neither ad nor plaintext may point into out.
  out.resize(start + plaintext.size() + TagLen);
  uint8_t* dst = out.data() + start;
  int len = 0;
  // Associated data goes in first, with a null output so that it is only authenticated. The tag
  // can be fetched only after the final call. Empty plaintext yields the tag alone.
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), chachaPoly(), key.data(), iv.data(), nullptr) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (plaintext.empty() ||
             EVP_EncryptUpdate(ctx.get(), dst, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TagLen, dst + plaintext.size()) == 1;
  if (!ok) {
    out.resize(start);
    return ErrCrypto;
  }
  return {};
}

Result<void> Open(const Bytes32& key, uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                  std::vector<uint8_t>& out) {
  if (ciphertext.size() < TagLen) return ErrDecrypt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ErrCrypto;
  auto iv = nonceBytes(nonce);
  // The last 16 bytes are the tag, so a 16-byte input is a valid empty message and n is 0.
  const size_t n = ciphertext.size() - TagLen;
  const size_t start = out.size();
  out.resize(start + n);
  uint8_t* dst = out.data() + start;
  // The tag is copied out because OpenSSL's control call takes a writable pointer.
  std::array<uint8_t, TagLen> tag;
  std::memcpy(tag.data(), ciphertext.data() + n, TagLen);
  int len = 0;
  // Decryption writes plaintext before anything is verified; the final call compares the tag. The
  // tag must therefore be set before it, and dst means nothing until ok is true.
  bool ok = EVP_DecryptInit_ex2(ctx.get(), chachaPoly(), key.data(), iv.data(), nullptr) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(ctx.get(), dst, &len, ciphertext.data(), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + n, &len) == 1;
  if (!ok) {
    // Unauthenticated plaintext never stays behind in the caller's buffer.
    Wipe(std::span(dst, n));
    out.resize(start);
    return ErrDecrypt;
  }
  return {};
}

void Wipe(std::span<uint8_t> bytes) {
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away when the memory is about to be
  // released.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vrx::noise
