// Noise_IKpsk1_25519_ChaChaPoly_BLAKE2s, both roles:
//
//   <- s
//   ...
//   -> e, es, s, ss, psk
//   <- e, ee, se
//
// The state exposes what the carriers need beyond the Noise framework's usual
// surface: the handshake hash and the raw keys of the two split cipher states
// (from which the record keys are derived), and the peer's static and
// ephemeral keys (for admission and replay filtering on the responder).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/noise/crypto.h"

namespace vrx::noise {

inline constexpr std::string_view ProtocolName = "Noise_IKpsk1_25519_ChaChaPoly_BLAKE2s";

inline const Error ErrTurn = errs::New("noise: message out of turn");
inline const Error ErrShort = errs::New("noise: message too short");
inline const Error ErrNonce = errs::New("noise: nonce space exhausted");

// A static or ephemeral X25519 key pair. The private half is wiped when the
// pair is destroyed.
struct KeyPair {
  Bytes32 Private{};
  Bytes32 Public{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { Wipe(Private); }

  static Result<KeyPair> FromPrivate(std::span<const uint8_t, DHLen> priv);
  static Result<KeyPair> Generate(const Rand& rand);
};

// One direction of encryption with its own key and counter.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState() { Wipe(k_); }

  void InitializeKey(const Bytes32& k) {
    k_ = k;
    hasKey_ = true;
    n_ = 0;
  }
  bool HasKey() const { return hasKey_; }
  // The raw key, for deriving keys of another protocol from a split state.
  const Bytes32& Key() const { return k_; }
  uint64_t Nonce() const { return n_; }

  // Both append to out; without a key they copy the data unchanged, as Noise
  // defines. The counter advances only on success, so a forged message does
  // not desynchronise the state.
  Result<void> EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                             std::vector<uint8_t>& out);
  Result<void> DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                             std::vector<uint8_t>& out);

 private:
  using AEADFunc = Result<void> (*)(const Bytes32&, uint64_t, std::span<const uint8_t>, std::span<const uint8_t>,
                                    std::vector<uint8_t>&);
  Result<void> crypt(AEADFunc op, std::span<const uint8_t> ad, std::span<const uint8_t> in, std::vector<uint8_t>& out);

  Bytes32 k_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

struct Config {
  bool Initiator = false;
  std::span<const uint8_t> Prologue;
  // The pre-shared key, mixed in after the first message's "ss".
  Bytes32 PSK{};
  KeyPair Static;
  // The responder's static public key; the initiator must know it.
  Bytes32 RemoteStatic{};
  // Source of the ephemeral key; empty means the system's source.
  Rand Random;
  // A fixed ephemeral private key, for reproducing published test vectors.
  std::optional<Bytes32> Ephemeral;

  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;
  ~Config() { Wipe(PSK); }
};

class HandshakeState {
 public:
  static Result<HandshakeState> New(const Config& cfg);

  HandshakeState(const HandshakeState&) = default;
  HandshakeState& operator=(const HandshakeState&) = default;
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;
  ~HandshakeState();

  // Writes the next handshake message with payload, appending it to out.
  Result<void> WriteMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Reads the next handshake message and returns its payload. A message that
  // fails leaves the state as it was, so a genuine message may still follow
  // a forged one.
  Result<std::vector<uint8_t>> ReadMessage(std::span<const uint8_t> message);
  // The part of the next message before the pre-shared key: a state that has
  // read it (every DH of the first message) and the rest of the message. A
  // responder that holds several candidate keys reads this once, then gives
  // a copy of the state each key (SetPSK) and reads the rest with
  // ReadMessage. This state is left as it was.
  Result<std::pair<HandshakeState, std::span<const uint8_t>>> ReadBeforePSK(
      std::span<const uint8_t> message) const;
  // The pre-shared key of a state whose message has not yet mixed it in.
  void SetPSK(const Bytes32& psk) { psk_ = psk; }

  // True once both messages are through; Split is valid from then on.
  bool Finished() const { return step_ == 2; }
  // The handshake hash; after the last message it binds the whole transcript.
  const Bytes32& HandshakeHash() const { return h_; }
  // The two transport cipher states, initiator-to-responder first.
  std::pair<CipherState, CipherState> Split() const;

  // The peer's keys as learnt during the handshake (the initiator knows the
  // static one from the start).
  const Bytes32& RemoteStatic() const { return rs_; }
  const Bytes32& RemoteEphemeral() const { return re_; }
  const Bytes32& LocalEphemeralPublic() const { return e_.Public; }

 private:
  enum class Token { E, S, EE, ES, SE, SS, PSK };

  HandshakeState() = default;
  void mixHash(std::span<const uint8_t> data);
  void mixKey(std::span<const uint8_t> ikm);
  void mixKeyAndHash(std::span<const uint8_t> ikm);
  Result<void> encryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  Result<void> decryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out);
  Result<void> mixDH(const Bytes32& priv, const Bytes32& pub);
  // The tokens that mix the same key material whichever side writes.
  Result<void> mixShared(Token t);
  Result<void> writeTokens(std::span<const Token> tokens, std::vector<uint8_t>& out);
  Result<void> readTokens(std::span<const Token> tokens, std::span<const uint8_t>& msg);
  static std::span<const Token> pattern(int step);

  bool initiator_ = false;
  int step_ = 0;
  // Tokens of the current message already read (ReadBeforePSK).
  size_t read_ = 0;
  Bytes32 ck_{};
  Bytes32 h_{};
  CipherState cs_;
  KeyPair s_;
  KeyPair e_;
  Bytes32 rs_{};
  Bytes32 re_{};
  Bytes32 psk_{};
  Rand rand_;
  std::optional<Bytes32> fixedEphemeral_;
};

}  // namespace vrx::noise
