// The payloads inside the two handshake messages, and the helpers both roles
// share: TLV walking, varint lists, padding and the record key schedule.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/handshake/handshake.h"

namespace vrx::handshake {

// Hello TLV types.
inline constexpr uint8_t helloVersion = 1;
inline constexpr uint8_t helloTimestamp = 2;
inline constexpr uint8_t helloCiphers = 3;
inline constexpr uint8_t helloIntent = 4;
inline constexpr uint8_t helloWindows = 5;
inline constexpr uint8_t helloDeviceName = 6;
inline constexpr uint8_t helloTransport = 7;

// Welcome and refusal TLV types.
inline constexpr uint8_t welcomeVersion = 1;
inline constexpr uint8_t welcomeCipher = 3;
inline constexpr uint8_t welcomeSession = 4;
inline constexpr uint8_t welcomeWindows = 5;
inline constexpr uint8_t welcomeGrace = 8;
inline constexpr uint8_t welcomeLimits = 9;
inline constexpr uint8_t welcomeInstance = 10;
inline constexpr uint8_t welcomeError = 11;
inline constexpr uint8_t welcomeAccessSecret = 12;
inline constexpr uint8_t welcomeTime = 13;
inline constexpr uint8_t welcomeCarrier = 14;
inline constexpr uint8_t welcomeCarrierID = 15;
inline constexpr uint8_t welcomeTransports = 16;

inline constexpr uint8_t tlvPadding = 127;

// What a Welcome must carry, and what a refusal must not.
inline constexpr uint8_t welcomeRequired[] = {3, 4, 5, 8, 9, 10, 14};
inline constexpr uint8_t refusalExcluded[] = {12, 13, 15, 16, 3, 4, 5, 8, 9, 10, 14};

// Clamped as X25519 clamps, a zero scalar is a multiple of the cofactor: the
// product with a point is zero exactly when the point has low order.
inline constexpr std::array<uint8_t, 32> lowOrderScalar{};

inline std::array<uint8_t, 8> bigEndian64(uint64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

// A big-endian number of up to 8 bytes.
inline uint64_t readBigEndian(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string_view textOf(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

using TLVVisit = std::function<void(uint8_t type, std::span<const uint8_t> value)>;

// Calls visit for every TLV in order. ErrMalformed, and no further visits,
// when a TLV runs past the end or a type comes twice.
Result<void> walkTLVs(std::span<const uint8_t> payload, const TLVVisit& visit);

// True only when value holds exactly the given number of varints.
bool readVarints(std::span<const uint8_t> value, std::initializer_list<uint64_t*> dst);

// The values as consecutive varints in their shortest form; the varint range
// error for a value of 2^62 or more.
Result<std::vector<uint8_t>> appendVarints(std::initializer_list<uint64_t> values);

// One TLV. Values here never approach the varint limit.
void appendTLV(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> value);

// One random byte n, then n mod 129 random bytes: 0 to 128.
Result<std::vector<uint8_t>> padding(const Rand& rand);

// The device name as the Hello carries it: invalid UTF-8 dropped, then cut
// at a character boundary to at most MaxDeviceName bytes.
std::string deviceName(std::string_view name);

// A Hello as the node reads it, with what the responder must check before
// it may answer with anything but a refusal.
struct DecodedHello {
  handshake::Hello Hello;
  bool Ciphers = false;
  bool Intent = false;
  bool Windows = false;
  bool Invalid = false;
};

// ErrMalformed (the node stays silent) for a broken TLV list or a missing or
// wrong-sized version or timestamp.
Result<DecodedHello> decodeHello(std::span<const uint8_t> payload);

// A refusal payload. A message longer than MaxRefusalMessage or not valid
// UTF-8 goes out as no text.
Result<void> appendRefusal(std::vector<uint8_t>& out, uint8_t version, RefusalCode code, std::string_view message,
                           std::optional<std::span<const uint8_t>> padding);

// The node's answer as the client reads it: a Welcome, a RefusedError, or
// ErrMalformed.
Result<Welcome> decodeReply(std::span<const uint8_t> payload, std::span<const record::Cipher> offered, bool udp);

// The record keys of one handshake, oriented for the initiator or the
// responder.
Result<Keys> deriveKeys(record::Cipher cipher, std::span<const uint8_t> hash, const noise::CipherState& c2s,
                        const noise::CipherState& s2c, bool initiator);

// One direction's record key: HKDF-SHA256(ikm = the cipher state's key,
// salt = handshake hash, info = "vrx/1 record " + direction + cipher byte).
Result<secret::Key> recordKey(std::span<const uint8_t> ikm, std::span<const uint8_t> hash, std::string_view direction,
                              record::Cipher cipher);

// How many of its access secrets the node tries on one message 1: this
// bounds what an unauthenticated message can cost it.
inline constexpr size_t MaxSecrets = 4;

// Message 1 as opened by the node: the Noise state ready for message 2, the
// Hello payload, and which of the secrets opened it (0: the current one).
struct Opened {
  noise::HandshakeState State;
  std::vector<uint8_t> Payload;
  size_t Index = 0;
};

// Tries the first MaxSecrets secrets in order, skipping unset ones. ErrSilence
// when none opens the message, when it is longer than MaxMessageLen, or when
// a Noise state cannot be set up.
Result<Opened> open(std::span<const uint8_t> message, std::span<const secret::Key> secrets, const KeyPair& key,
                    const Rand& rand);

inline const Error errHKDF = errs::New("handshake: HKDF-SHA256 failed");

// True when X25519 of lowOrderScalar and point is all zero.
bool lowOrder(std::span<const uint8_t, 32> point);

}  // namespace vrx::handshake
