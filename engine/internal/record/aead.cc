#include "engine/internal/record/aead.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vrx::record {
namespace {

// Fetched once per process: an implicit fetch on every context set-up would
// take the provider's lock each time a carrier starts.
const EVP_CIPHER* cipherOf(Cipher c) noexcept {
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == AES256GCM) return aes;
  if (c == ChaCha20Poly1305) return chacha;
  return nullptr;
}

Error cryptoError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return errs::New(std::string("record: ") + what + ": " + text);
}

// Walks a record's plaintext in order, calling part(src, dst, k) for each
// stretch: the bytes between pieces come from in, each piece from its Src,
// and each lands at its own offset of out. Stops at the first false.
template <class Part>
bool eachPart(const uint8_t* in, size_t n, uint8_t* out, std::span<const Piece> from, size_t shift, Part part) {
  size_t at = 0;
  for (const Piece& p : from) {
    const size_t pat = p.At - shift;
    if (!part(in + at, out + at, pat - at) || !part(p.Src, out + pat, p.N)) return false;
    at = pat + p.N;
  }
  return part(in + at, out + at, n - at);
}

static_assert(aesgcm::TagLen == TagLen);

}  // namespace

bool EngineSeal(aesgcm::Engine& e, const uint8_t nonce[aesgcm::NonceLen], std::span<const uint8_t> ad,
                const uint8_t* in, size_t n, uint8_t* out, std::span<const Piece> from, size_t shift) noexcept {
  e.Start(nonce, ad);
  return eachPart(in, n, out, from, shift,
                  [&e](const uint8_t* src, uint8_t* dst, size_t k) { return e.Encrypt(src, dst, k); }) &&
         e.Tag(out + n);
}

bool EngineOpen(aesgcm::Engine& e, const uint8_t nonce[aesgcm::NonceLen], std::span<const uint8_t> ad,
                const uint8_t* in, size_t n, uint8_t* out, const uint8_t tag[TagLen]) noexcept {
  e.Start(nonce, ad);
  if (e.Decrypt(in, out, n) && e.Finish(tag)) return true;
  std::memset(out, 0, n);
  return false;
}

bool GCMOpenerFixed(EVP_CIPHER_CTX* ctx, const uint8_t fixed[4]) noexcept {
  const OSSL_PARAM p[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t*>(fixed), 4),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

bool GCMOpenNonce(EVP_CIPHER_CTX* ctx, const uint8_t rest[8], const uint8_t tag[TagLen]) noexcept {
  const OSSL_PARAM p[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, const_cast<uint8_t*>(rest), 8),
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), TagLen),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

void aead::ctxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

Result<aead> aead::make(Cipher c, const secret::Key& key, bool sealing) {
  if (key.IsZero()) return secret::ErrKeySize;
  if (!c.Valid()) return ErrCipher;
  if (c == AES256GCM) {
    if (auto gcm = aesgcm::New(key.Reveal())) return aead(std::move(gcm));
  }
  const EVP_CIPHER* cipher = cipherOf(c);
  if (cipher == nullptr) return cryptoError("cipher unavailable");
  aead a(EVP_CIPHER_CTX_new());
  if (!a.ctx_) return cryptoError("cipher context");
  // Both ciphers default to the 12-byte nonce we use, so the key can go in
  // with the cipher; every record supplies its own nonce later.
  if (EVP_CipherInit_ex(a.ctx_.get(), cipher, nullptr, key.Reveal().data(), nullptr, sealing ? 1 : 0) != 1) {
    return cryptoError("cipher key");
  }
  if (!sealing && c == AES256GCM) {
    static constexpr uint8_t zero[4] = {};
    if (!GCMOpenerFixed(a.ctx_.get(), zero)) return cryptoError("cipher nonce");
    a.gcmOpen_ = true;
  }
  return a;
}

const uint8_t* aead::nonceFor(uint64_t num) noexcept {
  for (int i = 11; i >= 4; --i) {
    nonce_[i] = static_cast<uint8_t>(num);
    num >>= 8;
  }
  return nonce_.data();
}

Result<void> aead::seal(uint64_t num, std::span<const uint8_t> ad, const uint8_t* in, size_t n, uint8_t* out,
                        std::span<const Piece> from, size_t shift) {
  if (gcm_) {
    if (!EngineSeal(*gcm_, nonceFor(num), ad, in, n, out, from, shift)) return errs::New("record: seal: record too long");
    return {};
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int len = 0;
  // Both ciphers are stream ciphers under the tag: each update puts out as
  // many bytes as it takes, so the plaintext may come in any number of parts.
  auto update = [&](const uint8_t* src, uint8_t* dst, size_t k) {
    return k == 0 || EVP_EncryptUpdate(ctx, dst, &len, src, static_cast<int>(k)) == 1;
  };
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonceFor(num)) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  if (!ok || !eachPart(in, n, out, from, shift, update) || EVP_EncryptFinal_ex(ctx, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagLen), out + n) != 1) {
    return cryptoError("seal");
  }
  return {};
}

bool aead::open(uint64_t num, std::span<const uint8_t> ad, std::span<const uint8_t> ct, uint8_t* out) {
  size_t n = ct.size() - TagLen;
  bool ok;
  if (gcm_) {
    // Opened in place, the plaintext stops short of the record's tag.
    ok = EngineOpen(*gcm_, nonceFor(num), ad, ct.data(), n, out, ct.data() + n);
  } else {
    EVP_CIPHER_CTX* ctx = ctx_.get();
    // The tag-setting call takes a mutable pointer; ct is not ours to write.
    uint8_t tag[TagLen];
    std::memcpy(tag, ct.data() + n, TagLen);
    int len = 0;
    ok = (gcmOpen_ ? GCMOpenNonce(ctx, nonceFor(num) + 4, tag)
                   : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonceFor(num)) == 1 &&
                         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagLen), tag) == 1) &&
         (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
         EVP_DecryptUpdate(ctx, out, &len, ct.data(), static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    std::memset(out, 0, n);
  }
  return ok;
}

}  // namespace vrx::record
