/*
 * Takes the public key out of a DER certificate and checks a TLS 1.3 signature with it.
 * VerifySignature first matches the scheme to the key's type and curve, and only then runs the
 * cryptography over content such as ServerVerifyContent builds. Failures are reported as
 * ErrSignature, with a message that tells the cause.
 */
#include "engine/internal/tls13/verify.h"

#include <cstring>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {

namespace {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The EC curve of a key, or an empty text.
std::string curveOf(EVP_PKEY* key) {
  // A key without a named group gives an empty text, which equals neither curve name compared
  // below.
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

}  // namespace

Result<PKey> CertificateKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so a certificate with bytes left over is refused too.
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    return errs::Errorf("%w: leaf certificate does not parse", ErrSignature);
  }
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
  // next.
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (key == nullptr) return errs::Errorf("%w: leaf certificate key unusable", ErrSignature);
  return PKey(key);
}

Result<void> VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content,
                             std::span<const uint8_t> signature) {
  // Ed25519 hashes internally and takes no digest.
  const EVP_MD* md = nullptr;
  bool fits = false, pss = false;
  const int type = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case SchemeECDSAP256SHA256:
      fits = type == EVP_PKEY_EC && curveOf(key) == "prime256v1";
      md = EVP_sha256();
      break;
    case SchemeECDSAP384SHA384:
      fits = type == EVP_PKEY_EC && curveOf(key) == "secp384r1";
      md = EVP_sha384();
      break;
    case SchemeRSAPSSRSAESHA256:
    case SchemeRSAPSSRSAESHA384:
    case SchemeRSAPSSRSAESHA512:
      // A key whose own type is RSASSA-PSS has another id and does not fit these rsae schemes.
      fits = type == EVP_PKEY_RSA;
      pss = true;
      md = scheme == SchemeRSAPSSRSAESHA256 ? EVP_sha256()
           : scheme == SchemeRSAPSSRSAESHA384 ? EVP_sha384()
                                              : EVP_sha512();
      break;
    case SchemeEd25519:
      fits = type == EVP_PKEY_ED25519;
      break;
    default:
      break;
  }
  if (!fits) {
    return errs::Errorf("%w: scheme 0x%04x does not fit the certificate's key", ErrSignature, scheme);
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  // pctx belongs to ctx and exists only after the init. The salt must be as long as the digest, 32
  // bytes for SHA-256.
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
  // counts as success.
  if (ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), content.data(), content.size()) == 1) {
    return {};
  }
  return errs::Errorf("%w: signature with scheme 0x%04x does not verify", ErrSignature, scheme);
}

std::vector<uint8_t> ServerVerifyContent(std::span<const uint8_t> transcriptHash) {
  constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
  // Filling everything with 0x20 makes the 64 leading spaces; the rest is overwritten. A 32-byte
  // hash gives 64 + 33 + 1 + 32 = 130 bytes.
  std::vector<uint8_t> out(64 + context.size() + 1 + transcriptHash.size(), 0x20);
  std::memcpy(out.data() + 64, context.data(), context.size());
  out[64 + context.size()] = 0;
  std::memcpy(out.data() + 64 + context.size() + 1, transcriptHash.data(), transcriptHash.size());
  return out;
}

}  // namespace vrx::tls13
