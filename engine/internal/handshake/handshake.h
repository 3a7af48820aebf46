// The key exchange that opens every carrier: one Noise IKpsk1 round trip in
// which the device's Hello and the node's Welcome (or refusal) travel as the
// encrypted payloads, and from which the carrier's record keys are derived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/noise/handshake_state.h"
#include "engine/internal/record/record.h"
#include "engine/internal/secret/secret.h"

namespace vrx::handshake {

inline constexpr uint8_t Version = 1;
inline constexpr size_t MaxMessageLen = 1024;
inline constexpr size_t KeySize = 32;
inline constexpr int pskPlacement = 1;
inline constexpr uint64_t DefaultStreamWindow = 262144;
inline constexpr uint64_t DefaultSessionWindow = 4194304;
inline constexpr uint64_t DefaultGrace = 120;
inline constexpr uint64_t DefaultMaxStreams = 16384;
inline constexpr uint64_t DefaultMaxDatagram = 16000;
inline constexpr size_t MaxDeviceName = 64;
inline constexpr size_t MaxRefusalMessage = 128;
inline constexpr size_t MaxTransportsTLV = 256;
inline constexpr size_t maxPadding = 128;
inline constexpr size_t carrierIDLen = 4;

// Both sides bind the protocol version into the transcript through this.
inline constexpr std::string_view prologue = "vrx/1";

inline const Error ErrMessageLen = errs::New("handshake: message longer than 1024 bytes");
inline const Error ErrHandshake = errs::New("handshake: message did not authenticate");
inline const Error ErrMalformed = errs::New("handshake: malformed payload");
inline const Error ErrKey = errs::New("handshake: invalid key");
inline const Error ErrSilence = errs::New("handshake: refused without an answer");

enum Intent : uint8_t { IntentNew = 1, IntentJoin = 2 };

// The carrier kind the Hello announces; 0 means not stated.
enum Transport : uint8_t { TransportTCP = 1, TransportTLS = 2, TransportUDP = 3 };

using SessionID = std::array<uint8_t, 16>;
using PublicKey = std::array<uint8_t, KeySize>;
using Rand = noise::Rand;

struct RefusalCode {
  uint64_t value = 0;

  std::string String() const;
  friend constexpr bool operator==(RefusalCode, RefusalCode) noexcept = default;
};

inline constexpr RefusalCode RefuseVersion{1};
inline constexpr RefusalCode RefuseRevoked{2};
inline constexpr RefusalCode RefuseLocked{3};
inline constexpr RefusalCode RefuseDeviceLimit{4};
inline constexpr RefusalCode RefuseSessionUnknown{5};
inline constexpr RefusalCode RefuseOverloaded{6};

// The node's refusal, found with errs::As<RefusedError>. Msg is the
// refusal's message text (Message() is the error's text).
struct RefusedError {
  RefusalCode Code;
  std::string Msg;
  uint8_t Version = 0;

  std::string Message() const;
};

struct KeyPair {
  secret::Key Private;
  PublicKey Public{};

  // The pair as the Noise state takes it.
  noise::KeyPair dh() const;
};

Result<KeyPair> GenerateKeyPair();
// ErrKey for an unset key.
Result<KeyPair> KeyPairFrom(const secret::Key& priv);

struct Keys {
  record::Cipher Cipher;
  secret::Key Send;
  secret::Key Recv;
};

struct Config {
  KeyPair Device;
  PublicKey NodeKey{};
  secret::Key Secret;
  uint64_t Timestamp = 0;
  std::vector<record::Cipher> Ciphers;
  handshake::Intent Intent = IntentNew;
  SessionID Session{};
  uint64_t StreamWindow = DefaultStreamWindow;
  uint64_t SessionWindow = DefaultSessionWindow;
  std::string DeviceName;
  handshake::Transport Transport{};
  // Empty: the system's cryptographic source.
  handshake::Rand Rand;
};

struct Hello {
  uint8_t Version = 0;
  uint64_t Timestamp = 0;
  std::vector<record::Cipher> Ciphers;
  handshake::Intent Intent{};
  SessionID Session{};
  uint64_t StreamWindow = 0;
  uint64_t SessionWindow = 0;
  std::string DeviceName;
  handshake::Transport Transport{};

  // Appends the Hello's TLVs in their fixed order, padding last.
  Result<void> appendTo(std::vector<uint8_t>& out, std::span<const uint8_t> padding) const;
};

struct Welcome {
  uint8_t Version = 0;
  record::Cipher Cipher;
  SessionID Session{};
  bool Created = false;
  bool Replaced = false;
  uint64_t StreamWindow = 0;
  uint64_t SessionWindow = 0;
  uint64_t Grace = 0;
  uint64_t MaxStreams = 0;
  uint64_t MaxDatagram = 0;
  std::array<uint8_t, 8> Instance{};
  secret::Key AccessSecret;
  uint64_t Time = 0;
  uint64_t Carrier = 0;
  uint32_t CarrierID = 0;
  std::string Transports;

  // Appends the Welcome's TLVs in their fixed order; a padding TLV ends them
  // when padding is given (also when it is empty).
  Result<void> appendTo(std::vector<uint8_t>& out, std::optional<std::span<const uint8_t>> padding) const;
};

// The client's half of one handshake, between message 1 and message 2.
class Initiator {
 public:
  // Reads message 2. The error is a RefusedError when the node refused. A
  // message that does not authenticate leaves the initiator as it was, so a
  // forged datagram cannot spoil an attempt that the genuine answer may still
  // complete.
  Result<std::pair<Welcome, Keys>> Complete(std::span<const uint8_t> message);

 private:
  friend Result<std::pair<Initiator, std::vector<uint8_t>>> Initiate(const Config& cfg);
  Initiator(noise::HandshakeState state, std::vector<record::Cipher> offered, handshake::Transport transport)
      : state_(std::move(state)), offered_(std::move(offered)), transport_(transport) {}

  noise::HandshakeState state_;
  std::vector<record::Cipher> offered_;
  handshake::Transport transport_;
};

// Builds the Hello and Noise message 1.
Result<std::pair<Initiator, std::vector<uint8_t>>> Initiate(const Config& cfg);

}  // namespace vrx::handshake
