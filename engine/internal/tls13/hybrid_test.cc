/*
 * Runs the hybrid exchange between its client and server halves in memory, without a handshake
 * around it. The tests check that both sides reach the same secret, that a changed ciphertext
 * alters one half of it, and that malformed shares are refused on either side with ErrProtocol.
 * The last test checks that a key does not print its contents.
 */
#include "engine/internal/tls13/hybrid.h"

#include <sstream>

#include <gtest/gtest.h>

#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {
namespace {

// Copies a span into a vector, because spans have no equality operator.
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(Hybrid, ClientAndServerAgree) {
  auto client = HybridKey::Generate();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_EQ(client->Share().size(), HybridShareLen);
  EXPECT_TRUE(mlkem::CheckEncapsulationKey(client->Share().first(mlkem::EncapsulationKeySize)));

  auto server = HybridServerShare(client->Share());
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_EQ(server->Share.size(), HybridServerShareLen);
  ASSERT_EQ(server->Shared.Bytes().size(), HybridSecretLen);

  auto secret = client->Finish(server->Share);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(bytes(secret->Bytes()), bytes(server->Shared.Bytes()));

  // Both halves carry key material of their own.
  auto s = secret->Bytes();
  // Agreement alone would not notice one half copied over the other, as both sides could make the
  // same mistake.
  EXPECT_NE(bytes(s.first(32)), bytes(s.last(32)));

  // A second server answer to the same share gives a different secret.
  auto again = HybridServerShare(client->Share());
  ASSERT_TRUE(again);
  EXPECT_NE(bytes(again->Shared.Bytes()), bytes(server->Shared.Bytes()));
  EXPECT_EQ(bytes(client->Finish(again->Share)->Bytes()), bytes(again->Shared.Bytes()));
}

// A flipped ciphertext bit cannot be detected by the client; it yields a
// secret the server does not share, and the handshake fails at Finished.
TEST(Hybrid, TamperedCiphertextGivesAnotherSecret) {
  auto client = HybridKey::Generate().value();
  auto server = HybridServerShare(client.Share()).value();
  // Byte 100 lies in the 1088-byte ciphertext, so the ML-KEM half changes and the X25519 half must
  // still agree.
  server.Share[100] ^= 0x04;
  auto secret = client.Finish(server.Share);
  ASSERT_TRUE(secret);
  EXPECT_NE(bytes(secret->Bytes().first(32)), bytes(server.Shared.Bytes().first(32)));
  EXPECT_EQ(bytes(secret->Bytes().last(32)), bytes(server.Shared.Bytes().last(32)));
}

TEST(Hybrid, RefusesMalformedShares) {
  auto client = HybridKey::Generate().value();
  auto server = HybridServerShare(client.Share()).value();

  auto zeroPoint = server.Share;
  // The X25519 key is the last 32 bytes of either share. An all-zero point gives an all-zero
  // result, which must be refused.
  std::fill(zeroPoint.end() - 32, zeroPoint.end(), 0);
  auto zeroClientPoint = bytes(client.Share());
  std::fill(zeroClientPoint.end() - 32, zeroClientPoint.end(), 0);
  auto badKey = bytes(client.Share());
  // Coefficients are packed in 12 bits, so three 0xff bytes make two of 4095, above the modulus
  // 3329.
  std::fill(badKey.begin(), badKey.begin() + 3, 0xff);  // a coefficient of 4095

  struct Case {
    const char* name;
    std::vector<uint8_t> share;
  };
  // A valid answer is 1120 bytes. The zero point has that length and must fail in the key
  // exchange; the others fail on length.
  const Case toClient[] = {
      {"empty", {}},
      {"one short", std::vector<uint8_t>(server.Share.begin(), server.Share.end() - 1)},
      {"one long", [&] {
         auto v = server.Share;
         v.push_back(0);
         return v;
       }()},
      {"X25519 alone", std::vector<uint8_t>(server.Share.end() - 32, server.Share.end())},
      {"a client share", bytes(client.Share())},
      {"zero X25519 point", zeroPoint},
  };
  for (const auto& c : toClient) {
    SCOPED_TRACE(c.name);
    auto got = client.Finish(c.share);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errs::Is(got.error(), ErrProtocol)) << got.error().Message();
  }

  const Case toServer[] = {
      {"empty", {}},
      {"one short", std::vector<uint8_t>(client.Share().begin(), client.Share().end() - 1)},
      {"a server share", server.Share},
      {"zero X25519 point", zeroClientPoint},
      {"coefficient above q", badKey},
  };
  for (const auto& c : toServer) {
    SCOPED_TRACE(c.name);
    auto got = HybridServerShare(c.share);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errs::Is(got.error(), ErrProtocol)) << got.error().Message();
  }
  EXPECT_TRUE(errs::Is(HybridServerShare(badKey).error(), mlkem::ErrEncapsulationKey));

  // The share passed to it is valid, so being empty is the sole reason to refuse.
  HybridKey empty;
  EXPECT_TRUE(empty.Share().empty());
  EXPECT_TRUE(errs::Is(empty.Finish(server.Share).error(), ErrProtocol));
}

TEST(Hybrid, KeyPrintsRedacted) {
  auto key = HybridKey::Generate().value();
  // The hex form is tried as well, since a format specifier must not bypass the redaction.
  EXPECT_EQ(fmt::format("{} {:x}", key, key), "[redacted] [redacted]");
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "[redacted]");
}

}  // namespace
}  // namespace vrx::tls13
