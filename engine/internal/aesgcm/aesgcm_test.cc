#include "engine/internal/aesgcm/aesgcm.h"

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/internal/aesgcm/gcrypt.h"

namespace vrx::aesgcm {
namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
  Bytes ct;
  uint8_t tag[TagLen];
};

// The library's AES-GCM in one call each way: the reference.
Record libSeal(const Bytes& key, const uint8_t* nonce, const Bytes& ad, const Bytes& pt) {
  Record r{Bytes(pt.size()), {}};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key.data(),
                               nonce), 1);
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  if (!pt.empty()) EVP_EncryptUpdate(c, r.ct.data(), &n, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, r.ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TagLen, r.tag);
  EVP_CIPHER_CTX_free(c);
  return r;
}

// Cuts n bytes into one to six parts of random lengths, empty ones included.
std::vector<size_t> randomParts(size_t n, std::mt19937& rng) {
  std::vector<size_t> cuts{0, n};
  const int k = static_cast<int>(rng() % 6);
  for (int i = 0; i < k; ++i) cuts.push_back(n == 0 ? 0 : rng() % (n + 1));
  std::sort(cuts.begin(), cuts.end());
  std::vector<size_t> parts;
  for (size_t i = 1; i < cuts.size(); ++i) parts.push_back(cuts[i] - cuts[i - 1]);
  return parts;
}

// Runs one record through e: in == out when inPlace, else out is a buffer
// of its own. Returns out and writes the engine's tag.
Bytes run(Engine& e, bool sealing, const uint8_t* nonce, const Bytes& ad, const Bytes& in, bool inPlace,
          std::mt19937& rng, uint8_t tag[TagLen]) {
  Bytes out = in;  // the in-place buffer, or a destination the engine must fully overwrite
  if (!inPlace) std::fill(out.begin(), out.end(), 0xee);
  const uint8_t* src = inPlace ? out.data() : in.data();
  e.Start(nonce);
  e.AddAAD(ad);
  size_t at = 0;
  for (size_t part : randomParts(in.size(), rng)) {
    if (sealing) {
      e.Encrypt(src + at, out.data() + at, part);
    } else {
      e.Decrypt(src + at, out.data() + at, part);
    }
    at += part;
  }
  e.Tag(tag);
  return out;
}

using Factory = std::unique_ptr<Engine> (*)(std::span<const uint8_t>);
struct Engines {
  const char* name;
  Factory make;
};
void PrintTo(const Engines& e, std::ostream* os) { *os << e.name; }

class EngineTest : public ::testing::TestWithParam<Engines> {};

// Every engine New may pick, and libgcrypt's on any processor, must agree
// with the library byte for byte; one sealer and one opener per key carry
// all the records, as a record layer's do.
TEST_P(EngineTest, MatchesLibraryInPartsOfAnySize) {
  std::mt19937 rng(20261216);
  for (size_t keyLen : {16, 32}) {
    Bytes key(keyLen);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    auto sealer = GetParam().make(key), opener = GetParam().make(key);
    if (!sealer) GTEST_SKIP() << GetParam().name << ": no engine on this machine";
    ASSERT_TRUE(opener);
    for (size_t adLen : {0, 5, 13, 17}) {
      for (size_t n : {0, 1, 15, 16, 17, 63, 1200, 16385, 3 * 16384 + 7}) {
        for (bool inPlace : {true, false}) {
          for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "key " << keyLen << " ad " << adLen << " n " << n << " in place "
                                            << inPlace << " round " << round);
            uint8_t nonce[NonceLen];
            for (auto& b : nonce) b = static_cast<uint8_t>(rng());
            Bytes ad(adLen), pt(n);
            for (auto& b : ad) b = static_cast<uint8_t>(rng());
            for (auto& b : pt) b = static_cast<uint8_t>(rng());
            const Record want = libSeal(key, nonce, ad, pt);

            uint8_t tag[TagLen];
            ASSERT_EQ(run(*sealer, true, nonce, ad, pt, inPlace, rng, tag), want.ct);
            ASSERT_EQ(Bytes(tag, tag + TagLen), Bytes(want.tag, want.tag + TagLen));
            ASSERT_EQ(run(*opener, false, nonce, ad, want.ct, inPlace, rng, tag), pt);
            ASSERT_EQ(Bytes(tag, tag + TagLen), Bytes(want.tag, want.tag + TagLen));
          }
        }
      }
    }
  }
}

// An opener's tag must differ from the record's after any change to what
// the tag covers, and the next good record on the same engine still opens.
TEST_P(EngineTest, TamperedRecordsGiveAnotherTag) {
  const Bytes key(32, 7), ad{23, 3, 3, 0x40, 0x11};
  auto opener = GetParam().make(key);
  if (!opener) GTEST_SKIP() << GetParam().name << ": no engine on this machine";
  std::mt19937 rng(7);
  const uint8_t nonce[NonceLen] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes pt(1000, 0x5a);
  const Record good = libSeal(key, nonce, ad, pt);
  struct Case {
    const char* name;
    size_t ctBit, adBit, nonceBit;  // bit to flip, or npos
  };
  constexpr size_t none = SIZE_MAX;
  const Case cases[] = {
      {"first ciphertext bit", 0, none, none},
      {"last ciphertext bit", 8 * pt.size() - 1, none, none},
      {"additional data", none, 33, none},
      {"nonce", none, none, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ct = good.ct, a = ad;
    uint8_t n[NonceLen];
    std::copy(nonce, nonce + NonceLen, n);
    if (c.ctBit != none) ct[c.ctBit / 8] ^= static_cast<uint8_t>(1 << (c.ctBit % 8));
    if (c.adBit != none) a[c.adBit / 8] ^= static_cast<uint8_t>(1 << (c.adBit % 8));
    if (c.nonceBit != none) n[c.nonceBit / 8] ^= static_cast<uint8_t>(1 << (c.nonceBit % 8));
    uint8_t tag[TagLen];
    run(*opener, false, n, a, ct, true, rng, tag);
    EXPECT_NE(Bytes(tag, tag + TagLen), Bytes(good.tag, good.tag + TagLen));
    ASSERT_EQ(run(*opener, false, nonce, ad, good.ct, true, rng, tag), pt);
    EXPECT_EQ(Bytes(tag, tag + TagLen), Bytes(good.tag, good.tag + TagLen));
  }
}

TEST_P(EngineTest, OnlyAES128AndAES256Keys) {
  for (size_t len : {0, 15, 24, 33}) EXPECT_EQ(GetParam().make(Bytes(len, 1)), nullptr) << len;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Engines{"New", New}, Engines{"Gcrypt", NewGcrypt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrx::aesgcm
