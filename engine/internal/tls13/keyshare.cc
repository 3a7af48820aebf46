/*
 * Makes the client's key pair for one named group and later turns the server's share into a shared
 * secret. Generate fills public_ with the bytes to send and puts the private half in key_, or in
 * hybrid_ for the hybrid group. Finish switches on the stored group_, so it reads the member that
 * Generate filled. A default-constructed object has group 0, which Finish refuses with an error.
 */
#include "engine/internal/tls13/keyshare.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/hybrid.h"

namespace vrx::tls13 {

namespace {

struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;

// The uncompressed point's length on the NIST curves: 0x04, x, y.
size_t pointLen(uint16_t group) { return group == GroupP256 ? 65 : 97; }

}  // namespace

// The special members are defined in this source because the header only forward-declares
// HybridKey, and unique_ptr needs the complete type to destroy it.
KeyShare::KeyShare() = default;
KeyShare::KeyShare(KeyShare&&) noexcept = default;
KeyShare& KeyShare::operator=(KeyShare&&) noexcept = default;
KeyShare::~KeyShare() = default;

Result<KeyShare> KeyShare::Generate(uint16_t group) {
  KeyShare k;
  k.group_ = group;
  switch (group) {
    case GroupX25519: {
      k.public_.resize(X25519KeyLen);
      auto key = NewX25519(std::span<uint8_t, X25519KeyLen>(k.public_.data(), X25519KeyLen));
      if (!key) return key.error();
      k.key_ = std::move(*key);
      return k;
    }
    case GroupP256:
    case GroupP384: {
      k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group == GroupP256 ? "P-256" : "P-384"));
      uint8_t* pub = nullptr;
      // OpenSSL allocates pub and the caller frees it. If key generation failed, len is 0 and pub
      // stays null, which OPENSSL_free accepts; public_ then stays empty, and that is the one sign
      // of failure tested below.
      size_t len = k.key_ ? EVP_PKEY_get1_encoded_public_key(k.key_.get(), &pub) : 0;
      if (len == pointLen(group)) k.public_.assign(pub, pub + len);
      OPENSSL_free(pub);
      if (k.public_.empty()) return errs::Errorf("tls: key generation for group 0x%04x failed", group);
      return k;
    }
    case GroupX25519MLKEM768: {
      // The hybrid share carries an X25519 key of its own, as the browser's
      // does; repeating the plain share's key there would set the greeting
      // apart.
      auto key = HybridKey::Generate();
      if (!key) return key.error();
      k.hybrid_ = std::make_unique<HybridKey>(std::move(*key));
      k.public_.assign(k.hybrid_->Share().begin(), k.hybrid_->Share().end());
      return k;
    }
    default:
      return errs::Errorf("tls: no key exchange for group 0x%04x", group);
  }
}

Result<Secret> KeyShare::Finish(std::span<const uint8_t> serverShare) const {
  switch (group_) {
    case GroupX25519: {
      Secret out;
      // The secret is written straight into out's own buffer, so no second copy of it needs
      // wiping.
      auto r = X25519Shared(key_.get(), serverShare, out.Resize(X25519KeyLen).first<X25519KeyLen>());
      if (!r) return r.error();
      return out;
    }
    case GroupP256:
    case GroupP384: {
      // Only the uncompressed form is defined for TLS 1.3; OpenSSL checks
      // that the point lies on the curve.
      if (serverShare.size() != pointLen(group_) || serverShare[0] != 0x04) {
        return errs::Errorf("%w: EC share of %d bytes", ErrProtocol, serverShare.size());
      }
      char p256[] = "P-256", p384[] = "P-384";
      // The parameters hold pointers, not copies: the name arrays and serverShare must stay alive
      // until EVP_PKEY_fromdata has run. A size of 0 makes OpenSSL take the string's own length.
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_ == GroupP256 ? p256 : p384, 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(serverShare.data()),
                                            serverShare.size()),
          OSSL_PARAM_construct_end()};
      PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      EVP_PKEY* raw = nullptr;
      if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
          EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return errs::Errorf("%w: EC share is not a point on the curve", ErrProtocol);
      }
      PKey peer(raw);
      PKeyCtx dctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
      Secret out;
      const size_t want = group_ == GroupP256 ? 32 : 48;
      // n goes in as the buffer's capacity and comes back as the bytes written. The secret is the
      // x coordinate alone, 32 or 48 bytes.
      size_t n = want;
      if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
          EVP_PKEY_derive(dctx.get(), out.Resize(want).data(), &n) != 1 || n != want) {
        return errs::Errorf("%w: EC share does not derive", ErrProtocol);
      }
      return out;
    }
    case GroupX25519MLKEM768:
      // A moved-from KeyShare keeps its group_ but loses hybrid_, so Finish must be called on the
      // object that now holds the key.
      return hybrid_->Finish(serverShare);
    default:
      return errs::Errorf("%w: no key share of group 0x%04x", ErrProtocol, group_);
  }
}

}  // namespace vrx::tls13
