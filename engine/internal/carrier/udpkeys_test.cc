/*
 * Tests key derivation, handshake envelopes, header masking and the random size draw. Expected
 * keys and masks are computed separately through other OpenSSL calls, and rawEnvelope seals
 * arbitrary plaintext under such a key, so that malformed contents get past the tag check and
 * reach the parser. scriptedRand replaces the random source where a test needs fixed bytes or a
 * failure. The fixture derives one node's keys, and the tests built on it share no state with each
 * other.
 */
#include "engine/internal/carrier/udpkeys.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "engine/internal/record/packet.h"
#include "engine/internal/secret/secret.h"

namespace vrx::carrier {
namespace {

using Key32 = std::array<uint8_t, 32>;

// Consecutive bytes from fill, so nodeKey(0x10) and nodeKey(0x11) differ in each position.
Key32 nodeKey(uint8_t fill) {
  Key32 k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}

// HKDF-SHA256 through OpenSSL's other entry point, so that the derivation is
// checked against something it does not share code with.
Key32 referenceKey(const Key32& ikm, std::string_view label) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  Key32 out{};
  // In and out parameter: it asks for 32 bytes and receives the number written.
  size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(label.data()),
                                        static_cast<int>(label.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &n), 1);
  return out;
}

// An envelope around any plaintext, sealed with the reference envelope key.
std::vector<uint8_t> rawEnvelope(const Key32& node, std::span<const uint8_t> plaintext) {
  Key32 k = referenceKey(node, "vrx/1 udp envelope");
  // Laid out as nonce, ciphertext, tag, which makes the envelope 40 bytes longer than its
  // plaintext.
  std::vector<uint8_t> d(EnvelopeNonce + plaintext.size() + envelopeTag);
  // A fixed nonce keeps the cases repeatable.
  for (size_t i = 0; i < EnvelopeNonce; i++) d[i] = static_cast<uint8_t>(0x40 + i);
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(d.data() + EnvelopeNonce, d.data() + d.size() - envelopeTag,
                                                      nullptr, plaintext.data(), plaintext.size(), nullptr, 0,
                                                      nullptr, d.data(), k.data());
  return d;
}

// A random source that hands out the queued bytes and counts what it gave.
struct scriptedRand {
  std::deque<uint8_t> bytes;
  size_t given = 0;
  // The returned function holds a pointer to this object, which must outlive it.
  Rand fn() {
    return [this](std::span<uint8_t> out) -> Error {
      // A request is served whole or not at all; a refused one takes nothing from the queue and
      // does not count in given.
      if (bytes.size() < out.size()) return errs::New("script ran dry");
      for (auto& b : out) {
        b = bytes.front();
        bytes.pop_front();
      }
      given += out.size();
      return {};
    };
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // A step of 7 shares no factor with 256, so no value repeats within 256 bytes and a shifted or
  // truncated copy shows up.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class UDPKeysTest : public ::testing::Test {
 protected:
  Key32 node = nodeKey(0x10);
  // Declared after node, because members are initialised in order and this one reads it.
  UDPKeys keys = DeriveUDPKeys(node).value();
};

TEST_F(UDPKeysTest, EnvelopesRoundTripInPlaceAndIntoScratch) {
  const auto msg1 = pattern(96, 1), msg2 = pattern(envelopeMessageMax, 2);
  CookieBytes cookie;
  std::fill(cookie.begin(), cookie.end(), 0xC0);
  EchoBytes echo = {1, 2, 3, 4, 5, 6, 7, 8};

  std::vector<uint8_t> init, resp, ck;
  auto initEcho = keys.SealInit(init, msg1, cookie, 700);
  ASSERT_TRUE(initEcho) << initEcho.error().Message();
  // The nonce opens the envelope, so the echo must equal the datagram's first eight bytes.
  EXPECT_TRUE(std::equal(initEcho->begin(), initEcho->end(), init.begin()));
  // A full-size message 2 needs 1083 bytes: more than the Init it answers.
  ASSERT_TRUE(keys.SealResponse(resp, 1'700'000'000'123'456'789, msg2, initNatural(msg2.size()), echo));
  // 65 is the smallest cookie envelope: 24 nonce, 1 type, 8 echo, 16 cookie and 16 tag bytes.
  ASSERT_TRUE(keys.SealCookie(ck, 65, {}, echo, cookie));
  EXPECT_EQ(init.size(), 700u);
  EXPECT_EQ(resp.size(), 1083u);
  EXPECT_EQ(ck.size(), 65u);

  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "scratch");
    // Opening in place overwrites the ciphertext, so each round works on fresh copies of the
    // sealed envelopes.
    auto a = init, b = resp, c = ck;
    std::vector<uint8_t> s1(2048), s2(2048), s3(2048);
    auto ei = keys.OpenEnvelope(a, inPlace ? std::span<uint8_t>(a) : s1);
    auto er = keys.OpenEnvelope(b, inPlace ? std::span<uint8_t>(b) : s2);
    auto ec = keys.OpenEnvelope(c, inPlace ? std::span<uint8_t>(c) : s3);
    ASSERT_TRUE(ei && er && ec);

    EXPECT_EQ(ei->Type, HandshakeInit);
    EXPECT_TRUE(std::ranges::equal(ei->Message, msg1));
    EXPECT_EQ(ei->Cookie, cookie);
    EXPECT_TRUE(std::equal(ei->Nonce.begin(), ei->Nonce.end(), init.begin()));
    // The message is a view into the buffer that received the plaintext.
    const uint8_t* home = inPlace ? a.data() + EnvelopeNonce : s1.data();
    // In an Init the message follows one type byte and two length bytes.
    EXPECT_EQ(ei->Message.data(), home + 3);

    EXPECT_EQ(er->Type, HandshakeResponse);
    EXPECT_EQ(er->Echo, echo);
    EXPECT_EQ(er->Time, 1'700'000'000'123'456'789u);
    EXPECT_TRUE(std::ranges::equal(er->Message, msg2));

    EXPECT_EQ(ec->Type, HandshakeCookie);
    EXPECT_EQ(ec->Echo, echo);
    EXPECT_EQ(ec->Cookie, cookie);
    EXPECT_TRUE(ec->Message.empty());
  }
}

TEST_F(UDPKeysTest, KeysFollowFromTheNodeKeyAlone) {
  // The same key gives the same bytes under the same nonce.
  UDPKeys again = DeriveUDPKeys(node).value();
  // Both scripts hold exactly the 24 bytes of one nonce, so a seal that drew more would run dry.
  scriptedRand r1, r2;
  for (uint8_t i = 0; i < EnvelopeNonce; i++) {
    r1.bytes.push_back(i);
    r2.bytes.push_back(i);
  }
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(keys.SealInit(a, pattern(50, 3), {}, 640, r1.fn()));
  ASSERT_TRUE(again.SealInit(b, pattern(50, 3), {}, 640, r2.fn()));
  EXPECT_EQ(a, b);

  // Another node's keys open nothing of this node's.
  UDPKeys other = DeriveUDPKeys(nodeKey(0x11)).value();
  // a is opened in place by the wrong key and is not used again.
  EXPECT_TRUE(errs::Is(other.OpenEnvelope(a, a).error(), ErrEnvelope));

  // Each label keys its own cipher: checked against an independent HKDF and
  // AES (mask byte i is AES(key, sample)[i]).
  std::vector<uint8_t> plain = {HandshakeCookie};
  // 25 bytes of plaintext: the type, then echo and cookie, which makes an envelope of the minimum
  // 65 bytes.
  plain.resize(1 + EchoLen + CookieLen, 0x5A);
  auto raw = rawEnvelope(node, plain);
  auto e = keys.OpenEnvelope(raw, raw);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Type, HandshakeCookie);

  struct {
    const char* label;
    size_t hdr;
    bool c2s;
  } dirs[] = {{"vrx/1 udp hp c2s", HeaderC2S, true}, {"vrx/1 udp hp s2c", HeaderS2C, false}};
  // One mask serving both keys in turn must follow each change of key.
  HeaderMask m;
  // Even rounds use the client's direction and odd ones the node's, so m meets another key in each
  // round and returns to both of them once.
  for (int round = 0; round < 4; round++) {
    auto& d = dirs[round % 2];
    SCOPED_TRACE(d.label);
    auto pkt = pattern(40, static_cast<uint8_t>(9 + round)), orig = pkt;
    ASSERT_TRUE(d.c2s ? keys.MaskC2S(pkt, m) : keys.MaskS2C(pkt, m));
    Key32 k = referenceKey(node, d.label);
    // Twice the block size, because EVP_EncryptUpdate may in general write more than its input
    // length.
    std::array<uint8_t, 32> block{};
    int outl = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, k.data(), nullptr), 1);
    // The sample comes from orig at the header's end. Masking must leave those bytes alone, as the
    // comparison of the remainder below confirms.
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), block.data(), &outl, orig.data() + d.hdr, 16), 1);
    for (size_t i = 0; i < d.hdr; i++) EXPECT_EQ(pkt[i], orig[i] ^ block[i]) << i;
    EXPECT_TRUE(std::equal(pkt.begin() + d.hdr, pkt.end(), orig.begin() + d.hdr));
  }
}

TEST_F(UDPKeysTest, OpeningRefusesMalformedEnvelopes) {
  // padTo counts the type byte and only ever lengthens the plaintext: 600 gives an envelope of 640
  // bytes, and 0 adds nothing.
  auto withBody = [](uint8_t type, std::vector<uint8_t> body, size_t padTo) {
    std::vector<uint8_t> p = {type};
    p.insert(p.end(), body.begin(), body.end());
    if (p.size() < padTo) p.resize(padTo, 0);
    return p;
  };
  // The declared length is independent of the bytes present, so a case can make them disagree. It
  // is written high byte first: 1025 becomes 0x04 0x01. The trailer stands where an Init has its
  // cookie.
  auto lengthBody = [](size_t declared, size_t present, size_t trailer) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared)};
    b.resize(2 + present + trailer, 0x33);
    return b;
  };
  // Sixteen bytes in place of echo and time, which precede the length in a response.
  std::vector<uint8_t> respHead(EchoLen + timeLen, 0x21);
  auto respBody = [&](size_t declared, size_t present) {
    auto b = respHead;
    auto l = lengthBody(declared, present, 0);
    b.insert(b.end(), l.begin(), l.end());
    return b;
  };

  // Each refused case is meant to fail for its contents and not its size. The two with 1025-byte
  // messages make envelopes of 1084 bytes, inside [41, 1200], and declare the length they hold, so
  // only the 1024-byte message limit can refuse them. The 64-byte cookie is one byte short: 1 type
  // and 23 body bytes plus 40 of overhead.
  struct Case {
    const char* name;
    std::vector<uint8_t> plaintext;
    bool opens;
  } cases[] = {
      {"init", withBody(HandshakeInit, lengthBody(10, 10, CookieLen), 600), true},
      {"init with a non-zero padding byte", [&] {
         auto p = withBody(HandshakeInit, lengthBody(10, 10, CookieLen), 600);
         // Type, length, message and cookie end after 1 + 2 + 10 + 16 = 29 bytes, so offset 400
         // lies in the padding.
         p[400] = 1;
         return p;
       }(),
       false},
      {"init without room for the cookie", withBody(HandshakeInit, lengthBody(10, 10, CookieLen - 1), 0), false},
      {"init message longer than the body", withBody(HandshakeInit, lengthBody(100, 50, 0), 0), false},
      {"init length of 1025", withBody(HandshakeInit, lengthBody(1025, 1025, CookieLen), 0), false},
      {"response with a 1024-byte message", withBody(HandshakeResponse, respBody(1024, 1024), 0), true},
      {"response length of 1025", withBody(HandshakeResponse, respBody(1025, 1025), 0), false},
      {"response shorter than echo and time", withBody(HandshakeResponse, std::vector<uint8_t>(15, 1), 0), false},
      {"cookie of exactly 65 bytes", withBody(HandshakeCookie, std::vector<uint8_t>(24, 7), 0), true},
      {"cookie of 64 bytes", withBody(HandshakeCookie, std::vector<uint8_t>(23, 7), 0), false},
      {"type byte alone (41 bytes)", withBody(HandshakeInit, {}, 0), false},
      {"unknown type", withBody(4, std::vector<uint8_t>(40, 0), 0), false},
      {"largest envelope (1200 bytes)", withBody(HandshakeInit, lengthBody(1, 1, CookieLen), 1160), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealed with the right key, so the tag verifies and the outcome depends on the plaintext.
    auto d = rawEnvelope(node, c.plaintext);
    auto e = keys.OpenEnvelope(d, d);
    EXPECT_EQ(bool(e), c.opens);
    if (!e) {
      // Compared for equality and not with errs::Is, since the error must carry no detail about
      // the cause.
      EXPECT_EQ(e.error(), ErrEnvelope);
    }
  }

  // Lengths outside [41, 1200] are refused before any decryption; so is a
  // datagram whose tag does not verify.
  for (size_t n : {0ul, 40ul, 1201ul, 1500ul}) {
    std::vector<uint8_t> d(n, 0);
    EXPECT_EQ(keys.OpenEnvelope(d, d).error(), ErrEnvelope) << n;
  }
  std::vector<uint8_t> good;
  ASSERT_TRUE(keys.SealInit(good, pattern(20, 4), {}, 640));
  // Byte 300 lies in the ciphertext, which spans bytes 24 to 623 of a 640-byte envelope.
  good[300] ^= 0x80;
  EXPECT_EQ(keys.OpenEnvelope(good, good).error(), ErrEnvelope);

  // A separate scratch buffer too small for the plaintext is refused rather
  // than overrun.
  std::vector<uint8_t> ok;
  ASSERT_TRUE(keys.SealInit(ok, pattern(20, 4), {}, 640));
  // The plaintext of a 640-byte envelope is 640 - 40 = 600 bytes, so this buffer is one short.
  std::vector<uint8_t> small(599);
  EXPECT_EQ(keys.OpenEnvelope(ok, small).error(), ErrEnvelope);
  std::vector<uint8_t> exact(600);
  // The same datagram still opens, so the refusal above left it intact.
  EXPECT_TRUE(keys.OpenEnvelope(ok, exact));
}

TEST_F(UDPKeysTest, SealingChecksSizesBeforeDrawingANonce) {
  // The queue stays empty throughout, so a nonce drawn ahead of a size check would surface as
  // "script ran dry" and not as the ErrEnvelope expected below.
  scriptedRand r;
  std::vector<uint8_t> dst = {9, 9, 9};

  auto tooLong = keys.SealInit(dst, pattern(1025, 0), {}, 1200, r.fn());
  EXPECT_TRUE(errs::Is(tooLong.error(), ErrEnvelope));
  EXPECT_EQ(tooLong.error().Message(), ErrEnvelope.Message() + ": message 1 of 1025 bytes");

  // 158 is one below the smallest envelope for this message, initNatural(100) = 159.
  auto small = keys.SealInit(dst, pattern(100, 0), {}, 158, r.fn());
  EXPECT_EQ(small.error().Message(), ErrEnvelope.Message() + ": size 158 outside [159, 1200]");
  EXPECT_TRUE(errs::Is(keys.SealInit(dst, pattern(10, 0), {}, 1201, r.fn()).error(), ErrEnvelope));
  EXPECT_EQ(keys.SealResponse(dst, 0, pattern(1025, 0), 1200, {}, r.fn()).error().Message(),
            ErrEnvelope.Message() + ": message 2 of 1025 bytes");
  EXPECT_EQ(keys.SealCookie(dst, 257, r.fn(), {}, {}).error().Message(),
            ErrEnvelope.Message() + ": size 257 outside [65, 256]");
  EXPECT_TRUE(errs::Is(keys.SealCookie(dst, 64, r.fn(), {}, {}).error(), ErrEnvelope));
  EXPECT_EQ(r.given, 0u);

  // A failing random source leaves the buffer as it was.
  auto dry = keys.SealInit(dst, pattern(10, 0), {}, 640, r.fn());
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().Message(), "carrier: envelope nonce: script ran dry");
  EXPECT_EQ(dst, (std::vector<uint8_t>{9, 9, 9}));

  // Appending keeps what was there.
  ASSERT_TRUE(keys.SealCookie(dst, 100, {}, {}, {}));
  // The 3 bytes already present plus an envelope of 100, which is padded beyond its minimum of 65.
  EXPECT_EQ(dst.size(), 103u);
  EXPECT_EQ(dst[0], 9);
  // The envelope starts behind the 3 older bytes, and passing the same range twice opens it in
  // place.
  EXPECT_TRUE(keys.OpenEnvelope(std::span<uint8_t>(dst).subspan(3), std::span<uint8_t>(dst).subspan(3)));
}

TEST_F(UDPKeysTest, InitsOfTheSameMessageShareNothing) {
  const auto msg = pattern(120, 5);
  std::vector<uint8_t> a, b;
  auto ea = keys.SealInit(a, msg, {}, 800);
  auto eb = keys.SealInit(b, msg, {}, 800);
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(*ea, *eb);
  size_t same = 0;
  // Two unrelated bytes agree once in 256, which gives 800 / 256, or about 3, over the whole
  // envelope. The bound of 30 leaves ample room for chance, yet a repeated 120-byte message would
  // exceed it.
  for (size_t i = 0; i < a.size(); i++) same += a[i] == b[i];
  // About three equal bytes are expected by chance.
  EXPECT_LT(same, 30u);
}

TEST_F(UDPKeysTest, DataPacketsSurviveMaskingAndProtection) {
  auto sealer = record::NewPacketSealer(record::ChaCha20Poly1305, secret::KeyFromArray(nodeKey(1))).value();
  auto opener = record::NewPacketOpener(record::ChaCha20Poly1305, secret::KeyFromArray(nodeKey(1))).value();

  // Client to node: the smallest packet carries one payload byte.
  std::vector<uint8_t> pkt(64);
  // The header goes in before sealing and the mask on after it, because the mask samples the
  // sealed bytes.
  PutHeaderC2S(pkt, 0xA1B2C3D4, 0x0FEDCBA9);
  const uint8_t payload[] = {0x42};
  auto sealed = sealer.Seal(pkt, HeaderC2S, 0x0FEDCBA9, payload).value();
  // 9 header bytes, 1 of payload and 16 of tag make 26.
  ASSERT_EQ(sealed.size(), MinPacketC2S);
  // One for each end, as a sender and a receiver would hold them.
  HeaderMask send, recv;
  ASSERT_TRUE(keys.MaskC2S(sealed, send));
  auto h = keys.UnmaskC2S(sealed, recv);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Flags, 0);
  EXPECT_EQ(h->CarrierID, 0xA1B2C3D4u);
  EXPECT_EQ(h->Number, 0x0FEDCBA9u);
  // Opened with the number read from the unmasked header, so a wrong unmask would fail here too.
  auto opened = opener.Open(sealed, sealed, HeaderC2S, h->Number);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)[0], 0x42);

  // Node to client, with a sample damaged in transit: the header comes out
  // different, and the packet does not authenticate.
  std::vector<uint8_t> down(64);
  PutHeaderS2C(down, 77);
  auto s2 = sealer.Seal(down, HeaderS2C, 77, pattern(30, 1)).value();
  ASSERT_TRUE(keys.MaskS2C(s2, send));
  // Byte 8 of the packet, inside the sample at bytes 5 to 20. One flipped bit there changes the
  // whole AES block and so the mask.
  s2[HeaderS2C + 3] ^= 1;
  auto hd = keys.UnmaskS2C(s2, recv).value();
  EXPECT_TRUE(hd.Flags != 0 || hd.Number != 77);
  EXPECT_FALSE(opener.Open(s2, s2, HeaderS2C, hd.Number));
}

TEST_F(UDPKeysTest, MaskingNeedsTheHeaderAndAFullSample) {
  struct Case {
    size_t len;
    bool c2s;
    bool ok;
  } cases[] = {{25, true, false}, {26, true, true}, {21, false, false}, {22, false, true}, {0, true, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << (c.c2s ? " c2s" : " s2c"));
    auto pkt = pattern(c.len, 3), orig = pkt;
    HeaderMask m;
    auto r = c.c2s ? keys.MaskC2S(pkt, m) : keys.MaskS2C(pkt, m);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), ErrPacket);
      // A refused packet must come back unchanged.
      EXPECT_EQ(pkt, orig);
      continue;
    }
    EXPECT_NE(pkt, orig);
    // Masking again with the same key must restore the packet, since both directions are one XOR.
    ASSERT_TRUE(c.c2s ? keys.MaskC2S(pkt, m) : keys.MaskS2C(pkt, m));
    EXPECT_EQ(pkt, orig);
  }
}

TEST(UniformInt, DrawsWithoutBias) {
  scriptedRand r;
  // lo >= hi reads nothing.
  EXPECT_EQ(uniformInt(r.fn(), 7, 7).value(), 7u);
  EXPECT_EQ(uniformInt(r.fn(), 9, 3).value(), 9u);
  EXPECT_EQ(r.given, 0u);

  // For three values, 0xFFFFFFFF lies in the incomplete last stretch and is
  // drawn again.
  r.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5};
  // The second draw is 5, and 5 % 3 = 2 gives 12. The 8 bytes counted below are the two draws of
  // four.
  EXPECT_EQ(uniformInt(r.fn(), 10, 12).value(), 10u + 5 % 3);
  EXPECT_EQ(r.given, 8u);

  // The widest range four bytes cover, and wider ones up to the whole type.
  r.bytes = {0xFF, 0xFF, 0xFF, 0xFF};
  // Here the count of values is 2^32 itself, so no draw is rejected and the highest one,
  // 0xFFFFFFFF, maps to 1 + 0xFFFFFFFF = 2^32.
  EXPECT_EQ(uniformInt(r.fn(), 1, uint64_t{1} << 32).value(), uint64_t{1} << 32);
  for (uint64_t hi : {uint64_t{1} << 32, UINT64_MAX}) {
    // The script is empty by now, so getting the range error shows that the check comes before any
    // read.
    auto wide = uniformInt(r.fn(), 0, hi);
    ASSERT_FALSE(wide) << hi;
    EXPECT_EQ(wide.error().Message(), "carrier: drawing a size: range wider than 2^32") << hi;
  }

  // Two bytes cannot serve a draw of four, so the source's own error must come through, wrapped.
  r.bytes = {0, 0};
  auto failed = uniformInt(r.fn(), 0, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "carrier: drawing a size: script ran dry");

  for (int i = 0; i < 200; i++) {
    // Uses the system source, so only the bounds can be checked, not particular values.
    size_t n = InitSize().value();
    ASSERT_GE(n, InitMin);
    ASSERT_LE(n, InitMax);
  }
}

}  // namespace
}  // namespace vrx::carrier
