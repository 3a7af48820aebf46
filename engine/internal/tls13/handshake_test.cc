// The client's handshake against a scripted server half: every certificate
// key type, record boundaries anywhere, compressed certificates and the
// messages the client must refuse.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/testserver.h"
#include "engine/internal/tls13/verify.h"

namespace vrx::tls13 {
namespace {

// A raw extension for the server to send. The body is written as it stands behind its type and a
// two-byte length, so it can be malformed on purpose.
struct ext {
  uint16_t type;
  std::vector<uint8_t> body;
};

// Builds an EncryptedExtensions message: the extras first, then ALPN, then application settings.
// An empty alpn leaves that extension out. Nothing is checked against what the client offered,
// which lets the refusal cases send forbidden answers.
std::vector<uint8_t> encryptedExtensions(std::string_view alpn = "http/1.1", bool settings = false,
                                         const std::vector<ext>& extra = {}) {
  std::vector<uint8_t> b;
  LengthPrefix exts(b, 2);
  for (const auto& e : extra) {
    PutU16(b, e.type);
    PutU16(b, static_cast<uint16_t>(e.body.size()));
    PutBytes(b, e.body);
  }
  if (!alpn.empty()) {
    PutU16(b, ExtALPN);
    // The prefixes nest, so they close from the inside out. For "h2" the name entry is 3 bytes (2,
    // 'h', '2'), which makes the list length 3 and the extension length 5, as the extension also
    // counts the list's own two-byte length.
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
  return HandshakeMessage(MsgEncryptedExtensions, b);
}

// Brotli-compresses in one call. The buffer starts at the library's worst-case size; n carries
// that capacity in and the compressed length out, and the vector is then cut to it.
std::vector<uint8_t> compress(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(in.size()));
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

// Wraps a Certificate body as a CompressedCertificate message. The data is Brotli whatever
// algorithm says, so a different number makes the label wrong and leaves the data sound. A
// statedLen of 0 means the true length, so a stated length of zero cannot be asked for here.
std::vector<uint8_t> compressedCertificate(std::span<const uint8_t> certBody, uint16_t algorithm = 2,
                                           size_t statedLen = 0) {
  std::vector<uint8_t> b;
  PutU16(b, algorithm);
  PutU24(b, static_cast<uint32_t>(statedLen ? statedLen : certBody.size()));
  auto c = compress(certBody);
  PutU24(b, static_cast<uint32_t>(c.size()));
  PutBytes(b, c);
  return HandshakeMessage(MsgCompressedCertificate, b);
}

// One handshake between the client and a scripted server.
struct exchange {
  std::unique_ptr<Client> client;
  std::unique_ptr<TestServer> server;
  std::vector<std::vector<uint8_t>> seen;  // what the certificate check got
  Error checkResult;

  // Runs the hello exchange, so a new object is ready for the server's encrypted flight. The
  // certificate callback holds this object's address: an exchange must stay where it was built
  // while the check can still run. connected() completes the handshake before it returns its
  // exchange.
  explicit exchange(uint16_t suite = 0x1301, uint16_t group = GroupX25519) {
    auto c = Client::Start({"node.example", [this](auto certs) {
                              // The certificates are copied so that a test can compare them after
                              // the callback has returned.
                              for (auto der : certs) seen.emplace_back(der.begin(), der.end());
                              // Read when the check runs, not when the client starts, so a test
                              // can set checkResult after construction. An empty Error lets the
                              // certificate pass.
                              return checkResult;
                            }});
    EXPECT_TRUE(c);
    client = std::move(*c);
    // The server answers the client's greeting straight from its output buffer, so this has to
    // come before that output is consumed.
    auto s = TestServer::Answer(client->Output(), suite, group);
    EXPECT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    // Dropping the greeting makes the next Output() begin with the client's answer to the flight.
    // Tests that look at fixed offsets or count records depend on that.
    client->Consume(client->Output().size());
    EXPECT_TRUE(client->Feed(server->HelloRecord()));
  }

  // Feeds the messages added to the server so far as one flight, split into records of at most
  // recordSize bytes of content.
  Result<void> send(size_t recordSize = MaxPlaintext) { return client->Feed(server->Flight(recordSize)); }
};

// A leaf key to generate and the signature scheme it must prove itself with. param is the curve
// name for EC and null for RSA, whose size is fixed in the test.
struct keyCase {
  const char* name;
  const char* algorithm;
  const char* param;
  uint16_t scheme;
};

// Runs a full handshake for each row of the table. A pass needs the client to accept the scheme,
// verify the signature and hand the exact DER to the caller's check.
TEST(Handshake, EveryLeafKeyType) {
  keyCase cases[] = {
      {"p256", "EC", "P-256", SchemeECDSAP256SHA256},    {"p384", "EC", "P-384", SchemeECDSAP384SHA384},
      {"pss256", "RSA", nullptr, SchemeRSAPSSRSAESHA256}, {"pss384", "RSA", nullptr, SchemeRSAPSSRSAESHA384},
      {"pss512", "RSA", nullptr, SchemeRSAPSSRSAESHA512},
  };
  // RSA generation is slow, so the three PSS rows share one key. The size is passed as size_t
  // because EVP_PKEY_Q_keygen reads it as a variadic argument of that type.
  PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both key and rsa release a reference when they go, so the shared RSA key needs an extra one
    // for each round. Without it the first round would free the key under the later ones.
    PKey key(std::string_view(tc.algorithm) == "RSA" ? (EVP_PKEY_up_ref(rsa.get()), rsa.get())
             : tc.param ? EVP_PKEY_Q_keygen(nullptr, nullptr, tc.algorithm, tc.param)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, tc.algorithm));
    auto der = SelfSigned(key.get());
    exchange x;
    x.server->Add(encryptedExtensions());
    x.server->Add(HandshakeMessage(MsgCertificate, CertificateBody(der)));
    // The signature covers the transcript so far, so this call must follow the adding of
    // Certificate. In the same way Finished is made after CertificateVerify has been added.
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
    // Guards the fixed offsets below: the first six bytes and the type byte of the record after
    // them.
    ASSERT_GT(out.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), (std::vector<uint8_t>{20, 3, 3, 0, 1, 1}));
    EXPECT_EQ(out[6], ContentApplicationData);
    // After the 6-byte ChangeCipherSpec comes one record: its header, a 4-byte handshake header,
    // 32 bytes of verify data and what sealing adds. The 32 is the SHA-256 length of suite 0x1301;
    // a SHA-384 suite would give 48.
    EXPECT_EQ(out.size(), 6 + RecordHeaderLen + 4 + 32 + SealOverhead);
  }
}

// The server may finish either share the greeting sends.
TEST(Handshake, EitherOfferedGroup) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = SelfSigned(key.get());
  for (uint16_t group : {GroupX25519, GroupX25519MLKEM768}) {
    SCOPED_TRACE(group);
    exchange x(0x1301, group);
    x.server->Add(encryptedExtensions());
    x.server->Add(HandshakeMessage(MsgCertificate, CertificateBody(der)));
    x.server->Add(x.server->CertificateVerify(key.get(), SchemeECDSAP256SHA256));
    x.server->Add(x.server->Finished());
    auto r = x.send();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(x.client->HandshakeComplete());
    // The client's Finished opens with the keys both sides derived.
    auto recs = x.server->ReadClient(x.client->Output());
    // ReadClient reports the type found inside the protected record. On the wire the second record
    // is marked as application data, so seeing a handshake type here means that it was decrypted.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].Type, ContentHandshake);
  }
}

TEST(Handshake, RecordBoundariesAnywhere) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = SelfSigned(key.get());
  // Size 1 puts every byte in a record of its own and 3 splits even the 4-byte handshake headers.
  // 200 cuts inside longer messages, and MaxPlaintext packs as much as a record may hold.
  for (size_t recordSize : {size_t{1}, size_t{3}, size_t{200}, MaxPlaintext}) {
    SCOPED_TRACE(recordSize);
    exchange x(0x1302);  // the SHA-384 schedule
    // A middlebox-compatibility ChangeCipherSpec from the server is ignored.
    ASSERT_TRUE(x.client->Feed(std::vector<uint8_t>{20, 3, 3, 0, 1, 1}));
    x.server->Add(encryptedExtensions("h2"));
    x.server->Add(HandshakeMessage(MsgCertificate, CertificateBody(der)));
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

// The caller's check must see the unpacked certificate, while CertificateVerify and Finished cover
// the handshake messages as they were sent. The client therefore has to hash the compressed
// message, not the Certificate it unpacks from it.
TEST(Handshake, CompressedCertificate) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = SelfSigned(key.get());
  auto body = CertificateBody(der);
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

// Each case scripts a flight that the client must refuse, and names the error for the caller and
// the alert for the server. Both are compared, because many cases share ErrProtocol and differ in
// the alert.
TEST(Handshake, RefusedServerFlights) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto der = SelfSigned(key.get());
  auto body = CertificateBody(der);
  const Error checkFailed = errs::New("check failed");
  const std::vector<uint8_t> schemes = {0, 4, 0, 2, 4, 3};  // signature_algorithms: ECDSA P-256
  struct {
    const char* name;
    // Adds the messages of the case to a server that has already sent its hello. A script may stop
    // early, since the client is expected to fail at the last message at the latest.
    std::function<void(TestServer&)> script;
    Error want;
    uint8_t alert;
    // What the certificate check returns. Rows that leave it out get an empty Error, so the check
    // passes and the refusal has to come from somewhere else.
    Error check;
  } cases[] = {
      {"application settings accepted by the server",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", true)); }, ErrUnsupported, alert::UnsupportedExtension},
      {"protocol not offered", [](TestServer& s) { s.Add(encryptedExtensions("spdy/3")); }, ErrProtocol,
       alert::IllegalParameter},
      {"early data accepted", [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{ExtEarlyData, {}}})); },
       ErrProtocol, alert::UnsupportedExtension},
      {"pre-shared key in encrypted extensions",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{ExtPreSharedKey, {0, 0}}})); }, ErrProtocol,
       alert::UnsupportedExtension},
      {"key share in encrypted extensions",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{ExtKeyShare, {0, 0x1d, 0, 0}}})); },
       ErrProtocol, alert::IllegalParameter},
      {"supported versions in encrypted extensions",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{ExtSupportedVersions, {3, 4}}})); },
       ErrProtocol, alert::IllegalParameter},
      {"server name that is not empty",
       [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{ExtServerName, {0, 0}}})); }, ErrProtocol,
       alert::DecodeError},
      {"unknown extension", [](TestServer& s) { s.Add(encryptedExtensions("h2", false, {{0x1234, {}}})); },
       ErrProtocol, alert::UnsupportedExtension},
      {"certificate first", [&](TestServer& s) { s.Add(HandshakeMessage(MsgCertificate, body)); }, ErrProtocol,
       alert::UnexpectedMessage},
      {"certificate request without signature schemes",
       [](TestServer& s) {
         s.Add(encryptedExtensions());
         // An empty context (one zero byte) and an empty extension block (two zero bytes). The
         // message parses, but the signature_algorithms extension that TLS 1.3 requires is absent.
         s.Add(HandshakeMessage(MsgCertificateRequest, std::vector<uint8_t>{0, 0, 0}));
       },
       ErrProtocol, alert::MissingExtension},
      {"two certificate requests",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         // An empty context, then 10 bytes of extensions: the 4-byte header of extension 13 and
         // the 6 bytes of schemes.
         std::vector<uint8_t> cr = {0, 0, 10};
         cr.insert(cr.end(), {0, 13, 0, 6});
         cr.insert(cr.end(), schemes.begin(), schemes.end());
         s.Add(HandshakeMessage(MsgCertificateRequest, cr));
         // The first request is acceptable where it stands, so it is the repetition that is
         // refused.
         s.Add(HandshakeMessage(MsgCertificateRequest, cr));
       },
       ErrProtocol, alert::UnexpectedMessage},
      {"no certificate",
       [](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(HandshakeMessage(MsgCertificate, CertificateBody({})));
       },
       ErrProtocol, alert::DecodeError},
      {"the caller's check refuses",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         // The flight ends here without a CertificateVerify, so the caller's check must run as
         // soon as the certificate arrives. Its own error comes back to the caller, and the server
         // gets CertificateUnknown.
         s.Add(HandshakeMessage(MsgCertificate, body));
       },
       checkFailed, alert::CertificateUnknown, checkFailed},
      {"compressed with an algorithm not offered",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         // The data would decompress correctly as Brotli. The algorithm number alone has to cause
         // the refusal, hence IllegalParameter and not BadCertificate.
         s.Add(compressedCertificate(body, 1));
       },
       ErrProtocol, alert::IllegalParameter},
      {"compressed length overstated",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         // One byte more than the data yields. Together with the next case it pins the rule that
         // the stated and the real length must be equal, not just within bounds.
         s.Add(compressedCertificate(body, 2, body.size() + 1));
       },
       ErrProtocol, alert::BadCertificate},
      {"compressed length understated",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(compressedCertificate(body, 2, body.size() - 1));
       },
       ErrProtocol, alert::BadCertificate},
      {"compressed beyond the limit",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         // The data itself is small; just the stated length passes the limit. ErrTooLarge, where
         // the two cases above give ErrProtocol, shows that the limit is tested as a separate
         // rule.
         s.Add(compressedCertificate(body, 2, maxHandshakeMessage + 1));
       },
       ErrTooLarge, alert::BadCertificate},
      {"pkcs1 signature",
       [&](TestServer& s) {
         PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
         s.Add(encryptedExtensions());
         s.Add(HandshakeMessage(MsgCertificate, CertificateBody(SelfSigned(rsa.get()))));
         // 0x0401 is rsa_pkcs1_sha256, which TLS 1.3 does not allow in CertificateVerify. The
         // answer expected is a failed signature with DecryptError, unlike the Ed25519 case below,
         // which is an illegal parameter.
         s.Add(s.CertificateVerify(rsa.get(), 0x0401));
       },
       ErrSignature, alert::DecryptError},
      // The greeting does not offer Ed25519, although the key would prove
      // itself with it.
      {"ed25519 signature",
       [&](TestServer& s) {
         PKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
         s.Add(encryptedExtensions());
         s.Add(HandshakeMessage(MsgCertificate, CertificateBody(SelfSigned(ed.get()))));
         s.Add(s.CertificateVerify(ed.get(), SchemeEd25519));
       },
       ErrProtocol, alert::IllegalParameter},
      {"finished too early",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(HandshakeMessage(MsgCertificate, body));
         // CertificateVerify is skipped. The Finished matches the transcript at this point, so the
         // order of messages is what the client must object to.
         s.Add(s.Finished());
       },
       ErrProtocol, alert::UnexpectedMessage},
      {"finished over another transcript",
       [&](TestServer& s) {
         s.Add(encryptedExtensions());
         s.Add(HandshakeMessage(MsgCertificate, body));
         // Computed before CertificateVerify joins the transcript but sent after it. The messages
         // arrive in the right order and just the verify data is wrong, so the client gets as far
         // as comparing it.
         auto early = s.Finished();
         s.Add(s.CertificateVerify(key.get(), SchemeECDSAP256SHA256));
         s.Add(early);
       },
       ErrFinished, alert::DecryptError},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    exchange x;
    // Has to be set before the flight is sent, as the certificate check runs inside send().
    x.checkResult = tc.check;
    tc.script(*x.server);
    auto r = x.send();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), tc.want)) << r.error().Message();
    EXPECT_FALSE(x.client->HandshakeComplete());
    // The browser's answer: the compatibility ChangeCipherSpec, then the
    // fatal alert under the handshake keys.
    auto recs = x.server->ReadClient(x.client->Output());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].Type, ContentChangeCipherSpec);
    EXPECT_EQ(recs[1].Type, ContentAlert);
    // An alert is two bytes, level and description; 2 is the fatal level.
    EXPECT_EQ(recs[1].Body, (std::vector<uint8_t>{2, tc.alert}));
  }
}

TEST(Handshake, AnswersACertificateRequestWithAnEmptyCertificate) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  exchange x;
  // What else a server may say in encrypted extensions: an empty server
  // name acknowledgement and its own group preference.
  x.server->Add(encryptedExtensions("h2", false, {{ExtServerName, {}}, {ExtSupportedGroups, {0, 2, 0, 0x17}}}));
  // A 3-byte context "abc", then 10 bytes of extensions: type 13 with a 6-byte body, whose 4-byte
  // list names the schemes 0x0403 and 0x0804.
  std::vector<uint8_t> cr = {3, 'a', 'b', 'c', 0, 10, 0, 13, 0, 6, 0, 4, 0x04, 0x03, 0x08, 0x04};
  x.server->Add(HandshakeMessage(MsgCertificateRequest, cr));
  x.server->Add(HandshakeMessage(MsgCertificate, CertificateBody(SelfSigned(key.get()))));
  x.server->Add(x.server->CertificateVerify(key.get(), SchemeECDSAP256SHA256));
  x.server->Add(x.server->Finished());
  auto r = x.send();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(x.client->HandshakeComplete());
  auto recs = x.server->ReadClient(x.client->Output());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Type, ContentChangeCipherSpec);
  ASSERT_EQ(recs[1].Type, ContentHandshake);
  // Certificate with the request's context and no entries, then Finished,
  // in one record.
  const std::vector<uint8_t> empty = {MsgCertificate, 0, 0, 7, 3, 'a', 'b', 'c', 0, 0, 0};
  // 11 bytes of Certificate plus a 36-byte Finished make 47. An exact size leaves no room for a
  // CertificateVerify, which a client without a certificate does not send.
  ASSERT_EQ(recs[1].Body.size(), empty.size() + 4 + 32);
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), recs[1].Body.begin()));
  EXPECT_EQ(recs[1].Body[empty.size()], MsgFinished);
}

// The first ChangeCipherSpec after the server's hello is tolerated, and an identical second one
// ends the connection with a protocol error.
TEST(Handshake, OneChangeCipherSpecOnly) {
  exchange x;
  const std::vector<uint8_t> ccs = {20, 3, 3, 0, 1, 1};
  ASSERT_TRUE(x.client->Feed(ccs));
  auto r = x.client->Feed(ccs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrProtocol)) << r.error().Message();
}

// A client past its handshake with the scripted server, which then seals
// with its application keys.
exchange connected() {
  // The key and its certificate are made on the first call and shared by the later ones, which
  // saves a key generation per connection.
  static PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  static const std::vector<uint8_t> der = SelfSigned(key.get());
  exchange x;
  x.server->Add(encryptedExtensions());
  x.server->Add(HandshakeMessage(MsgCertificate, CertificateBody(der)));
  x.server->Add(x.server->CertificateVerify(key.get(), SchemeECDSAP256SHA256));
  x.server->Add(x.server->Finished());
  EXPECT_TRUE(x.send());
  EXPECT_TRUE(x.client->HandshakeComplete());
  // The switch to application keys comes after the flight, which had to be sealed with the
  // handshake keys. Output is then emptied, so that tests can count exactly the bytes the client
  // produces from here on.
  x.server->StartApplication();
  x.client->Consume(x.client->Output().size());
  return x;
}

// Returns a sealed KeyUpdate and moves the server to its next keys. The message must be sealed
// before the switch, because the client opens it with the old keys. The final 0 means that no
// update is requested in return.
std::vector<uint8_t> keyUpdate(TestServer& s) {
  auto r = s.Seal(ContentHandshake, std::vector<uint8_t>{MsgKeyUpdate, 0, 0, 1, 0});
  s.UpdateKeys();
  return r;
}

TEST(Connected, KeyUpdatesAreCappedBetweenApplicationData) {
  exchange x = connected();
  const std::vector<uint8_t> hello = {'h', 'i'};
  // Each round uses up the whole allowance and then sends data. The second round can pass only if
  // application data resets the count, as a total over the connection would exceed the cap.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < maxKeyUpdates; ++i) ASSERT_TRUE(x.client->Feed(keyUpdate(*x.server))) << i;
    ASSERT_TRUE(x.client->Feed(x.server->Seal(ContentApplicationData, hello)));
    uint8_t buf[8];
    ASSERT_EQ(*x.client->Read(buf), 2u);
  }
  for (int i = 0; i < maxKeyUpdates; ++i) ASSERT_TRUE(x.client->Feed(keyUpdate(*x.server)));
  // One update beyond the allowance, with no data since the count was last full.
  auto r = x.client->Feed(keyUpdate(*x.server));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrProtocol)) << r.error().Message();
  // The reading side cannot write; the writing side owes the alert and
  // sends it instead of anything else.
  EXPECT_TRUE(x.client->Output().empty());
  EXPECT_TRUE(errs::Is(x.client->Write(hello).error(), ErrClosed));
  EXPECT_EQ(x.client->Output().size(), RecordHeaderLen + 2 + SealOverhead);
  ASSERT_TRUE(x.client->CloseNotify());
  // Output was not consumed, so the same size means that the one alert is still all there is:
  // CloseNotify succeeds without adding a second one.
  EXPECT_EQ(x.client->Output().size(), RecordHeaderLen + 2 + SealOverhead);
}

// Checks that the end of the transport counts as clean just when close_notify came first.
// Otherwise the caller must learn that data may be missing.
TEST(Connected, EndOfInput) {
  struct {
    const char* name;
    std::function<std::vector<uint8_t>(TestServer&)> last;
    bool clean;
  } cases[] = {
      {"after close_notify", [](TestServer& s) { return s.Seal(ContentAlert, std::vector<uint8_t>{1, 0}); }, true},
      {"without close_notify", [](TestServer& s) { return s.Seal(ContentApplicationData, std::vector<uint8_t>{7}); },
       false},
      {"in the middle of a record",
       [](TestServer& s) {
         auto r = s.Seal(ContentAlert, std::vector<uint8_t>{1, 0});
         // Without its last byte the record cannot be opened, so its close_notify does not count.
         // Feed still accepts it, as more bytes could follow.
         r.pop_back();
         return r;
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    exchange x = connected();
    ASSERT_TRUE(x.client->Feed(tc.last(*x.server)));
    uint8_t buf[8];
    // Takes the byte 7 that the second case sent. The read after the end then has no data left to
    // return and must report the truncation.
    ASSERT_TRUE(x.client->Read(buf));
    Error end = x.client->EndOfInput();
    if (tc.clean) {
      EXPECT_FALSE(end) << end.Message();
      EXPECT_TRUE(x.client->PeerClosed());
      continue;
    }
    EXPECT_TRUE(errs::Is(end, ErrTruncated)) << end.Message();
    EXPECT_TRUE(errs::Is(x.client->Read(buf).error(), ErrTruncated));
  }
}

// A download feeds several records at once; trimming the input buffer when
// the connection goes quiet keeps the part of a record already fed.
TEST(Connected, TrimKeepsAPartRecord) {
  exchange x = connected();
  std::vector<uint8_t> stream, sent;
  for (int i = 0; i < 5; ++i) {
    // Each record is filled with its own value, 1 to 5, so a lost, repeated or misplaced part
    // shows in the final comparison.
    std::vector<uint8_t> data(MaxPlaintext, static_cast<uint8_t>(i + 1));
    auto rec = x.server->Seal(ContentApplicationData, data);
    stream.insert(stream.end(), rec.begin(), rec.end());
    sent.insert(sent.end(), data.begin(), data.end());
  }
  const size_t cut = stream.size() - 700;  // inside the last record
  ASSERT_TRUE(x.client->Feed(std::span(stream).first(cut)));
  std::vector<uint8_t> got(sent.size());
  size_t n = 0;
  // Takes the four whole records, which leaves just the unfinished fifth in the client's input
  // when it is trimmed.
  for (int i = 0; i < 4; ++i) {
    auto r = x.client->Read(std::span(got).subspan(n, MaxPlaintext));
    ASSERT_TRUE(r) << r.error().Message();
    n += *r;
  }
  x.client->TrimInput();
  // The missing 700 bytes complete the fifth record only if the trim kept its beginning intact;
  // otherwise it would fail to open.
  ASSERT_TRUE(x.client->Feed(std::span(stream).subspan(cut)));
  auto r = x.client->Read(std::span(got).subspan(n));
  ASSERT_TRUE(r) << r.error().Message();
  n += *r;
  EXPECT_EQ(n, sent.size());
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace vrx::tls13
