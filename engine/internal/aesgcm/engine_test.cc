#include "engine/internal/aesgcm/wide.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vrx::aesgcm {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes engUnhex(std::string_view s) {
  if (s.empty()) return {};
  long n = 0;
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> b(OPENSSL_hexstr2buf(std::string(s).c_str(), &n),
                                                 [](uint8_t* p) { OPENSSL_free(p); });
  if (!b) throw std::runtime_error("bad hex in test data");
  return {b.get(), b.get() + n};
}

Bytes engRandom(size_t n, std::mt19937& rng) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

struct EngOut {
  Bytes bytes;  // what came out: ciphertext or plaintext
  Bytes tag;
  bool ok = true;
};

// The library's AES-GCM, the reference every case is checked against.
EngOut engReference(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EngOut s{Bytes(pt.size()), Bytes(TagLen)};
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), s.bytes.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), s.bytes.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TagLen, s.tag.data()) == 1;
  if (!ok) throw std::runtime_error("library AES-GCM failed");
  return s;
}

// Runs one record through e, feeding the bytes in parts of the given sizes
// (the rest in one part), in place or out of place. Sealing gives the tag
// and whether the engine took the record; opening checks tag and gives
// whether Finish took it.
EngOut engRun(Engine& e, bool opening, const Bytes& nonce, const Bytes& aad, const Bytes& in, const Bytes& tag = {},
              const std::vector<size_t>& parts = {}, bool inPlace = false) {
  EngOut s{in, Bytes(TagLen)};
  Bytes src = in;
  e.Start(nonce.data(), aad);
  size_t off = 0;
  bool fed = true;
  auto feed = [&](size_t n) {
    const uint8_t* from = inPlace ? s.bytes.data() + off : src.data() + off;
    fed &= opening ? e.Decrypt(from, s.bytes.data() + off, n) : e.Encrypt(from, s.bytes.data() + off, n);
    off += n;
  };
  for (size_t p : parts) feed(std::min(p, in.size() - off));
  feed(in.size() - off);
  if (opening) {
    s.tag = tag;
    s.ok = e.Finish(tag.data()) && fed;
  } else {
    s.ok = e.Tag(s.tag.data()) && fed;
  }
  return s;
}

// Every path of the engine this build has, each tested where the processor
// runs it.
struct EnginePath {
  const char* name;
  bool (*available)();
  std::unique_ptr<Engine> (*make)(std::span<const uint8_t> key);
};

const EnginePath enginePaths[] = {
    {"Wide512", Wide512Available, NewWide512},
    {"Wide", WideAvailable, NewWide},
};

class Paths : public ::testing::TestWithParam<EnginePath> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "the processor or the OS does not run the " << GetParam().name << " path";
  }
  std::unique_ptr<Engine> make(const Bytes& key) const { return GetParam().make(key); }
};

TEST_P(Paths, RefusesOtherKeyLengths) {
  for (size_t n : {0, 15, 17, 24, 31, 33}) EXPECT_EQ(make(Bytes(n)), nullptr) << n;
  EXPECT_NE(make(Bytes(16)), nullptr);
  EXPECT_NE(make(Bytes(32)), nullptr);
}

// Vectors of the GCM definition, 96-bit IVs.
TEST_P(Paths, KnownAnswers) {
  const std::string k1 = "feffe9928665731c6d6a8f9467308308";
  const std::string p =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  struct Case {
    std::string key, iv, aad, pt, ct, tag;
  } cases[] = {
      {std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {std::string(32, '0'), std::string(24, '0'), "", std::string(32, '0'), "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {k1, "cafebabefacedbaddecaf888", "", p,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {k1, "cafebabefacedbaddecaf888", aad, p.substr(0, 120),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k1 + k1, "cafebabefacedbaddecaf888", aad, p.substr(0, 120),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.aad + " " + c.pt);
    auto e = make(engUnhex(c.key));
    EngOut s = engRun(*e, false, engUnhex(c.iv), engUnhex(c.aad), engUnhex(c.pt));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.bytes, engUnhex(c.ct));
    EXPECT_EQ(s.tag, engUnhex(c.tag));
    EngOut o = engRun(*e, true, engUnhex(c.iv), engUnhex(c.aad), engUnhex(c.ct), engUnhex(c.tag));
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, engUnhex(c.pt));
  }
}

// Every length up to a little beyond one batch of the widest bulk loop (512
// bytes; the 256-bit loop's is 320) and a few long ones, exactly one and two
// batches among them, each with several lengths of additional data, records
// one after another on one engine a direction.
TEST_P(Paths, MatchesLibraryOverLengths) {
  std::mt19937 rng(1);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 532; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {640, 1023, 1024, 1350, 4096, 16384 + 17});
  for (size_t keyLen : {16, 32}) {
    Bytes key = engRandom(keyLen, rng);
    auto sealer = make(key);
    auto opener = make(key);
    for (size_t aadLen : {0, 1, 13, 16, 17, 50}) {
      for (size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << "key " << keyLen << " aad " << aadLen << " n " << n);
        Bytes nonce = engRandom(NonceLen, rng), aad = engRandom(aadLen, rng), pt = engRandom(n, rng);
        EngOut want = engReference(key, nonce, aad, pt);
        bool inPlace = n % 2 == 1;
        EngOut got = engRun(*sealer, false, nonce, aad, pt, {}, {}, inPlace);
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.bytes, want.bytes);
        ASSERT_EQ(got.tag, want.tag);
        EngOut opened = engRun(*opener, true, nonce, aad, want.bytes, want.tag, {}, !inPlace);
        ASSERT_TRUE(opened.ok);
        ASSERT_EQ(opened.bytes, pt);
      }
    }
  }
}

// A record's bytes arrive in pieces: the partial keystream block and the
// partial hash block carry over between calls.
TEST_P(Paths, PartsOfAnySize) {
  std::mt19937 rng(2);
  struct Split {
    const char* name;
    size_t lo, hi;  // part sizes drawn from [lo, hi]
  } splits[] = {{"bytes", 1, 1}, {"straddling", 1, 40}, {"mixed", 0, 700}};
  for (size_t keyLen : {16, 32}) {
    Bytes key = engRandom(keyLen, rng);
    auto e = make(key);
    for (size_t n : {15, 33, 257, 1023, 4096, 16384 + 17}) {
      for (const auto& sp : splits) {
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(testing::Message() << "key " << keyLen << " n " << n << " " << sp.name << " in place "
                                          << inPlace);
          Bytes nonce = engRandom(NonceLen, rng), aad = engRandom(13, rng), pt = engRandom(n, rng);
          std::vector<size_t> parts;
          std::uniform_int_distribution<size_t> size(sp.lo, sp.hi);
          for (size_t sum = 0; sum < n;) sum += parts.emplace_back(size(rng));
          EngOut want = engReference(key, nonce, aad, pt);
          EngOut got = engRun(*e, false, nonce, aad, pt, {}, parts, inPlace);
          ASSERT_TRUE(got.ok);
          ASSERT_EQ(got.bytes, want.bytes);
          ASSERT_EQ(got.tag, want.tag);
          EngOut opened = engRun(*e, true, nonce, aad, want.bytes, want.tag, parts, inPlace);
          ASSERT_TRUE(opened.ok);
          ASSERT_EQ(opened.bytes, pt);
        }
      }
    }
  }
}

// Opening computes the tag over what arrived, so Finish refuses any flipped
// bit of the ciphertext, the additional data, the nonce or the tag.
TEST_P(Paths, FinishRefusesTampering) {
  std::mt19937 rng(3);
  Bytes key = engRandom(32, rng), nonce = engRandom(NonceLen, rng), aad = engRandom(13, rng);
  Bytes pt = engRandom(1200, rng);
  EngOut want = engReference(key, nonce, aad, pt);
  auto e = make(key);
  for (size_t at : {size_t{0}, size_t{17}, size_t{600}, size_t{1199}}) {
    Bytes ct = want.bytes;
    ct[at] ^= 0x80;
    EXPECT_FALSE(engRun(*e, true, nonce, aad, ct, want.tag).ok) << "ciphertext byte " << at;
  }
  Bytes badAad = aad;
  badAad[12] ^= 1;
  EXPECT_FALSE(engRun(*e, true, nonce, badAad, want.bytes, want.tag).ok);
  Bytes badNonce = nonce;
  badNonce[11] ^= 1;
  EXPECT_FALSE(engRun(*e, true, badNonce, aad, want.bytes, want.tag).ok);
  for (size_t at : {size_t{0}, TagLen - 1}) {
    Bytes badTag = want.tag;
    badTag[at] ^= 0x01;
    EXPECT_FALSE(engRun(*e, true, nonce, aad, want.bytes, badTag).ok) << "tag byte " << at;
  }
  EXPECT_TRUE(engRun(*e, true, nonce, aad, want.bytes, want.tag).ok);
}

// A record that would pass MaxRecordLen bytes is refused before a byte of
// it is written, whether in one part or over several, and gets no tag; the
// next record is unharmed. (The guard is checked before any memory is
// touched, so a short buffer stands in for the long record.)
TEST_P(Paths, RefusesRecordsPastTheCounter) {
  std::mt19937 rng(5);
  Bytes key = engRandom(32, rng), nonce = engRandom(NonceLen, rng), aad = engRandom(13, rng);
  auto e = make(key);
  Bytes buf(64, 0x5a), zeroTag(TagLen, 0), tag(TagLen, 0x77);
  const size_t past = MaxRecordLen + 1;
  struct Case {
    const char* name;
    size_t first;  // bytes fed, and taken, before the long part
    size_t then;   // the part that crosses the limit
  } cases[] = {{"one part", 0, past}, {"after 40 bytes", 40, MaxRecordLen - 39}, {"huge", 0, SIZE_MAX}};
  for (const auto& c : cases) {
    for (bool opening : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (opening ? " opening" : " sealing"));
      e->Start(nonce.data(), aad);
      auto crypt = [&](size_t n) {
        return opening ? e->Decrypt(buf.data(), buf.data(), n) : e->Encrypt(buf.data(), buf.data(), n);
      };
      if (c.first > 0) {
        ASSERT_TRUE(crypt(c.first));
      }
      Bytes before = buf;
      EXPECT_FALSE(crypt(c.then));
      EXPECT_EQ(buf, before);
      EXPECT_FALSE(crypt(1)) << "a spoiled record takes nothing more";
      if (opening) {
        EXPECT_FALSE(e->Finish(tag.data()));
      } else {
        EXPECT_FALSE(e->Tag(tag.data()));
        EXPECT_EQ(tag, zeroTag);
      }
    }
  }
  Bytes pt = engRandom(100, rng);
  EngOut want = engReference(key, nonce, aad, pt);
  EngOut got = engRun(*e, false, nonce, aad, pt);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.tag, want.tag);
}

// Start forgets a record left unfinished, with a partial block pending.
TEST_P(Paths, StartAbandonsAnUnfinishedRecord) {
  std::mt19937 rng(4);
  Bytes key = engRandom(16, rng), nonce = engRandom(NonceLen, rng), aad = engRandom(5, rng);
  Bytes pt = engRandom(100, rng);
  auto e = make(key);
  Bytes junk(37);
  e->Start(nonce.data(), aad);
  ASSERT_TRUE(e->Encrypt(junk.data(), junk.data(), junk.size()));
  EngOut want = engReference(key, nonce, aad, pt);
  EngOut got = engRun(*e, false, nonce, aad, pt);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.tag, want.tag);
}

// Single blocks against the library's AES-256, for random keys and blocks,
// in place too; a key of another length gets none.
TEST(Block, MatchesLibrary) {
  if (!WideAvailable()) GTEST_SKIP() << "the processor or the OS does not run the wide path";
  EXPECT_EQ(NewWideBlock(Bytes(16)), nullptr);
  std::mt19937 rng(6);
  for (int i = 0; i < 32; ++i) {
    Bytes key = engRandom(32, rng), in = engRandom(16, rng);
    auto b = NewWideBlock(key);
    ASSERT_TRUE(b);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes want(32);
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), want.data(), &len, in.data(), 16), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), want.data() + 16, &len, want.data(), 16), 1);
    Bytes got = in;
    b->Encrypt(got.data(), got.data());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    b->Encrypt(got.data(), got.data());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + 16));
  }
}

// VRX_AESGCM=library keeps every key of the process on the library's cipher,
// and SetEnabled cannot undo it; any other value leaves the choice to the
// processor. Each case runs in a process of its own, which reads the
// environment afresh.
TEST(Switch, EnvironmentKeepsTheLibrarysCipher) {
  if (!WideAvailable()) GTEST_SKIP() << "no engine on this processor to switch off";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto engineWith = [](const char* value) {
    setenv(EnvSwitch, value, 1);
    SetEnabled(true);
    std::exit((New(Bytes(32)) != nullptr ? 10 : 20) + (NewBlock(Bytes(32)) != nullptr ? 1 : 0));
  };
  EXPECT_EXIT(engineWith("library"), ::testing::ExitedWithCode(20), "");
  EXPECT_EXIT(engineWith("engine"), ::testing::ExitedWithCode(11), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, Paths, ::testing::ValuesIn(enginePaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrx::aesgcm
