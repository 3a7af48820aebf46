/*
 * Checks VerifySignature against signatures made by SignAs with fresh keys, and CertificateKey
 * against input that is no certificate. A table pairs the scheme used for signing with the one
 * claimed to the verifier, so refusals by key type, curve, digest and padding are all covered.
 */
#include "engine/internal/tls13/verify.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/testserver.h"

namespace vrx::tls13 {
namespace {

TEST(VerifySignature, SchemesAndKeys) {
  PKey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PKey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::vector<uint8_t> hash(32, 0xab);
  auto content = ServerVerifyContent(hash);
  ASSERT_EQ(content.size(), 64 + 33 + 1 + 32u);

  // The keys stay owned by the PKey variables above; the table only borrows them. With the PKCS #1
  // row SignAs does make a signature, so the refusal comes from the scheme.
  struct {
    const char* name;
    EVP_PKEY* key;
    uint16_t signedWith, claimed;
    bool ok;
  } cases[] = {
      {"p256", p256.get(), SchemeECDSAP256SHA256, SchemeECDSAP256SHA256, true},
      {"p384", p384.get(), SchemeECDSAP384SHA384, SchemeECDSAP384SHA384, true},
      {"pss256", rsa.get(), SchemeRSAPSSRSAESHA256, SchemeRSAPSSRSAESHA256, true},
      {"pss384", rsa.get(), SchemeRSAPSSRSAESHA384, SchemeRSAPSSRSAESHA384, true},
      {"pss512", rsa.get(), SchemeRSAPSSRSAESHA512, SchemeRSAPSSRSAESHA512, true},
      {"ed25519", ed.get(), SchemeEd25519, SchemeEd25519, true},
      {"p384 key named p256", p384.get(), SchemeECDSAP384SHA384, SchemeECDSAP256SHA256, false},
      {"p256 key named p384", p256.get(), SchemeECDSAP256SHA256, SchemeECDSAP384SHA384, false},
      {"pkcs1 forbidden", rsa.get(), 0x0401, 0x0401, false},
      {"ecdsa scheme on rsa", rsa.get(), SchemeRSAPSSRSAESHA256, SchemeECDSAP256SHA256, false},
      {"digest mismatch", rsa.get(), SchemeRSAPSSRSAESHA256, SchemeRSAPSSRSAESHA384, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sig = SignAs(tc.key, tc.signedWith, content);
    auto r = VerifySignature(tc.key, tc.claimed, content, sig);
    EXPECT_EQ(bool(r), tc.ok);
    // A scheme that does not fit and a signature that does not verify must carry the same error.
    if (!r) {
      EXPECT_TRUE(errs::Is(r.error(), ErrSignature));
    }
    if (tc.ok) {
      // The same signature over another transcript fails.
      auto other = content;
      // This flips one bit in the last byte of the transcript hash.
      other.back() ^= 1;
      EXPECT_FALSE(VerifySignature(tc.key, tc.claimed, other, sig));
    }
  }
}

TEST(VerifySignature, CertificateKeyNeedsWholeDER) {
  // The outer length is right, 3 bytes, but the contents are no certificate, so the parse itself
  // fails.
  EXPECT_TRUE(errs::Is(CertificateKey(std::vector<uint8_t>{0x30, 0x03, 1, 2, 3}).error(), ErrSignature));
  EXPECT_FALSE(CertificateKey({}));
}

}  // namespace
}  // namespace vrx::tls13
