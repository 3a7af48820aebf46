#include "engine/internal/carrier/nodecert.h"

#include <ctime>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "engine/internal/carrier/tlspin.h"

namespace vrx::carrier {
namespace {

X509* parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

TEST(NodeCertificate, SelfSignedServerCertificate) {
  auto gen = GenerateCertificate("203.0.113.7");
  ASSERT_TRUE(gen) << gen.error().Message();
  EXPECT_EQ(gen->KeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::unique_ptr<X509, decltype(&X509_free)> x(parse(gen->CertificatePEM), X509_free);
  ASSERT_TRUE(x);

  char cn[64] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "203.0.113.7");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), -1);

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 256);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);

  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_GE(X509_get_ext_by_NID(x.get(), NID_basic_constraints, -1), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  // Valid from an hour ago to ten calendar years ahead.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x.get()));
  EXPECT_NEAR(days * 86400 + secs, -3600, 60);
  ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x.get()));
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3653);
}

TEST(NodeCertificate, SerialsAreNeverZero) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // what the source gives, 16 at a time
    std::optional<std::array<uint8_t, 16>> want;
  };
  std::array<uint8_t, 16> one{}, top{};
  one[15] = 1;
  top.fill(0xFF);
  top[0] = 0x7F;
  std::vector<uint8_t> zero(16, 0), justSign(16, 0);
  justSign[0] = 0x80;
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"zero is drawn again", join({zero, std::vector<uint8_t>(one.begin(), one.end())}), one},
      {"the sign bit is cleared", std::vector<uint8_t>(16, 0xFF), top},
      {"only the sign bit set counts as zero", join({justSign, std::vector<uint8_t>(one.begin(), one.end())}), one},
      {"zeros for ever", join({zero, zero, zero, zero, zero}), std::nullopt},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    auto fill = [&](std::span<uint8_t> out) {
      if (at + out.size() > c.bytes.size()) return false;
      std::copy_n(c.bytes.begin() + static_cast<ptrdiff_t>(at), out.size(), out.begin());
      at += out.size();
      return true;
    };
    auto got = drawSerial(fill);
    ASSERT_EQ(bool(got), c.want.has_value()) << c.name;
    if (got) EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(NodeCertificate, PinIsTheKeysHash) {
  auto a = GenerateCertificate("a");
  auto b = GenerateCertificate("a");
  ASSERT_TRUE(a && b);
  auto pinA = Pin(a->CertificatePEM);
  auto pinB = Pin(b->CertificatePEM);
  ASSERT_TRUE(pinA && pinB);
  EXPECT_NE(*pinA, *pinB);

  std::unique_ptr<X509, decltype(&X509_free)> x(parse(a->CertificatePEM), X509_free);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::vector<uint8_t> cert(der, der + n);
  OPENSSL_free(der);
  std::span<const uint8_t> certs[] = {cert};
  EXPECT_FALSE(checkPin(certs, *pinA));
  EXPECT_TRUE(errs::Is(checkPin(certs, *pinB), ErrPin));
  EXPECT_TRUE(errs::Is(checkPin({}, *pinA), ErrPin));
  std::vector<uint8_t> junk(cert.begin(), cert.begin() + 40);
  std::span<const uint8_t> bad[] = {junk};
  EXPECT_TRUE(errs::Is(checkPin(bad, *pinA), ErrPin));
}

TEST(NodeCertificate, PinRefusesWhatIsNotACertificate) {
  auto a = GenerateCertificate("a");
  ASSERT_TRUE(a);
  std::string truncated = a->CertificatePEM;
  truncated.erase(40, 20);
  for (const std::string& pem : {std::string(), std::string("not pem"), a->KeyPEM, truncated}) {
    auto pin = Pin(pem);
    ASSERT_FALSE(pin);
    EXPECT_TRUE(errs::Is(pin.error(), ErrCertificate));
  }
}

TEST(NodeCertificate, ServerTLSNeedsAMatchingPair) {
  auto a = GenerateCertificate("a");
  auto b = GenerateCertificate("b");
  ASSERT_TRUE(a && b);
  auto ok = ServerTLS(a->CertificatePEM, a->KeyPEM);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ok->get()), TLS1_2_VERSION);

  struct {
    std::string cert, key;
  } cases[] = {{a->CertificatePEM, b->KeyPEM}, {"", a->KeyPEM}, {a->CertificatePEM, "junk"}};
  for (const auto& c : cases) {
    auto r = ServerTLS(c.cert, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrCertificate)) << r.error().Message();
  }
}

}  // namespace
}  // namespace vrx::carrier
