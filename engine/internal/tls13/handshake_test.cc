// The client's handshake against a scripted server half: every certificate
// key type, record boundaries anywhere, compressed certificates and the
// messages the client must refuse.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/testserver.h"
#include "engine/internal/tls13/verify.h"

namespace vrx::tls13 {
namespace {

std::vector<uint8_t> selfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  bool noDigest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  X509_sign(x, key, noDigest ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::vector<uint8_t> message(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> m;
  PutU8(m, type);
  PutU24(m, static_cast<uint32_t>(body.size()));
  PutBytes(m, body);
  return m;
}

std::vector<uint8_t> certificateBody(std::span<const uint8_t> der) {
  std::vector<uint8_t> b;
  PutU8(b, 0);
  LengthPrefix list(b, 3);
  if (!der.empty()) {
    PutU24(b, static_cast<uint32_t>(der.size()));
    PutBytes(b, der);
    PutU16(b, 0);
  }
  list.Close();
  return b;
}

std::vector<uint8_t> encryptedExtensions(std::string_view alpn = "http/1.1", bool settings = false) {
  std::vector<uint8_t> b;
  LengthPrefix exts(b, 2);
  if (!alpn.empty()) {
    PutU16(b, ExtALPN);
    LengthPrefix ext(b, 2);
    LengthPrefix list(b, 2);
    PutU8(b, static_cast<uint8_t>(alpn.size()));
    b.insert(b.end(), alpn.begin(), alpn.end());
    list.Close();
    ext.Close();
  }
  if (settings) {
    PutU16(b, ExtApplicationSettings);
    PutU16(b, 0);
  }
  exts.Close();
  return message(MsgEncryptedExtensions, b);
}

std::vector<uint8_t> compress(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()));
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

std::vector<uint8_t> compressedCertificate(std::span<const uint8_t> certBody, uint16_t algorithm = 2,
                                           size_t statedLen = 0) {
  std::vector<uint8_t> b;
  PutU16(b, algorithm);
  PutU24(b, static_cast<uint32_t>(statedLen ? statedLen : certBody.size()));
  auto c = compress(certBody);
  PutU24(b, static_cast<uint32_t>(c.size()));
  PutBytes(b, c);
  return message(MsgCompressedCertificate, b);
}

// One handshake between the client and a scripted server.
struct exchange {
  std::unique_ptr<Client> client;
  std::unique_ptr<TestServer> server;
  std::vector<std::vector<uint8_t>> seen;  // what the certificate check got
  Error checkResult;

  explicit exchange(uint16_t suite = 0x1301) {
    auto c = Client::Start({"node.example", [this](auto certs) {
                              for (auto der : certs) seen.emplace_back(der.begin(), der.end());
                              return checkResult;
                            }});
    EXPECT_TRUE(c);
    client = std::move(*c);
    auto s = TestServer::Answer(client->Output(), suite);
    EXPECT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    client->Consume(client->Output().size());
    EXPECT_TRUE(client->Feed(server->HelloRecord()));
  }

  Result<void> send(size_t recordSize = MaxPlaintext) { return client->Feed(server->Flight(recordSize)); }
};

struct keyCase {
  const char* name;
  const char* algorithm;
  const char* param;
  uint16_t scheme;
};

TEST(Handshake, EveryLeafKeyType) {
  keyCase cases[] = {
      {"p256", "EC", "P-256", SchemeECDSAP256SHA256},    {"p384", "EC", "P-384", SchemeECDSAP384SHA384},
      {"pss256", "RSA", nullptr, SchemeRSAPSSRSAESHA256}, {"pss384", "RSA", nullptr, SchemeRSAPSSRSAESHA384},
      {"pss512", "RSA", nullptr, SchemeRSAPSSRSAESHA512}, {"ed25519", "ED25519", nullptr, SchemeEd25519},
  };
  PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PKey key(std::string_view(tc.algorithm) == "RSA" ? (EVP_PKEY_up_ref(rsa.get()), rsa.get())
             : tc.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, tc.algorithm, tc.param)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, tc.algorithm));
    auto der = selfSigned(key.get());
    exchange x;
    x.server->Add(encryptedExtensions());
    x.server->Add(message(MsgCertificate, certificateBody(der)));
    x.server->Add(x.server->CertificateVerify(key.get(), tc.scheme));
    x.server->Add(x.server->Finished());
    auto r = x.send();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(x.client->HandshakeComplete());
    EXPECT_EQ(x.client->ALPN(), "http/1.1");
    ASSERT_EQ(x.seen.size(), 1u);
    EXPECT_EQ(x.seen[0], der);
    // The client's flight: the compatibility ChangeCipherSpec, then its
    // Finished in one protected record.
    auto out = x.client->Output();
    ASSERT_GT(out.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), (std::vector<uint8_t>{20, 3, 3, 0, 1, 1}));
    EXPECT_EQ(out[6], ContentApplicationData);
    EXPECT_EQ(out.size(), 6 + RecordHeaderLen + 4 + 32 + SealOverhead);
  }
}

TEST(Handshake, RecordBoundariesAnywhere) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = selfSigned(key.get());
  for (size_t recordSize : {size_t{1}, size_t{3}, size_t{200}, MaxPlaintext}) {
    SCOPED_TRACE(recordSize);
    exchange x(0x1302);  // the SHA-384 schedule
    // A middlebox-compatibility ChangeCipherSpec from the server is ignored.
    ASSERT_TRUE(x.client->Feed(std::vector<uint8_t>{20, 3, 3, 0, 1, 1}));
    x.server->Add(encryptedExtensions("h2"));
    x.server->Add(message(MsgCertificate, certificateBody(der)));
    x.server->Add(x.server->CertificateVerify(key.get(), SchemeECDSAP256SHA256));
    x.server->Add(x.server->Finished());
    auto flight = x.server->Flight(recordSize);
    // Fed in uneven slices unrelated to the records.
    for (size_t at = 0; at < flight.size(); at += 97) {
      auto r = x.client->Feed(std::span<const uint8_t>(flight).subspan(at, std::min<size_t>(97, flight.size() - at)));
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_TRUE(x.client->HandshakeComplete());
    EXPECT_EQ(x.client->ALPN(), "h2");
    EXPECT_EQ(x.client->CipherSuite(), 0x1302);
  }
}

TEST(Handshake, CompressedCertificate) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = selfSigned(key.get());
  auto body = certificateBody(der);
  exchange x;
  x.server->Add(encryptedExtensions());
  x.server->Add(compressedCertificate(body));
  x.server->Add(x.server->CertificateVerify(key.get(), SchemeECDSAP256SHA256));
  x.server->Add(x.server->Finished());
  auto r = x.send();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(x.client->HandshakeComplete());
  ASSERT_EQ(x.seen.size(), 1u);
  EXPECT_EQ(x.seen[0], der);
}

TEST(Handshake, RefusedServerFlights) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = selfSigned(key.get());
  auto body = certificateBody(der);
  const Error checkFailed = errs::New("check failed");
  struct {
    const char* name;
    std::function<void(TestServer&)> script;
    Error want;
    Error check;
  } cases[] = {
      {"application settings accepted by the server",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", true)); }, ErrUnsupported, {}},
      {"protocol not offered", [](TestServer& s) { s.Add(encryptedExtensions("spdy/3")); }, ErrProtocol, {}},
      {"certificate first", [&](TestServer& s) { s.Add(message(MsgCertificate, body)); }, ErrProtocol, {}},
      {"client certificate requested",
       [](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificateRequest, std::vector<uint8_t>{0, 0, 0}));
       },
       ErrUnsupported, {}},
      {"no certificate",
       [](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificate, certificateBody({})));
       },
       ErrProtocol, {}},
      {"the caller's check refuses",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificate, body));
       },
       checkFailed, checkFailed},
      {"compressed with an algorithm not offered",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(compressedCertificate(body, 1));
       },
       ErrProtocol, {}},
      {"compressed length overstated",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(compressedCertificate(body, 2, body.size() + 1));
       },
       ErrProtocol, {}},
      {"compressed length understated",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(compressedCertificate(body, 2, body.size() - 1));
       },
       ErrProtocol, {}},
      {"compressed beyond the limit",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(compressedCertificate(body, 2, maxHandshakeMessage + 1));
       },
       ErrTooLarge, {}},
      {"pkcs1 signature",
       [&](TestServer& s) {
         PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificate, certificateBody(selfSigned(rsa.get()))));
         s.Add(s.CertificateVerify(rsa.get(), 0x0401));
       },
       ErrSignature, {}},
      {"finished too early",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificate, body));
         s.Add(s.Finished());
       },
       ErrProtocol, {}},
      {"finished over another transcript",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(message(MsgCertificate, body));
         auto early = s.Finished();
         s.Add(s.CertificateVerify(key.get(), SchemeECDSAP256SHA256));
         s.Add(early);
       },
       ErrFinished, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    exchange x;
    x.checkResult = tc.check;
    tc.script(*x.server);
    auto r = x.send();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), tc.want)) << r.error().Message();
    EXPECT_FALSE(x.client->HandshakeComplete());
  }
}

}  // namespace
}  // namespace vrx::tls13
