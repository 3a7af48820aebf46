/*
 * Runs the handshake from both ends in one process: Initiate builds message 1, the fixture plays
 * the node and answers, and Complete reads message 2. Later tests skip the encryption and hand
 * type-length-value payloads straight to decodeHello and decodeReply, or walk what the writers
 * produced. Their tables spell out TLV types and lengths as plain numbers, so they pin the wire
 * format itself: renumbering a type constant makes them fail even if reader and writer still agree
 * with each other.
 */
#include <gtest/gtest.h>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/handshake/testutil.h"

namespace vrx::handshake {
namespace {

using testutil::Fixture;
using testutil::keyOf;

using Bytes = std::vector<uint8_t>;

// Entries are written in the order given and repeats are kept, which lets the tables below
// describe payloads with a missing or doubled type.
Bytes tlvs(std::initializer_list<std::pair<uint8_t, Bytes>> list) {
  Bytes out;
  for (const auto& [t, v] : list) appendTLV(out, t, v);
  return out;
}

// Unix nanoseconds are far above what the varint form of a length needs, so
// the payload sizes below depend only on the fields we set.
TEST(Handshake, BothSidesAgreeOnKeysAndParameters) {
  Fixture f;
  for (Transport transport : {TransportTLS, TransportUDP}) {
    SCOPED_TRACE(int(transport));
    Config cfg = f.config();
    cfg.Transport = transport;
    cfg.Rand = testutil::countingRand(7);  // padding n = 7
    auto init = Initiate(cfg);
    ASSERT_TRUE(init) << init.error().Message();
    auto& [initiator, msg1] = *init;

    auto node = f.respond(msg1);
    // Message 1 adds 96 bytes to its payload: a 32-byte ephemeral key, the device's static key
    // encrypted to 48 bytes, and a 16-byte tag on the payload.
    EXPECT_EQ(msg1.size(), 96 + node.payload.size());
    EXPECT_EQ(node.state.RemoteStatic(), f.device.Public);
    auto hello = decodeHello(node.payload);
    ASSERT_TRUE(hello);
    EXPECT_FALSE(hello->Invalid);
    EXPECT_TRUE(hello->Ciphers && hello->Intent && hello->Windows);
    EXPECT_EQ(hello->Hello.Version, Version);
    EXPECT_EQ(hello->Hello.Timestamp, cfg.Timestamp);
    EXPECT_EQ(hello->Hello.Ciphers, cfg.Ciphers);
    EXPECT_EQ(hello->Hello.Intent, IntentNew);
    EXPECT_EQ(hello->Hello.StreamWindow, DefaultStreamWindow);
    EXPECT_EQ(hello->Hello.SessionWindow, DefaultSessionWindow);
    EXPECT_EQ(hello->Hello.DeviceName, "laptop");
    EXPECT_EQ(hello->Hello.Transport, transport);

    Welcome w = f.welcome();
    w.Time = 42;
    // A reply over UDP is only accepted with a nonzero carrier id, so that pass sets 9, while the
    // TLS pass expects 0 back.
    w.CarrierID = transport == TransportUDP ? 9 : 0;
    w.AccessSecret = keyOf(0x44);
    w.Transports = "tls:443,udp:4000-4010";
    Bytes payload;
    ASSERT_TRUE(w.appendTo(payload, Bytes(5, 0xee)));
    auto msg2 = Fixture::answer(node.state, payload);
    // Message 2 carries no static key, so its overhead is just the 32-byte ephemeral key and a
    // 16-byte tag.
    EXPECT_EQ(msg2.size(), 48 + payload.size());

    auto done = initiator.Complete(msg2);
    ASSERT_TRUE(done) << done.error().Message();
    auto& [got, keys] = *done;
    EXPECT_EQ(got.Session, w.Session);
    EXPECT_TRUE(got.Created);
    EXPECT_FALSE(got.Replaced);
    EXPECT_EQ(got.Instance, w.Instance);
    EXPECT_EQ(got.Carrier, 3u);
    EXPECT_EQ(got.CarrierID, w.CarrierID);
    EXPECT_EQ(got.Time, 42u);
    EXPECT_TRUE(got.AccessSecret.Equal(w.AccessSecret));
    EXPECT_EQ(got.Transports, w.Transports);
    EXPECT_EQ(got.MaxDatagram, DefaultMaxDatagram);

    auto [c2s, s2c] = node.state.Split();
    // The final false selects the node's side, so what the client sends with must equal what the
    // node receives with, and the other way round.
    auto nodeKeys = deriveKeys(w.Cipher, node.state.HandshakeHash(), c2s, s2c, false);
    ASSERT_TRUE(nodeKeys);
    EXPECT_EQ(keys.Cipher, record::ChaCha20Poly1305);
    EXPECT_TRUE(keys.Send.Equal(nodeKeys->Recv));
    EXPECT_TRUE(keys.Recv.Equal(nodeKeys->Send));
    // If the derivation ignored direction, all four keys would be the same and the two checks
    // above would still pass. This one catches that.
    EXPECT_FALSE(keys.Send.Equal(keys.Recv));
  }
}

TEST(Handshake, ForgedMessageTwoDoesNotSpoilTheGenuineOne) {
  Fixture f;
  auto init = Initiate(f.config());
  ASSERT_TRUE(init);
  auto& [initiator, msg1] = *init;
  auto node = f.respond(msg1);
  Bytes payload;
  ASSERT_TRUE(f.welcome().appendTo(payload, Bytes{}));
  auto msg2 = Fixture::answer(node.state, payload);

  Bytes tampered = msg2;
  // Bytes 0 to 31 are the ephemeral key, so byte 40 lies in the encrypted part and breaks its tag.
  // The other bad messages have an all-zero key, one byte too few to hold a key, and one byte more
  // than the 1024 allowed.
  tampered[40] ^= 1;
  Bytes zeroPoint = msg2;
  std::fill(zeroPoint.begin(), zeroPoint.begin() + 32, 0);
  Bytes short31(msg2.begin(), msg2.begin() + 31);
  for (const Bytes& bad : {tampered, zeroPoint, short31, Bytes(1025, 0)}) {
    auto r = initiator.Complete(bad);
    ASSERT_FALSE(r);
    // Only the 1025-byte message may report its length. The rest must all give the same
    // authentication error.
    EXPECT_TRUE(r.error() == ErrHandshake || (bad.size() > 1024 && r.error() == ErrMessageLen));
  }
  // The same initiator has now rejected four messages. Had one of them left its ephemeral key
  // mixed into the handshake state, the genuine answer would no longer authenticate here.
  auto done = initiator.Complete(msg2);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->first.Carrier, 3u);
}

TEST(Handshake, RefusalsReachTheClient) {
  // A code without a name prints as its number, so a client can still report refusals it does not
  // know. The last row, 2 to the power of 40, checks that the code is not cut to 32 bits on the
  // way.
  struct Case {
    RefusalCode code;
    std::string message;
    const char* text;
  } cases[] = {
      {RefuseVersion, "", "handshake: refused: VERSION"},
      {RefuseRevoked, "", "handshake: refused: REVOKED"},
      {RefuseLocked, "", "handshake: refused: LOCKED"},
      {RefuseDeviceLimit, "", "handshake: refused: DEVICE_LIMIT"},
      {RefuseSessionUnknown, "", "handshake: refused: SESSION_UNKNOWN"},
      {RefuseOverloaded, "try later", "handshake: refused: OVERLOADED: try later"},
      {RefusalCode{9}, "", "handshake: refused: REFUSAL_9"},
      {RefusalCode{1ull << 40}, "", "handshake: refused: REFUSAL_1099511627776"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto init = Initiate(f.config());
    ASSERT_TRUE(init);
    auto node = f.respond(init->second);
    Bytes payload;
    ASSERT_TRUE(appendRefusal(payload, Version, c.code, c.message, Bytes(3, 0)));
    auto r = init->first.Complete(Fixture::answer(node.state, payload));
    ASSERT_FALSE(r);
    // Complete returns an error for a refusal and for a broken message alike, and only the error's
    // type tells them apart. The pointer must be checked before the fields are read.
    const RefusedError* re = errs::As<RefusedError>(r.error());
    ASSERT_NE(re, nullptr) << c.text;
    EXPECT_EQ(re->Code, c.code);
    EXPECT_EQ(re->Msg, c.message);
    EXPECT_EQ(re->Version, Version);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(Handshake, UnsetKeysAreRefused) {
  Fixture f;
  // Each config starts from a complete one and loses a single key, so ErrKey can only come from
  // that key.
  Config noSecret = f.config();
  noSecret.Secret = {};
  EXPECT_EQ(Initiate(noSecret).error(), ErrKey);
  Config noDevice = f.config();
  noDevice.Device.Private = {};
  EXPECT_EQ(Initiate(noDevice).error(), ErrKey);
  EXPECT_EQ(KeyPairFrom({}).error(), ErrKey);
}

TEST(Handshake, OversizedHelloIsRefused) {
  Fixture f;
  Config cfg = f.config();
  // At one byte per cipher, 900 entries and the 96 bytes of handshake overhead already make 996.
  // The other fields of the Hello take the message past 1024.
  cfg.Ciphers.assign(900, record::ChaCha20Poly1305);
  EXPECT_EQ(Initiate(cfg).error(), ErrMessageLen);
}

TEST(Handshake, NodeTriesItsFirstFourSecrets) {
  Fixture f;
  auto msg1 = Initiate(f.config())->second;
  const secret::Key a = keyOf(1), b = keyOf(2), c = keyOf(3);
  // The expected index is the position in the list as passed in, with unset entries counted: the
  // device's secret behind two unset keys and one wrong key is reported as 3. A secret in fifth
  // place is not reached even though it would match.
  struct Case {
    const char* name;
    std::vector<secret::Key> secrets;
    std::optional<size_t> index;  // none: silence
  } cases[] = {
      {"current", {f.secret, a}, 0},
      {"older", {a, f.secret}, 1},
      {"unset entries skipped", {secret::Key{}, a, secret::Key{}, f.secret}, 3},
      {"fifth is never tried", {a, b, c, a, f.secret}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto opened = open(msg1, c.secrets, f.node, {});
    ASSERT_EQ(bool(opened), c.index.has_value()) << c.name;
    if (!opened) {
      EXPECT_EQ(opened.error(), ErrSilence) << c.name;
      continue;
    }
    EXPECT_EQ(opened->Index, *c.index) << c.name;
    EXPECT_EQ(opened->State.RemoteStatic(), f.device.Public) << c.name;
  }
  // A message no secret opens costs its DHs once, not once per secret.
  const secret::Key wrong[] = {a, b, c, keyOf(4)};
  // Reading message 1 takes two Diffie-Hellman operations, and neither depends on the secret,
  // which is mixed in after them. Repeating them for each of the four wrong secrets would make the
  // difference 8. The counter is read before and after because earlier handshakes have already
  // raised it.
  const uint64_t before = noise::DHCount();
  EXPECT_EQ(open(msg1, wrong, f.node, {}).error(), ErrSilence);
  EXPECT_EQ(noise::DHCount() - before, 2u);
  // On the node's side an oversized message and an altered one both end in ErrSilence, the same
  // result as a wrong secret, whereas Complete reports excess length separately.
  const secret::Key current[] = {f.secret};
  EXPECT_EQ(open(Bytes(1025, 0), current, f.node, {}).error(), ErrSilence);
  Bytes tampered = msg1;
  tampered.back() ^= 1;
  EXPECT_EQ(open(tampered, current, f.node, {}).error(), ErrSilence);
}

TEST(Hello, Padding) {
  // The length is the first random byte modulo 129, which keeps it within 0 to 128: 128 stays 128,
  // 129 wraps to 0, and 255 gives 126.
  struct Case {
    uint8_t first;
    size_t want;
  } cases[] = {{0, 0}, {128, 128}, {129, 0}, {255, 126}};
  for (const auto& c : cases) {
    auto pad = padding(testutil::countingRand(c.first));
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->size(), c.want) << int(c.first);
  }
  // A padding TLV of length 0 is still written.
  Hello h;
  h.Version = Version;
  Bytes out;
  ASSERT_TRUE(h.appendTo(out, {}));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{tlvPadding, 0}));

  // A random source that fails has to surface as an error and not as padding of some default
  // length.
  auto failing = [](std::span<uint8_t>) { return errs::New("rand broke"); };
  EXPECT_FALSE(padding(failing));
}

TEST(Hello, DeviceNameIsMadeValidAndCut) {
  const std::string cyr = "\xD0\x96";  // two bytes
  // Names are limited to 64 bytes and are never cut inside a character. After 62 letters a
  // two-byte character ends exactly at 64 and stays; after 63 it would end at 65, so it is dropped
  // whole. Half a character would make the name invalid to the node, as NodeReading shows.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"laptop", "laptop"},
      {"a\xFF" "b\xC0\x80" "c", "abc"},  // stray and overlong bytes dropped
      // 63 ASCII bytes then a 2-byte character straddling byte 64.
      {std::string(63, 'x') + cyr + "yyyyy", std::string(63, 'x')},
      {std::string(62, 'x') + cyr + "yyyyyy", std::string(62, 'x') + cyr},
      // Invalid bytes go before the cut is measured.
      {"\xFF\xFF" + std::string(64, 'z'), std::string(64, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceName(c.in), c.want) << c.in;
}

TEST(Hello, IntentCarriesTheSessionOnlyForJoin) {
  Fixture f;
  Config cfg = f.config();
  cfg.Intent = IntentJoin;
  cfg.Session.fill(0x5a);
  // An empty name and an unstated transport must leave their TLVs out altogether, which is checked
  // below through the absence of both types.
  cfg.DeviceName = "";
  cfg.Transport = {};
  for (Intent intent : {IntentNew, IntentJoin}) {
    cfg.Intent = intent;
    auto init = Initiate(cfg);
    ASSERT_TRUE(init);
    auto node = f.respond(init->second);
    std::map<uint8_t, Bytes> seen;
    ASSERT_TRUE(walkTLVs(node.payload, [&](uint8_t t, std::span<const uint8_t> v) { seen[t] = Bytes(v.begin(), v.end()); }));
    // A join carries the intent byte followed by the 16-byte session id, 17 in all. A new session
    // sends the intent byte alone.
    EXPECT_EQ(seen[helloIntent].size(), intent == IntentJoin ? 17u : 1u);
    EXPECT_FALSE(seen.count(helloDeviceName));
    EXPECT_FALSE(seen.count(helloTransport));
    auto hello = decodeHello(node.payload);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->Hello.Intent, intent);
    // The config still holds a filled session id when the intent is new, so this also proves that
    // the id is not sent in that case.
    EXPECT_EQ(hello->Hello.Session, intent == IntentJoin ? cfg.Session : SessionID{});
  }
}

TEST(Hello, NodeReading) {
  const Bytes ts(8, 1);
  const Bytes win = *appendVarints({1000, 2000});
  // The smallest complete Hello: version, timestamp, ciphers, intent and windows. The two windows
  // take two bytes each, so cutting the last byte in the truncated row leaves a TLV that announces
  // four bytes and has three.
  const Bytes good = tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}});
  // A malformed payload gives ErrMalformed and no Hello. An invalid one still decodes but comes
  // back with Invalid set. Broken framing, a repeated type, or a bad version or timestamp field is
  // malformed; unusable content in the other fields is invalid. An unknown type is ignored, though
  // it too may not appear twice.
  enum Want { ok, invalid, malformed };
  struct Case {
    const char* name;
    Bytes payload;
    Want want;
  } cases[] = {
      {"complete", good, ok},
      {"no version", tlvs({{2, ts}, {3, {2}}, {4, {1}}, {5, win}}), malformed},
      {"short timestamp", tlvs({{1, {1}}, {2, Bytes(7, 0)}}), malformed},
      {"long version", tlvs({{1, {1, 0}}, {2, ts}}), malformed},
      {"repeated type", tlvs({{1, {1}}, {2, ts}, {9, {}}, {9, {}}}), malformed},
      {"truncated", Bytes(good.begin(), good.end() - 1), malformed},
      {"lone type byte", [&] { Bytes b = good; b.push_back(8); return b; }(), malformed},
      {"empty ciphers", tlvs({{1, {1}}, {2, ts}, {3, {}}, {4, {1}}, {5, win}}), invalid},
      {"join without session", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {2}}, {5, win}}), invalid},
      {"three windows", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, *appendVarints({1, 2, 3})}}), invalid},
      {"65-byte name", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}, {6, Bytes(65, 'a')}}), invalid},
      {"invalid name", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}, {6, {0xff}}}), invalid},
      {"transport 4", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}, {7, {4}}}), invalid},
      {"long padding", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}, {127, Bytes(129, 0)}}), invalid},
      {"unknown type", tlvs({{1, {1}}, {2, ts}, {3, {2}}, {4, {1}}, {5, win}, {99, {1, 2}}}), ok},
  };
  for (const auto& c : cases) {
    auto h = decodeHello(c.payload);
    if (c.want == malformed) {
      EXPECT_EQ(h.error(), ErrMalformed) << c.name;
      continue;
    }
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->Invalid, c.want == invalid) << c.name;
  }
  // Version and timestamp are enough to decode. The other fields are then reported as absent
  // through their flags.
  auto h = decodeHello(tlvs({{1, {1}}, {2, ts}}));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Ciphers || h->Intent || h->Windows);
}

// A Welcome payload built from the fixture's Welcome with some TLVs replaced,
// added or removed.
Bytes welcomeWith(std::map<uint8_t, std::optional<Bytes>> change) {
  Bytes base;
  Check(Fixture{}.welcome().appendTo(base, Bytes{}).error());
  Bytes out;
  Check(walkTLVs(base, [&](uint8_t t, std::span<const uint8_t> v) {
          // The base padding is always dropped, so a row that sets type 127 supplies the only
          // padding TLV in its payload.
          if (t == tlvPadding) return;
          auto it = change.find(t);
          if (it == change.end()) {
            appendTLV(out, t, v);
          } else if (it->second) {
            appendTLV(out, t, *it->second);
          }
          // Removing a handled entry leaves only types the base did not have for the loop below.
          // Without this, each replaced TLV would be written a second time and the payload
          // rejected as a repeat.
          if (it != change.end()) change.erase(it);
        }).error());
  for (const auto& [t, v] : change) {
    if (v) appendTLV(out, t, *v);
  }
  return out;
}

TEST(Welcome, ClientReading) {
  // The table rows hold spans into these two vectors, so the vectors must outlive the table.
  const std::vector<record::Cipher> both = {record::AES256GCM, record::ChaCha20Poly1305};
  const std::vector<record::Cipher> aesOnly = {record::AES256GCM};
  // The udp flag decides whether type 15 is checked: the same three-byte carrier id is ignored on
  // a stream and rejected on UDP. The unchanged Welcome passes when both ciphers are offered and
  // fails when only AES is, since a node may not pick a cipher the client did not offer.
  struct Case {
    const char* name;
    Bytes payload;
    bool udp;
    std::span<const record::Cipher> offered;
    bool ok;
  } cases[] = {
      {"plain", welcomeWith({}), false, both, true},
      {"unknown types 2, 6, 7", welcomeWith({{2, Bytes{1}}, {6, Bytes{1}}, {7, Bytes{1}}}), false, both, true},
      {"3-byte carrier id on a stream", welcomeWith({{15, Bytes{0, 0, 1}}}), false, both, true},
      {"3-byte carrier id on udp", welcomeWith({{15, Bytes{0, 0, 1}}}), true, both, false},
      {"udp without carrier id", welcomeWith({}), true, both, false},
      {"udp carrier id 0", welcomeWith({{15, Bytes{0, 0, 0, 0}}}), true, both, false},
      {"udp carrier id 1", welcomeWith({{15, Bytes{0, 0, 0, 1}}}), true, both, true},
      {"cipher not offered", welcomeWith({}), false, aesOnly, false},
      {"cipher 3", welcomeWith({{3, Bytes{3}}}), false, both, false},
      {"version 2", welcomeWith({{1, Bytes{2}}}), false, both, false},
      {"no version", welcomeWith({{1, std::nullopt}}), false, both, false},
      {"no instance", welcomeWith({{10, std::nullopt}}), false, both, false},
      {"one window", welcomeWith({{5, *appendVarints({7})}}), false, both, false},
      {"short session", welcomeWith({{4, Bytes(16, 0)}}), false, both, false},
      {"short time", welcomeWith({{13, Bytes(7, 0)}}), false, both, false},
      {"short access secret", welcomeWith({{12, Bytes(31, 0)}}), false, both, false},
      {"long padding", welcomeWith({{127, Bytes(129, 0)}}), false, both, false},
      {"windows twice", [] { Bytes b = welcomeWith({}); appendTLV(b, 5, *appendVarints({1, 2})); return b; }(), false,
       both, false},
  };
  for (const auto& c : cases) {
    auto w = decodeReply(c.payload, c.offered, c.udp);
    EXPECT_EQ(bool(w), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(w.error(), ErrMalformed) << c.name;
    }
  }

  // Transports beyond 256 bytes are discarded without rejecting the Welcome. Time and the access
  // secret may be missing too, and then read as zero.
  auto w = decodeReply(welcomeWith({{16, Bytes(300, 'x')}}), both, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Time, 0u);
  EXPECT_TRUE(w->Transports.empty());
  EXPECT_TRUE(w->AccessSecret.IsZero());
}

TEST(Welcome, RefusalReading) {
  const std::vector<record::Cipher> both = {record::AES256GCM, record::ChaCha20Poly1305};
  // Type 11 holds the refusal code followed directly by its message text, so an empty value has no
  // code and is malformed.
  auto refusal = [](Bytes error, std::initializer_list<std::pair<uint8_t, Bytes>> extra) {
    Bytes b = tlvs({{1, {1}}, {11, error}});
    for (const auto& [t, v] : extra) appendTLV(b, t, v);
    return b;
  };
  // The braces make a single byte of value 6, the code, not six bytes. With 128 bytes of text
  // after it, the message is exactly at its limit.
  Bytes withText{6};
  withText.insert(withText.end(), 128, 'm');
  Bytes tooLong{6};
  tooLong.insert(tooLong.end(), 129, 'm');
  struct Case {
    const char* name;
    Bytes payload;
    bool refused;
  } cases[] = {
      {"bare", refusal({4}, {}), true},
      {"128-byte message", refusal(withText, {}), true},
      {"unknown type", refusal({4}, {{2, {0}}}), true},
      {"129-byte message", refusal(tooLong, {}), false},
      {"invalid message", refusal({4, 0xff}, {}), false},
      {"no code", refusal({}, {}), false},
      {"with a session", refusal({4}, {{4, Bytes(17, 0)}}), false},
      {"with an access secret", refusal({4}, {{12, Bytes(32, 0)}}), false},
      {"with a carrier id", refusal({4}, {{15, Bytes{0, 0, 0, 1}}}), false},
      {"no version", tlvs({{11, {4}}}), false},
  };
  for (const auto& c : cases) {
    // The reply is read as UDP, yet the bare refusal needs no carrier id. A refusal that does
    // carry one, or a session or access secret, mixes in fields of a Welcome and is malformed.
    auto r = decodeReply(c.payload, both, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(errs::As<RefusedError>(r.error()) != nullptr, c.refused) << c.name;
    if (!c.refused) {
      EXPECT_EQ(r.error(), ErrMalformed) << c.name;
    }
  }

  // The writer sends no text in place of one it may not send.
  for (std::string bad : {std::string(129, 'x'), std::string("\xff")}) {
    Bytes out;
    // Without padding the output is exactly two TLVs, the version and the bare code 3, so the
    // comparison shows that no part of the rejected text was written.
    ASSERT_TRUE(appendRefusal(out, Version, RefuseLocked, bad, std::nullopt));
    EXPECT_EQ(out, tlvs({{1, {1}}, {11, {3}}}));
  }
}

TEST(Welcome, NodeWriting) {
  Welcome w = Fixture{}.welcome();
  w.Replaced = true;
  w.CarrierID = 7;
  // One byte over the limit, so type 16 is missing from the first order below.
  w.Transports = std::string(257, 't');
  Bytes out;
  ASSERT_TRUE(w.appendTo(out, std::nullopt));
  std::vector<uint8_t> order;
  std::map<uint8_t, Bytes> seen;
  ASSERT_TRUE(walkTLVs(out, [&](uint8_t t, std::span<const uint8_t> v) {
    order.push_back(t);
    seen[t] = Bytes(v.begin(), v.end());
  }));
  // The access secret and time are unset and no padding is given, so types 12, 13 and 127 are
  // missing as well.
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 3, 4, 5, 8, 9, 10, 14, 15}));
  // The last byte of the session TLV holds the flags: Created and Replaced together give 3.
  EXPECT_EQ(seen[4].back(), 0x03);
  EXPECT_EQ(seen[15], (Bytes{0, 0, 0, 7}));

  w.AccessSecret = keyOf(9);
  w.Time = 1;
  w.Transports = "tcp:80";
  out.clear();
  ASSERT_TRUE(w.appendTo(out, Bytes{}));
  order.clear();
  ASSERT_TRUE(walkTLVs(out, [&](uint8_t t, std::span<const uint8_t>) { order.push_back(t); }));
  // The fixed order is not numeric: type 14 comes before 12 and 13. Sorting the writes by type
  // would change the wire format.
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 3, 4, 5, 8, 9, 10, 14, 12, 13, 15, 16, 127}));

  // A number beyond the varint range leaves the buffer as it came.
  w.MaxStreams = 1ull << 62;
  // The buffer starts with one byte so that a writer which clears it on failure, instead of
  // restoring it, is caught.
  out = {9};
  EXPECT_FALSE(w.appendTo(out, Bytes{}));
  EXPECT_EQ(out, Bytes{9});
}

TEST(Payload, Varints) {
  uint64_t a = 0, b = 0;
  // The number of values must match the number of targets exactly, so one value or three for two
  // targets both fail below.
  EXPECT_TRUE(readVarints(*appendVarints({63, 1ull << 40}), {&a, &b}));
  EXPECT_EQ(a, 63u);
  EXPECT_EQ(b, 1ull << 40);
  EXPECT_FALSE(readVarints(*appendVarints({1}), {&a, &b}));
  EXPECT_FALSE(readVarints(*appendVarints({1, 2, 3}), {&a, &b}));
  // 0x40 announces a two-byte number, but its second byte is not there.
  EXPECT_FALSE(readVarints(Bytes{0x40}, {&a}));
  // 16383 is the largest number that fits in two bytes, and 2 to the power of 62 is the first that
  // fits in none.
  EXPECT_EQ(appendVarints({16383})->size(), 2u);
  EXPECT_FALSE(appendVarints({1, 1ull << 62}));
}

TEST(Keys, DependOnDirectionCipherAndHash) {
  noise::CipherState c2s, s2c;
  c2s.InitializeKey(noise::Bytes32{1});
  s2c.InitializeKey(noise::Bytes32{2});
  const noise::Bytes32 h1{7}, h2{8};
  // Each of the other three calls changes one input of this one: b the cipher, c the handshake
  // hash, and n the side. The first two must yield different keys, while n must yield the same
  // pair with send and receive swapped.
  auto a = deriveKeys(record::AES256GCM, h1, c2s, s2c, true);
  auto b = deriveKeys(record::ChaCha20Poly1305, h1, c2s, s2c, true);
  auto c = deriveKeys(record::AES256GCM, h2, c2s, s2c, true);
  auto n = deriveKeys(record::AES256GCM, h1, c2s, s2c, false);
  ASSERT_TRUE(a && b && c && n);
  EXPECT_FALSE(a->Send.Equal(a->Recv));
  EXPECT_FALSE(a->Send.Equal(b->Send));
  EXPECT_FALSE(a->Recv.Equal(b->Recv));
  EXPECT_FALSE(a->Send.Equal(c->Send));
  EXPECT_TRUE(a->Send.Equal(n->Recv));
  EXPECT_TRUE(a->Recv.Equal(n->Send));
  EXPECT_EQ(b->Cipher, record::ChaCha20Poly1305);
}

TEST(Keys, LowOrderPoints) {
  // On Curve25519 the points 0 and 1 have a small order, so an exchange with them gives an
  // all-zero result whatever the private key is.
  noise::Bytes32 zero{}, one{};
  one[0] = 1;
  EXPECT_TRUE(lowOrder(zero));
  EXPECT_TRUE(lowOrder(one));
  EXPECT_FALSE(lowOrder(Fixture{}.node.Public));
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  // KeyPairFrom works the public key out again from the private one, so it has to match the
  // generated pair.
  EXPECT_EQ(KeyPairFrom(kp->Private)->Public, kp->Public);
}

}  // namespace
}  // namespace vrx::handshake
