// A node side for tests: the responder's Noise half and payload writers, with
// the Welcome it answers with open to change per case.
#pragma once

#include <gtest/gtest.h>

#include "engine/internal/handshake/payload.h"

namespace vrx::handshake::testutil {

inline secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

// A deterministic random source: counts up from seed.
inline Rand countingRand(uint8_t seed) {
  return [n = seed](std::span<uint8_t> out) mutable -> Error {
    for (auto& b : out) b = n++;
    return {};
  };
}

struct Fixture {
  KeyPair device = *KeyPairFrom(keyOf(0x11));
  KeyPair node = *KeyPairFrom(keyOf(0x22));
  secret::Key secret = keyOf(0x33);

  Config config() const {
    Config c;
    c.Device = device;
    c.NodeKey = node.Public;
    c.Secret = secret;
    c.Timestamp = 1700000000000000000;
    c.Ciphers = {record::ChaCha20Poly1305, record::AES256GCM};
    c.DeviceName = "laptop";
    c.Transport = TransportTLS;
    return c;
  }

  Welcome welcome() const {
    Welcome w;
    w.Version = Version;
    w.Cipher = record::ChaCha20Poly1305;
    w.Session.fill(0xab);
    w.Created = true;
    w.StreamWindow = DefaultStreamWindow;
    w.SessionWindow = DefaultSessionWindow;
    w.Grace = DefaultGrace;
    w.MaxStreams = DefaultMaxStreams;
    w.MaxDatagram = DefaultMaxDatagram;
    w.Instance = {1, 2, 3, 4, 5, 6, 7, 8};
    w.Carrier = 3;
    return w;
  }

  // The node's reading of message 1: its Noise state and the Hello payload.
  struct Read {
    noise::HandshakeState state;
    std::vector<uint8_t> payload;
  };

  Read respond(std::span<const uint8_t> msg1) const {
    const secret::Key secrets[] = {secret};
    auto opened = open(msg1, secrets, node, {});
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return {*noise::HandshakeState::New({}), {}};
    EXPECT_EQ(opened->Index, 0u);
    return {std::move(opened->State), std::move(opened->Payload)};
  }

  // Message 2 carrying payload.
  static std::vector<uint8_t> answer(noise::HandshakeState& st, std::span<const uint8_t> payload) {
    std::vector<uint8_t> msg2;
    EXPECT_TRUE(st.WriteMessage(payload, msg2));
    return msg2;
  }
};

}  // namespace vrx::handshake::testutil
