// Shared by the package's tests: fixed keys, deterministic bytes and a second,
// independent AEAD implementation to check our wire layout against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/record/record.h"
#include "engine/internal/secret/secret.h"

namespace vrx::record::testutil {

inline const std::array<uint8_t, 32> rawA = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}();

inline const std::array<uint8_t, 32> rawB = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 ^ i);
  return k;
}();

inline const secret::Key keyA = secret::KeyFromArray(rawA);
inline const secret::Key keyB = secret::KeyFromArray(rawB);

// The ways a record layer runs: each cipher, AES-GCM both on the engine
// (where the processor has one) and on the library's cipher.
struct Mode {
  Cipher cipher;
  bool engine;
  const char* name;
};

inline constexpr Mode modes[] = {
    {AES256GCM, true, "AESEngine"}, {AES256GCM, false, "AESLibrary"}, {ChaCha20Poly1305, false, "ChaCha"}};

inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }

// A suite run once per mode. The engine is switched before the fixture's
// members are keyed, and back on when it is done; the engine's mode skips
// where the processor has none.
class ModeTest : public ::testing::TestWithParam<Mode> {
 protected:
  ModeTest() { aesgcm::SetEnabled(GetParam().engine); }
  ~ModeTest() override { aesgcm::SetEnabled(true); }
  void SetUp() override {
    if (GetParam().engine && aesgcm::New(rawA) == nullptr) GTEST_SKIP() << "no AES-GCM engine beside the library's here";
  }
  Cipher cipher() const { return GetParam().cipher; }
};

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Ciphertext and tag as libsodium computes them for a record numbered num;
// nothing when this machine's libsodium cannot run the cipher.
inline std::optional<std::vector<uint8_t>> ReferenceSeal(Cipher c, std::span<const uint8_t, 32> key, uint64_t num,
                                                         std::span<const uint8_t> ad,
                                                         std::span<const uint8_t> pt) {
  if (sodium_init() < 0) return std::nullopt;
  std::array<uint8_t, 12> nonce{};
  for (int i = 11; i >= 4; --i, num >>= 8) nonce[i] = static_cast<uint8_t>(num);
  std::vector<uint8_t> out(pt.size() + 16);
  unsigned long long outLen = 0;
  if (c == AES256GCM) {
    if (!crypto_aead_aes256gcm_is_available()) return std::nullopt;
    crypto_aead_aes256gcm_encrypt(out.data(), &outLen, pt.data(), pt.size(), ad.data(), ad.size(), nullptr,
                                  nonce.data(), key.data());
  } else {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &outLen, pt.data(), pt.size(), ad.data(), ad.size(),
                                              nullptr, nonce.data(), key.data());
  }
  out.resize(outLen);
  return out;
}

}  // namespace vrx::record::testutil
