/*
 * Builds X25519 key pairs, tests points for low order and derives the record keys with OpenSSL's
 * HKDF. deriveKeys runs recordKey once per direction, with that direction's cipher state key and
 * the common handshake hash, then orders the two results by role.
 */
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

noise::KeyPair KeyPair::dh() const {
  noise::KeyPair kp;
  kp.Private = Private.Reveal();
  kp.Public = Public;
  return kp;
}

Result<KeyPair> KeyPairFrom(const secret::Key& priv) {
  if (priv.IsZero()) return ErrKey;
  auto pub = noise::PublicKey(priv.Reveal());
  if (!pub) return pub.error();
  return KeyPair{priv, *pub};
}

Result<KeyPair> GenerateKeyPair() {
  auto priv = secret::RandomKey();
  if (!priv) return priv.error();
  return KeyPairFrom(*priv);
}

// Reads the error of noise::DH rather than the product; a failure of another kind gives false.
bool lowOrder(std::span<const uint8_t, 32> point) {
  return errs::Is(noise::DH(lowOrderScalar, point).error(), noise::ErrLowOrder);
}

Result<secret::Key> recordKey(std::span<const uint8_t> ikm, std::span<const uint8_t> hash, std::string_view direction,
                              record::Cipher cipher) {
  // Direction and cipher byte are part of the label, so the same input key yields different record
  // keys for each direction and cipher.
  std::string info = "vrx/1 record ";
  info += direction;
  info += static_cast<char>(cipher.value);

  // Fetched on the first call and kept for the life of the process. A null result ends in errHKDF
  // through the empty ctx.
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr,
                                                                 &EVP_KDF_CTX_free);
  if (!ctx) return errHKDF;
  char digest[] = "SHA256";
  // The parameters only point at ikm, hash and info, which must stay alive until the derivation
  // returns. Length 0 for the digest name makes OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(hash.data()), hash.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<uint8_t, KeySize> out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return errHKDF;
  }
  auto key = secret::NewKey(out);
  // Wipes the stack copy; unlike a plain memset, this call is not optimized away.
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

Result<Keys> deriveKeys(record::Cipher cipher, std::span<const uint8_t> hash, const noise::CipherState& c2s,
                        const noise::CipherState& s2c, bool initiator) {
  auto up = recordKey(c2s.Key(), hash, "c2s", cipher);
  if (!up) return up.error();
  auto down = recordKey(s2c.Key(), hash, "s2c", cipher);
  if (!down) return down.error();
  // Each side gets its own sending direction first, so the initiator's first key is the
  // responder's second.
  if (initiator) return Keys{cipher, *up, *down};
  return Keys{cipher, *down, *up};
}

}  // namespace vrx::handshake
