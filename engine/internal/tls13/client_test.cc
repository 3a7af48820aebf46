/*
 * Plays the server against a Client in memory, and tests the record cipher underneath it on its
 * own. The client tests build a ServerHello from a set of options, frame it as a plaintext record,
 * feed it in and check the returned error and what lands in Output(). They stop at the
 * ServerHello, so no handshake completes here. The cipher tests key a sealer and an opener from
 * one secret and run them in lockstep, once for each suite and choice of AES-GCM implementation.
 * Both ends must see the same records in the same order, because each counts them itself.
 */
#include "engine/internal/tls13/client.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/verify.h"

namespace vrx::tls13 {
namespace {

// The certificate check accepts anything; these tests end before a certificate could arrive.
std::unique_ptr<Client> start() {
  auto c = Client::Start({"node.example", [](auto) { return Error{}; }});
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Needs the greeting still unconsumed at the front of Output(). It skips the record header (5),
// handshake header (4), legacy version (2), random (32) and the id's length byte (1), so the id is
// bytes 44 to 75. The copy outlives later changes to the output.
std::vector<uint8_t> sessionIDOf(Client& c) {
  auto out = c.Output();
  auto sid = out.subspan(5 + 4 + 2 + 32 + 1, 32);
  return {sid.begin(), sid.end()};
}

// The private half is thrown away: the client can derive secrets from this share, but the test
// could not go on to speak as the server.
std::vector<uint8_t> x25519Public() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::vector<uint8_t> pub(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

// The defaults describe a hello the client accepts, so a case names just the fields it bends.
struct helloOpts {
  bool retry = false;
  uint16_t suite = 0x1301;
  uint16_t version = VersionTLS13;
  uint16_t group = GroupX25519;
  bool wrongSessionID = false;
  // TLS 1.3 keeps this field at the 1.2 value and negotiates the real version in
  // supported_versions, hence two separate options.
  uint16_t legacy = VersionTLS12;
  bool noKeyShare = false;
};

// Builds the handshake message without its record header. A retry request has the same message
// type as a ServerHello and is told apart by its random alone, so one builder serves both.
std::vector<uint8_t> serverHello(Client& c, const helloOpts& o) {
  static const uint8_t retryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  std::vector<uint8_t> m;
  PutU8(m, MsgServerHello);
  LengthPrefix body(m, 3);
  PutU16(m, o.legacy);
  if (o.retry) {
    PutBytes(m, retryRandom);
  } else {
    m.insert(m.end(), 32, 0x42);
  }
  auto sid = sessionIDOf(c);
  if (o.wrongSessionID) sid[0] ^= 1;
  PutU8(m, 32);
  PutBytes(m, sid);
  PutU16(m, o.suite);
  PutU8(m, 0);
  LengthPrefix exts(m, 2);
  PutU16(m, ExtSupportedVersions);
  PutU16(m, 2);
  PutU16(m, o.version);
  // Takes precedence over retry: supported_versions is then the sole extension, and a retry asks
  // the client to change nothing.
  if (o.noKeyShare) {
  } else if (o.retry) {
    PutU16(m, ExtKeyShare);
    PutU16(m, 2);
    // A retry names the group it wants and carries no key, so the extension is 2 bytes long.
    PutU16(m, o.group);
  } else {
    PutU16(m, ExtKeyShare);
    // A full hybrid share from the server is a 1088-byte ML-KEM ciphertext plus a 32-byte X25519
    // key, 1120 in all; 1119 is one short. Other groups get an X25519 key whatever their name
    // says.
    auto key = o.group == GroupX25519MLKEM768 ? std::vector<uint8_t>(1119, 1) : x25519Public();
    // Group and key length take 2 bytes each ahead of the key: 4 + 32 = 36 for X25519.
    PutU16(m, static_cast<uint16_t>(4 + key.size()));
    PutU16(m, o.group);
    PutU16(m, static_cast<uint16_t>(key.size()));
    PutBytes(m, key);
  }
  exts.Close();
  body.Close();
  return m;
}

// Frames the body as it is, without encryption or a limit check, so that oversized and empty
// records can be made. The length field holds at most 65535.
std::vector<uint8_t> record(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> r = {type, 3, 3};
  PutU16(r, static_cast<uint16_t>(body.size()));
  PutBytes(r, body);
  return r;
}

TEST(Client, RefusesServerFirstFlights) {
  struct {
    const char* name;
    // A function rather than fixed bytes, because a valid hello must echo the session id of the
    // very client it is fed to.
    std::function<std::vector<uint8_t>(Client&)> bytes;
    Error want;
  } cases[] = {
      {"retry for a group already shared",
       [](Client& c) { return record(22, serverHello(c, {.retry = true, .group = GroupX25519})); }, ErrProtocol},
      {"retry that changes nothing",
       [](Client& c) { return record(22, serverHello(c, {.retry = true, .noKeyShare = true})); }, ErrProtocol},
      {"second retry",
       [](Client& c) {
         // Both messages are built before the client sees either, then arrive in a single Feed.
         auto b = record(22, serverHello(c, {.retry = true, .group = GroupP256}));
         auto again = record(22, serverHello(c, {.retry = true, .group = GroupP384}));
         b.insert(b.end(), again.begin(), again.end());
         return b;
       },
       ErrProtocol},
      {"hello for a group other than the retry's",
       [](Client& c) {
         auto b = record(22, serverHello(c, {.retry = true, .group = GroupP256}));
         auto hello = record(22, serverHello(c, {}));
         b.insert(b.end(), hello.begin(), hello.end());
         return b;
       },
       ErrProtocol},
      {"suite other than the retry's",
       [](Client& c) {
         auto b = record(22, serverHello(c, {.retry = true, .group = GroupP256}));
         auto hello = record(22, serverHello(c, {.suite = 0x1302, .group = GroupP256}));
         b.insert(b.end(), hello.begin(), hello.end());
         return b;
       },
       ErrProtocol},
      {"tls 1.2", [](Client& c) { return record(22, serverHello(c, {.version = VersionTLS12})); }, ErrUnsupported},
      {"legacy version other than tls 1.2",
       [](Client& c) { return record(22, serverHello(c, {.legacy = VersionTLS13})); }, ErrProtocol},
      {"hybrid share a byte short",
       [](Client& c) { return record(22, serverHello(c, {.group = GroupX25519MLKEM768})); }, ErrProtocol},
      {"group without a share", [](Client& c) { return record(22, serverHello(c, {.group = GroupP256})); },
       ErrProtocol},
      {"session id not echoed", [](Client& c) { return record(22, serverHello(c, {.wrongSessionID = true})); },
       ErrProtocol},
      {"tls 1.2 suite under 1.3", [](Client& c) { return record(22, serverHello(c, {.suite = 0xc02f})); },
       ErrProtocol},
      {"bytes behind the server hello",
       [](Client& c) {
         auto m = serverHello(c, {});
         // An empty EncryptedExtensions: a 2-byte body holding a zero list length. It shares the
         // hello's plaintext record, though keys change right after the hello and it should have
         // come encrypted.
         m.insert(m.end(), {MsgEncryptedExtensions, 0, 0, 2, 0, 0});
         return record(22, m);
       },
       ErrProtocol},
      {"protected record first", [](Client&) { return record(23, std::vector<uint8_t>(40, 1)); }, ErrProtocol},
      {"unknown record type", [](Client&) { return record(99, std::vector<uint8_t>(4, 1)); }, ErrProtocol},
      {"oversized record", [](Client&) { return record(22, std::vector<uint8_t>(MaxPlaintext + 1, 1)); },
       ErrTooLarge},
      {"oversized message", [](Client&) { return record(22, std::vector<uint8_t>{2, 0x02, 0, 1}); }, ErrTooLarge},
      {"empty handshake record", [](Client&) { return record(22, std::vector<uint8_t>{}); }, ErrProtocol},
      {"change cipher spec first", [](Client&) { return record(20, std::vector<uint8_t>{1}); }, ErrProtocol},
      {"truncated server hello", [](Client&) { return record(22, std::vector<uint8_t>{2, 0, 0, 3, 3, 3, 0}); },
       ErrProtocol},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new client for each case, since a failed one keeps returning its first error.
    auto c = start();
    auto r = c->Feed(tc.bytes(*c));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), tc.want)) << r.error().Message();
    // A fatal alert in the clear ends the client's output.
    auto out = c->Output();
    ASSERT_GE(out.size(), 7u);
    // A plaintext alert record is 7 bytes: 5 of header, then level and description. The record
    // type is therefore 7 from the end and the level, 2 for fatal, is 2 from the end.
    EXPECT_EQ(out[out.size() - 7], ContentAlert);
    EXPECT_EQ(out[out.size() - 2], 2);
    // The failure sticks.
    auto again = c->Feed(record(22, std::vector<uint8_t>{1}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
    EXPECT_FALSE(c->HandshakeComplete());
  }
}

TEST(Client, ReportsServerAlert) {
  auto c = start();
  // Clears the greeting, so that anything in Output() afterwards would be a reply to the alert.
  c->Consume(c->Output().size());
  auto r = c->Feed(record(21, std::vector<uint8_t>{2, 40}));
  // A fatal alert is not answered.
  EXPECT_TRUE(c->Output().empty());
  ASSERT_FALSE(r);
  auto* alert = errs::As<AlertError>(r.error());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->Description, 40);
  EXPECT_EQ(r.error().Message(), "tls: server sent alert: handshake failure (40)");
}

TEST(Client, TakesAServerHelloInPieces) {
  auto c = start();
  auto bytes = record(22, serverHello(*c, {}));
  // A byte at a time, then the handshake waits for encrypted extensions.
  for (uint8_t b : bytes) ASSERT_TRUE(c->Feed({&b, 1}));
  // The suite is known once the whole hello has been processed, which shows the pieces were
  // joined.
  EXPECT_EQ(c->CipherSuite(), 0x1301);
  EXPECT_FALSE(c->HandshakeComplete());
  std::array<uint8_t, RecordHeaderLen> header;
  // Ample room for 4 bytes plus SealOverhead, so the refusal comes from the unfinished handshake
  // and not from the buffer's size.
  std::vector<uint8_t> body(64);
  EXPECT_TRUE(errs::Is(c->SealInPlace(header, body, 4).error(), ErrClosed));
}

TEST(Client, BoundsBufferedInput) {
  auto c = start();
  // Zeros do not form a valid record either; expecting ErrTooLarge pins the size check ahead of
  // any record parsing.
  std::vector<uint8_t> lots(maxBufferedInput + 1, 0);
  auto r = c->Feed(lots);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrTooLarge));
}

// A missing callback is refused at Start, before a greeting exists, rather than when certificates
// arrive.
TEST(Client, NeedsACertificateCheck) { EXPECT_FALSE(Client::Start({"x", nullptr})); }

// A suite, and for AES-GCM whether each side runs the engine or the
// library's cipher: the mixed cases have each open what the other sealed.
struct RecordMode {
  uint16_t suite;
  // Both stay false for ChaCha20-Poly1305, which the AES-GCM engine does not cover.
  bool sealEngine, openEngine;
  const char* name;
};

class Record : public testing::TestWithParam<RecordMode> {
 protected:
  void SetUp() override {
    // Modes that use the library on both sides run even where the engine is unavailable.
    if ((GetParam().sealEngine || GetParam().openEngine) && aesgcm::New(std::vector<uint8_t>(16)) == nullptr) {
      GTEST_SKIP() << "no AES-GCM engine beside the library's here";
    }
  }
  // The switch is shared by the whole process; without this, later tests would inherit the last
  // side's setting.
  void TearDown() override { aesgcm::SetEnabled(true); }
  // Keys (or re-keys) a side on its own kind of cipher.
  Result<void> init(RecordCipher& c, std::span<const uint8_t> secret, bool seal) {
    // Set anew before each keying, because sealer and opener in one test may need opposite
    // settings.
    aesgcm::SetEnabled(seal ? GetParam().sealEngine : GetParam().openEngine);
    return c.Init(*FindSuite(GetParam().suite), secret, seal);
  }
  Result<void> update(RecordCipher& c, bool seal) {
    aesgcm::SetEnabled(seal ? GetParam().sealEngine : GetParam().openEngine);
    return c.Update();
  }
};

TEST_P(Record, SealOpenTamperAndUpdate) {
  const Suite* suite = FindSuite(GetParam().suite);
  ASSERT_NE(suite, nullptr);
  // A traffic secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
  std::vector<uint8_t> secret(static_cast<size_t>(EVP_MD_get_size(suite->Hash())), 7);
  RecordCipher sealer, opener;
  ASSERT_TRUE(init(sealer, secret, true));
  ASSERT_TRUE(init(opener, secret, false));

  // Uses the shared sealer and opener, so each successful call moves both sequence numbers on by
  // one. When Seal refuses, the opener is not touched.
  auto roundTrip = [&](size_t n) -> Result<size_t> {
    std::array<uint8_t, RecordHeaderLen> header;
    std::vector<uint8_t> body(n + SealOverhead);
    for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i);
    auto sealed = sealer.Seal(ContentApplicationData, header, body, n);
    if (!sealed) return sealed.error();
    uint8_t type = 0;
    auto opened = opener.Open(header, body, type);
    if (opened) {
      EXPECT_EQ(type, ContentApplicationData);
      for (size_t i = 0; i < *opened; ++i) EXPECT_EQ(body[i], static_cast<uint8_t>(i));
    }
    return opened;
  };
  EXPECT_EQ(*roundTrip(0), 0u);
  EXPECT_EQ(*roundTrip(MaxPlaintext), MaxPlaintext);
  // The refused Seal must not use up a sequence number: both sides stand at 2 here, and the first
  // Open of the replay check below relies on it.
  EXPECT_TRUE(errs::Is(roundTrip(MaxPlaintext + 1).error(), ErrTooLarge));

  // Any flipped bit of header, ciphertext or tag fails, and leaves none of
  // the unauthenticated plaintext in the buffer.
  for (size_t at : {size_t{2}, RecordHeaderLen + 50, RecordHeaderLen + 100 + SealOverhead - 1}) {
    // A separate pair for each flipped bit keeps the shared sealer and opener in step for the
    // checks that follow.
    RecordCipher s, o;
    ASSERT_TRUE(init(s, secret, true));
    ASSERT_TRUE(init(o, secret, false));
    std::array<uint8_t, RecordHeaderLen> header;
    // With 100 bytes of plaintext, the three positions hit the header's version, body[50] in the
    // ciphertext and the last byte of the tag.
    std::vector<uint8_t> body(100 + SealOverhead, 9);
    ASSERT_TRUE(s.Seal(ContentApplicationData, header, body, 100));
    (at < RecordHeaderLen ? header[at] : body[at - RecordHeaderLen]) ^= 1;
    uint8_t type;
    EXPECT_TRUE(errs::Is(o.Open(header, body, type).error(), ErrDecrypt)) << at;
    // 101 is the 100 plaintext bytes plus the content type byte encrypted behind them.
    EXPECT_EQ(std::count(body.begin(), body.begin() + 101, 0), 101) << at;
  }

  // A record opened once does not open again: the sequence moved on.
  std::array<uint8_t, RecordHeaderLen> header;
  std::vector<uint8_t> body(100 + SealOverhead, 9);
  ASSERT_TRUE(sealer.Seal(ContentApplicationData, header, body, 100));
  uint8_t type;
  // Open decrypts in place, so the replay needs its own copy; otherwise the second Open would fail
  // on altered bytes instead of on the sequence number.
  auto replay = body;
  EXPECT_TRUE(opener.Open(header, replay, type));
  EXPECT_TRUE(errs::Is(opener.Open(header, body, type).error(), ErrDecrypt));

  // Only padding, no content type.
  std::vector<uint8_t> zeros(8 + SealOverhead, 0);
  // Type 0 behind 8 zeros leaves nothing but padding. The tag verifies, so the error is
  // ErrProtocol, which also shows that the failed replay did not advance the opener.
  ASSERT_TRUE(sealer.Seal(0, header, zeros, 8));
  EXPECT_TRUE(errs::Is(opener.Open(header, zeros, type).error(), ErrProtocol));

  // Both sides step to the next generation together.
  ASSERT_TRUE(update(sealer, true));
  // The opener still holds the old generation's keys.
  EXPECT_TRUE(errs::Is(roundTrip(10).error(), ErrDecrypt));
  ASSERT_TRUE(init(opener, secret, false));
  ASSERT_TRUE(update(opener, false));
  // The sealer spent a record in the failed round trip, so both sides start over from the secret
  // and update once to meet at the same sequence number.
  ASSERT_TRUE(init(sealer, secret, true));
  ASSERT_TRUE(update(sealer, true));
  EXPECT_EQ(*roundTrip(10), 10u);
}

// Each AES suite runs all four pairings of engine and library, so a mistake that one
// implementation makes both ways still shows against the other.
const RecordMode recordModes[] = {
    {0x1301, true, true, "AES128Engine"},         {0x1301, false, false, "AES128Library"},
    {0x1301, true, false, "AES128EngineToLibrary"}, {0x1301, false, true, "AES128LibraryToEngine"},
    {0x1302, true, true, "AES256Engine"},         {0x1302, false, false, "AES256Library"},
    {0x1302, true, false, "AES256EngineToLibrary"}, {0x1302, false, true, "AES256LibraryToEngine"},
    {0x1303, false, false, "ChaCha"},
};

// The mode's name ends the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Record, testing::ValuesIn(recordModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrx::tls13
