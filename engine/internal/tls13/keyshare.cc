#include "engine/internal/tls13/keyshare.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/clienthello.h"
#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {

namespace {

struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;

// The uncompressed point's length on the NIST curves: 0x04, x, y.
size_t pointLen(uint16_t group) { return group == GroupP256 ? 65 : 97; }

Result<Secret> derive(EVP_PKEY* mine, EVP_PKEY* peer, size_t want) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  Secret out;
  size_t n = want;
  // OpenSSL refuses an all-zero X25519 result, which a low-order point gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.Resize(want).data(), &n) != 1 || n != want) {
    return errs::Errorf("%w: key share does not derive", ErrProtocol);
  }
  return out;
}

}  // namespace

Result<KeyShare> KeyShare::Generate(uint16_t group) {
  KeyShare k;
  k.group_ = group;
  switch (group) {
    case GroupX25519: {
      k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      k.public_.resize(32);
      size_t len = 32;
      if (!k.key_ || EVP_PKEY_get_raw_public_key(k.key_.get(), k.public_.data(), &len) != 1 || len != 32) break;
      return k;
    }
    case GroupP256:
    case GroupP384: {
      k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group == GroupP256 ? "P-256" : "P-384"));
      if (!k.key_) break;
      uint8_t* pub = nullptr;
      size_t len = EVP_PKEY_get1_encoded_public_key(k.key_.get(), &pub);
      if (len != pointLen(group)) {
        OPENSSL_free(pub);
        break;
      }
      k.public_.assign(pub, pub + len);
      OPENSSL_free(pub);
      return k;
    }
    case GroupX25519MLKEM768: {
      // The hybrid share carries an X25519 key of its own, as the browser's
      // does; repeating the plain share's key there would set the greeting
      // apart.
      auto x = Generate(GroupX25519);
      if (!x) return x.error();
      k.public_.resize(MLKEMEncapsulationKeyLen);
      RandomMLKEMKey(std::span<uint8_t, MLKEMEncapsulationKeyLen>(k.public_.data(), MLKEMEncapsulationKeyLen));
      k.public_.insert(k.public_.end(), x->public_.begin(), x->public_.end());
      k.key_ = std::move(x->key_);
      return k;
    }
    default:
      return errs::Errorf("tls: no key exchange for group 0x%04x", group);
  }
  return errs::Errorf("tls: key generation for group 0x%04x failed", group);
}

Result<Secret> KeyShare::Finish(std::span<const uint8_t> serverShare) const {
  switch (group_) {
    case GroupX25519: {
      if (serverShare.size() != 32) return errs::Errorf("%w: X25519 share of %d bytes", ErrProtocol, serverShare.size());
      PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverShare.data(), 32));
      if (!peer) return errs::Errorf("%w: X25519 share", ErrProtocol);
      return derive(key_.get(), peer.get(), 32);
    }
    case GroupP256:
    case GroupP384: {
      // Only the uncompressed form is defined for TLS 1.3; OpenSSL checks
      // that the point lies on the curve.
      if (serverShare.size() != pointLen(group_) || serverShare[0] != 0x04) {
        return errs::Errorf("%w: EC share of %d bytes", ErrProtocol, serverShare.size());
      }
      char curve[] = "P-256", p384[] = "P-384";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_ == GroupP256 ? curve : p384, 0),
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
      return derive(key_.get(), peer.get(), group_ == GroupP256 ? 32 : 48);
    }
    default:
      return errs::Errorf("%w: post-quantum key share", ErrUnsupported);
  }
}

}  // namespace vrx::tls13
