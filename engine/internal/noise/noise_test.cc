/*
 * Replays a published handshake vector through both roles, then checks how the states take bad
 * input: altered second messages, a wrong pre-shared key, calls out of turn and low-order DH
 * points. The vector comes from a JSON file under the VRX_TESTDATA directory, and build turns it
 * into an initiator and a responder with fixed ephemeral keys, so their messages can be compared
 * byte for byte. Tests carry messages by hand from one state's WriteMessage to the other's
 * ReadMessage, initiator first, and a later step depends on the state the earlier ones left.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/internal/noise/handshake_state.h"

namespace vrx::noise {
namespace {

// A trailing odd digit is dropped: "abc" gives the single byte 0xab.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Shorter input leaves the tail of the key zero; the text must decode to at most 32 bytes, the
// room k has.
Bytes32 key32(std::string_view s) {
  auto v = unhex(s);
  Bytes32 k{};
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}

boost::json::object loadVector() {
  const char* dir = std::getenv("VRX_TESTDATA");
  if (dir == nullptr) throw std::runtime_error("VRX_TESTDATA is not set");
  std::ifstream f(std::string(dir) + "/noise-ikpsk1-25519-chachapoly-blake2s.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = boost::json::parse(ss.str()).as_object();
  for (auto& v : doc.at("vectors").as_array()) {
    // The return type is a value, so the vector is copied out before doc is destroyed.
    if (v.at("protocol_name").as_string() == ProtocolName) return v.as_object();
  }
  throw std::runtime_error("vector not found");
}

std::string_view str(const boost::json::object& o, const char* k) { return o.at(k).as_string(); }

struct Pair {
  HandshakeState init, resp;
};

// The responder gets no RemoteStatic, because in this pattern it learns the initiator's static key
// from the first message. Config keeps only a span of the prologue, so the caller's vector must
// outlive both New calls.
Pair build(const boost::json::object& v, const std::vector<uint8_t>& prologue) {
  Config ic;
  ic.Initiator = true;
  ic.Prologue = prologue;
  ic.PSK = key32(v.at("init_psks").as_array()[0].as_string());
  ic.Static = *KeyPair::FromPrivate(key32(str(v, "init_static")));
  ic.RemoteStatic = key32(str(v, "init_remote_static"));
  ic.Ephemeral = key32(str(v, "init_ephemeral"));
  Config rc;
  rc.Prologue = prologue;
  rc.PSK = key32(v.at("resp_psks").as_array()[0].as_string());
  rc.Static = *KeyPair::FromPrivate(key32(str(v, "resp_static")));
  rc.Ephemeral = key32(str(v, "resp_ephemeral"));
  return {*HandshakeState::New(ic), *HandshakeState::New(rc)};
}

TEST(Noise, ReproducesPublishedVector) {
  auto v = loadVector();
  auto prologue = unhex(str(v, "init_prologue"));
  auto [init, resp] = build(v, prologue);
  const auto& msgs = v.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 6u);
  auto payload = [&](size_t i) { return unhex(msgs[i].at("payload").as_string()); };
  auto cipher = [&](size_t i) { return unhex(msgs[i].at("ciphertext").as_string()); };

  std::vector<uint8_t> m1;
  ASSERT_TRUE(init.WriteMessage(payload(0), m1));
  EXPECT_EQ(m1, cipher(0));
  auto p1 = resp.ReadMessage(m1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, payload(0));

  std::vector<uint8_t> m2;
  ASSERT_TRUE(resp.WriteMessage(payload(1), m2));
  EXPECT_EQ(m2, cipher(1));
  auto p2 = init.ReadMessage(m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, payload(1));

  ASSERT_TRUE(init.Finished() && resp.Finished());
  EXPECT_EQ(init.HandshakeHash(), key32(str(v, "handshake_hash")));
  EXPECT_EQ(resp.HandshakeHash(), init.HandshakeHash());
  // The vector holds the private half, so the expected public key is derived from it.
  EXPECT_EQ(resp.RemoteStatic(), *PublicKey(key32(str(v, "init_static"))));

  // After the split the two sides take turns, the initiator first.
  auto [i2r, r2i] = init.Split();
  auto [ri2r, rr2i] = resp.Split();
  for (size_t i = 2; i < msgs.size(); i++) {
    bool fromInit = i % 2 == 0;
    // Split puts the initiator-to-responder state first on both sides, so the responder sends with
    // its second. These must be references: message 4 needs the counter that message 2 moved from
    // 0 to 1, and a copy would lose it.
    CipherState& send = fromInit ? i2r : rr2i;
    CipherState& recv = fromInit ? ri2r : r2i;
    std::vector<uint8_t> ct, pt;
    ASSERT_TRUE(send.EncryptWithAd({}, payload(i), ct));
    EXPECT_EQ(ct, cipher(i)) << "transport message " << i;
    ASSERT_TRUE(recv.DecryptWithAd({}, ct, pt));
    EXPECT_EQ(pt, payload(i));
  }
}

TEST(Noise, ForgedSecondMessageLeavesInitiatorReady) {
  auto v = loadVector();
  auto prologue = unhex(str(v, "init_prologue"));
  auto [init, resp] = build(v, prologue);
  std::vector<uint8_t> m1, m2;
  ASSERT_TRUE(init.WriteMessage({}, m1));
  ASSERT_TRUE(resp.ReadMessage(m1));
  ASSERT_TRUE(resp.WriteMessage({}, m2));

  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  // With an empty payload m2 is 48 bytes, a 32-byte ephemeral key and a 16-byte tag. Forty bytes
  // therefore cut the tag short, and offset 3 lies in the ephemeral key.
  std::vector<Case> bad = {
      {"empty", {}},
      {"short", std::vector<uint8_t>(m2.begin(), m2.begin() + 40)},
      {"low-order ephemeral", [&] {
         auto m = m2;
         std::fill(m.begin(), m.begin() + 32, 0);
         return m;
       }()},
      {"flipped tag", [&] {
         auto m = m2;
         m.back() ^= 1;
         return m;
       }()},
      {"flipped ephemeral", [&] {
         auto m = m2;
         m[3] ^= 0x40;
         return m;
       }()},
  };
  // The cases share one initiator on purpose: state changed by a failed read would carry over and
  // break the genuine message below.
  for (const auto& c : bad) {
    EXPECT_FALSE(init.ReadMessage(c.msg)) << c.name;
    EXPECT_FALSE(init.Finished()) << c.name;
  }
  ASSERT_TRUE(init.ReadMessage(m2));
  EXPECT_EQ(init.HandshakeHash(), resp.HandshakeHash());
  EXPECT_EQ(init.Split().first.Key(), resp.Split().first.Key());
}

TEST(Noise, WrongPSKOrTurnFails) {
  auto v = loadVector();
  auto prologue = unhex(str(v, "init_prologue"));
  auto [init, resp] = build(v, prologue);
  std::vector<uint8_t> m1, out;
  EXPECT_EQ(resp.WriteMessage({}, out).error(), ErrTurn);
  EXPECT_TRUE(out.empty());
  // m1 is still empty here, so getting ErrTurn and not ErrShort shows that the turn is checked
  // before the length.
  EXPECT_EQ(init.ReadMessage(m1).error(), ErrTurn);
  ASSERT_TRUE(init.WriteMessage({}, m1));

  Config rc;
  rc.Prologue = prologue;
  rc.PSK = Bytes32{1};
  rc.Static = *KeyPair::FromPrivate(key32(str(v, "resp_static")));
  auto other = *HandshakeState::New(rc);
  // The PSK is mixed in after the DHs and the static key, so a wrong one shows up only when the
  // payload is decrypted.
  EXPECT_EQ(other.ReadMessage(m1).error(), ErrDecrypt);
  // The responder keyed with the right PSK still accepts it.
  EXPECT_TRUE(resp.ReadMessage(m1));
}

TEST(Noise, ReadBeforePSKForksOneStatePerKey) {
  auto v = loadVector();
  auto prologue = unhex(str(v, "init_prologue"));
  auto [init, resp] = build(v, prologue);
  std::vector<uint8_t> m1;
  const std::vector<uint8_t> payload = {1, 2, 3};
  ASSERT_TRUE(init.WriteMessage(payload, m1));
  // Read in one go as the reference for the hash below, and before the DH counter is sampled so
  // that its own DHs are not counted.
  HandshakeState whole = resp;
  ASSERT_TRUE(whole.ReadMessage(m1));

  const uint64_t before = DHCount();
  auto part = resp.ReadBeforePSK(m1);
  ASSERT_TRUE(part);
  for (const Bytes32& psk : {Bytes32{1}, Bytes32{2}}) {
    // Copied afresh for each key, so a failed attempt cannot affect the next candidate.
    HandshakeState wrong = part->first;
    wrong.SetPSK(psk);
    EXPECT_EQ(wrong.ReadMessage(part->second).error(), ErrDecrypt);
  }
  HandshakeState right = part->first;
  right.SetPSK(key32(v.at("resp_psks").as_array()[0].as_string()));
  auto got = right.ReadMessage(part->second);
  ASSERT_TRUE(got);
  // The message's two DHs ran once for all three keys.
  EXPECT_EQ(DHCount() - before, 2u);
  EXPECT_EQ(*got, payload);
  EXPECT_EQ(right.HandshakeHash(), whole.HandshakeHash());
  // And it answers like any responder.
  std::vector<uint8_t> m2;
  ASSERT_TRUE(right.WriteMessage({}, m2));
  ASSERT_TRUE(init.ReadMessage(m2));
  EXPECT_EQ(init.Split().first.Key(), right.Split().first.Key());
  // The state it was read from still expects the whole message.
  EXPECT_TRUE(resp.ReadMessage(m1));
}

// The u-coordinates 0 and 1 are points of small order: X25519 gives an all-zero secret for them
// whatever the private key. The last check shows that the same private key works with an ordinary
// point.
TEST(Noise, DHRefusesLowOrderPoints) {
  Bytes32 priv{};
  priv[0] = 0x42;
  Bytes32 zero{}, one{};
  one[0] = 1;
  EXPECT_EQ(DH(priv, zero).error(), ErrLowOrder);
  EXPECT_EQ(DH(priv, one).error(), ErrLowOrder);
  auto pub = PublicKey(priv);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(DH(priv, *pub));
}

}  // namespace
}  // namespace vrx::noise
