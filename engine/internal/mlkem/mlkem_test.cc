/*
 * Tests key generation, encapsulation and decapsulation against vectors from another
 * implementation, then against themselves with fresh keys. The vector tests read a JSON file below
 * the directory named by VRX_TESTDATA and fail if that variable is unset; the remaining tests need
 * no files. Byte strings are turned into vectors first, so that mismatches compare and print as
 * whole values. Beyond agreement, the tests pin down which malformed input is an error and which
 * yields a rejection key, and that printing a key shows only a placeholder.
 */
#include "engine/internal/mlkem/mlkem.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vrx::mlkem {
namespace {

std::vector<uint8_t> unhex(std::string_view s) {
  long n = 0;
  // OpenSSL allocates the buffer, so it has to go back through OPENSSL_free. The std::string copy
  // supplies the terminating zero that a string_view does not promise.
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> b(OPENSSL_hexstr2buf(std::string(s).c_str(), &n),
                                                 [](uint8_t* p) { OPENSSL_free(p); });
  if (!b) throw std::runtime_error("bad hex in test data");
  return {b.get(), b.get() + n};
}

std::vector<uint8_t> field(const boost::json::value& v, const char* key) {
  return unhex(v.at(key).as_string());
}

std::vector<uint8_t> bytes(const secret::Key& k) { return {k.Reveal().begin(), k.Reveal().end()}; }

// std::span has no operator==, so views are copied into vectors for EXPECT_EQ.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// testdata/mlkem/mlkem768.json, written by testdata/mlkem/gen.py with an
// implementation that is not ours.
const boost::json::object& vectors() {
  // Parsed once and shared by the tests. If the initializer throws, the static stays uninitialized
  // and the next call tries again, so each test that needs the vectors fails on its own.
  static const boost::json::object doc = [] {
    const char* dir = std::getenv("VRX_TESTDATA");
    if (dir == nullptr) throw std::runtime_error("VRX_TESTDATA is not set");
    std::ifstream f(std::string(dir) + "/mlkem/mlkem768.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return boost::json::parse(ss.str()).as_object();
  }();
  return doc;
}

DecapsulationKey fromSeed(const std::vector<uint8_t>& seed) {
  // The span takes the length on trust from the constant, so the vector must hold at least 64
  // bytes.
  return DecapsulationKey::FromSeed(std::span<const uint8_t, SeedSize>(seed.data(), SeedSize));
}

// Decapsulating the other implementation's ciphertext recovers its key only
// if our re-encryption reproduces that ciphertext bit for bit, so a match
// checks encapsulation as well as key generation and decryption.
TEST(MLKEM, AgreesWithIndependentVectors) {
  const auto& keys = vectors().at("keys").as_array();
  // Guards against a file with few or no entries, with which the loop would pass without testing
  // much.
  ASSERT_GE(keys.size(), 5u);
  for (const auto& v : keys) {
    SCOPED_TRACE(std::string(v.at("label").as_string()));
    const auto seed = field(v, "seed");
    const auto ek = field(v, "ek");
    DecapsulationKey dk = fromSeed(seed);
    EXPECT_EQ(bytes(dk.EncapsulationKey()), ek);

    // The expanded key's layout: K-PKE secret, ek, H(ek), z.
    auto expanded = dk.Reveal();
    ASSERT_EQ(expanded.size(), DecapsulationKeySize);
    // The offsets are written as plain numbers, so a change to the layout constants in the
    // implementation shows up here: 1152 + 1184 = 2336 for the hash.
    EXPECT_EQ(bytes(expanded.subspan(1152, EncapsulationKeySize)), ek);
    uint8_t h[32];
    unsigned int hn = 0;
    // Hashes the vector's ek with OpenSSL directly, without going through HashH, the function
    // whose result is being checked.
    EVP_Digest(ek.data(), ek.size(), h, &hn, EVP_sha3_256(), nullptr);
    EXPECT_EQ(bytes(expanded.subspan(2336, 32)), bytes(h));
    // The second half of the 64-byte seed is z, copied unchanged to the end of the expanded key.
    EXPECT_EQ(bytes(expanded.last(32)), bytes(std::span(seed).last(32)));

    auto ss = dk.Decapsulate(field(v, "ct"));
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ(bytes(*ss), field(v, "ss"));
    // A bad ciphertext of the right length must succeed and give the expected rejection key, which
    // also checks z and the hash J.
    auto rejected = dk.Decapsulate(field(v, "bad_ct"));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(bytes(*rejected), field(v, "rejected_ss"));

    // A key stored in expanded form and read back works the same.
    auto parsed = DecapsulationKey::Parse(expanded);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(bytes((*parsed).Decapsulate(field(v, "ct")).value()), field(v, "ss"));

    // Our encapsulation to their key round-trips through our decapsulation.
    auto enc = Encapsulate(ek);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_TRUE(dk.Decapsulate(enc->Ciphertext)->Equal(enc->Key));
  }
}

TEST(MLKEM, RefusesKeysTheOtherImplementationRefuses) {
  const auto& invalid = vectors().at("invalid_eks").as_array();
  ASSERT_FALSE(invalid.empty());
  for (const auto& v : invalid) {
    SCOPED_TRACE(v.at("coefficient").as_int64());
    const auto ek = field(v, "ek");
    auto checked = CheckEncapsulationKey(ek);
    ASSERT_FALSE(checked);
    EXPECT_TRUE(errs::Is(checked.error(), ErrEncapsulationKey));
    // Encapsulate has to refuse the key by itself, without relying on the caller having run the
    // check.
    auto enc = Encapsulate(ek);
    ASSERT_FALSE(enc);
    EXPECT_TRUE(errs::Is(enc.error(), ErrEncapsulationKey));
  }
  // A valid key must still pass; otherwise a check that refuses everything would satisfy the loop
  // above.
  EXPECT_TRUE(CheckEncapsulationKey(field(vectors().at("keys").as_array()[0], "ek")));
}

TEST(MLKEM, DeterministicEncapsulationRepeatsAndRandomKeysAgree) {
  auto dk = DecapsulationKey::Generate();
  ASSERT_TRUE(dk);
  std::array<uint8_t, MessageSize> m;
  m.fill(0x42);
  auto a = EncapsulateDeterministic(dk->EncapsulationKey(), m);
  auto b = EncapsulateDeterministic(dk->EncapsulationKey(), m);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Ciphertext, b->Ciphertext);
  EXPECT_TRUE(a->Key.Equal(b->Key));
  EXPECT_TRUE(dk->Decapsulate(a->Ciphertext)->Equal(a->Key));

  // Ciphertext randomness and shared key both come from a hash over m, so flipping a single bit
  // must change both.
  m[0] ^= 1;
  auto c = EncapsulateDeterministic(dk->EncapsulationKey(), m);
  EXPECT_NE(a->Ciphertext, c->Ciphertext);
  EXPECT_FALSE(a->Key.Equal(c->Key));

  auto other = DecapsulationKey::Generate();
  ASSERT_TRUE(other);
  // Two generated keys must differ, which would fail if Generate used a fixed seed.
  EXPECT_NE(bytes(other->EncapsulationKey()), bytes(dk->EncapsulationKey()));
}

// Whatever a peer sends, decapsulation ends with a key or a clear error, and
// a tampered ciphertext never yields the honest key.
TEST(MLKEM, HostileInputNeverCrashes) {
  auto dk = DecapsulationKey::Generate().value();
  auto honest = Encapsulate(dk.EncapsulationKey()).value();
  std::vector<uint8_t> random(CiphertextSize);
  // A fixed pattern keeps failures repeatable; the bytes run 7, 138, 13 and so on, modulo 256.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> lastBit(honest.Ciphertext.begin(), honest.Ciphertext.end());
  // This is the top bit of the last 4-bit coefficient of v, worth 8/16 of q, so it shifts that
  // coefficient by about half of q. It also sits in the final byte, which a comparison that
  // stopped short would miss.
  lastBit.back() ^= 0x80;

  struct Case {
    const char* name;
    std::vector<uint8_t> ct;
    // True when the length is right: the contents alone never cause an error.
    bool ok;
  };
  const Case cases[] = {
      {"zeros", std::vector<uint8_t>(CiphertextSize, 0), true},
      {"ones", std::vector<uint8_t>(CiphertextSize, 0xff), true},
      {"pattern", random, true},
      {"last bit flipped", lastBit, true},
      {"empty", {}, false},
      {"one short", std::vector<uint8_t>(CiphertextSize - 1, 0), false},
      {"one long", std::vector<uint8_t>(CiphertextSize + 1, 0), false},
      {"encapsulation key", bytes(dk.EncapsulationKey()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dk.Decapsulate(c.ct);
    ASSERT_EQ(bool(got), c.ok);
    if (c.ok) {
      EXPECT_FALSE(got->Equal(honest.Key));
      // Implicit rejection is a function of the ciphertext.
      EXPECT_TRUE(dk.Decapsulate(c.ct)->Equal(*got));
    } else {
      EXPECT_TRUE(errs::Is(got.error(), ErrCiphertext));
    }
  }

  // Encapsulation keys: wrong lengths, and the largest packed value.
  std::vector<uint8_t> ek = bytes(dk.EncapsulationKey());
  for (size_t len : {size_t{0}, EncapsulationKeySize - 1, EncapsulationKeySize + 1}) {
    std::vector<uint8_t> bad(ek.begin(), ek.end());
    // Cuts the valid key short or extends it with a zero byte, so only the length is wrong.
    bad.resize(len);
    EXPECT_TRUE(errs::Is(Encapsulate(bad).error(), ErrEncapsulationKey)) << len;
  }
  // Each packed 12-bit value is 0xfff = 4095, above the largest allowed 3328.
  std::vector<uint8_t> ones(EncapsulationKeySize, 0xff);
  EXPECT_TRUE(errs::Is(Encapsulate(ones).error(), ErrEncapsulationKey));
  // The seed of the matrix is not checked: any 32 bytes will do.
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(Encapsulate(ek));

  // Expanded decapsulation keys: wrong length, or the embedded key and its
  // hash disagree.
  std::vector<uint8_t> expanded = bytes(dk.Reveal());
  EXPECT_TRUE(errs::Is(DecapsulationKey::Parse(std::span(expanded).first(2399)).error(), ErrDecapsulationKey));
  // First and last byte of the encapsulation key, then first and last byte of its hash, so the
  // check is shown to cover both ranges to their ends.
  for (size_t at : {size_t{1152}, size_t{2335}, size_t{2336}, size_t{2367}}) {
    auto bad = expanded;
    bad[at] ^= 1;
    EXPECT_TRUE(errs::Is(DecapsulationKey::Parse(bad).error(), ErrDecapsulationKey)) << at;
  }

  DecapsulationKey empty;
  // The ciphertext is valid here, so the error can come only from the empty key.
  EXPECT_TRUE(errs::Is(empty.Decapsulate(honest.Ciphertext).error(), ErrDecapsulationKey));
  DecapsulationKey moved = std::move(dk);
  // Reading dk after the move is intended: a moved-from unique_ptr is guaranteed to be null, which
  // is what Empty tests.
  EXPECT_TRUE(dk.Empty());
  EXPECT_TRUE(moved.Decapsulate(honest.Ciphertext)->Equal(honest.Key));
}

TEST(MLKEM, KeysPrintRedacted) {
  auto dk = DecapsulationKey::Generate().value();
  // Format specifications are accepted but have no effect: neither the hex flag nor the width of
  // 30 changes the placeholder.
  EXPECT_EQ(fmt::format("{} {:x} {:>30}", dk, dk, dk), "[redacted] [redacted] [redacted]");
  std::ostringstream os;
  os << dk;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(dk.String(), "[redacted]");
}

}  // namespace
}  // namespace vrx::mlkem
