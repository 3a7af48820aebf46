/*
 * Runs a two-message Noise handshake as lists of tokens that writer and reader process in the same
 * order. Each token changes the running hash h_, the chaining key ck_ or the cipher key, and any
 * difference between the two sides makes the next decryption fail. WriteMessage and ReadMessage
 * work on a copy and replace the state only on success, so a bad message changes nothing. After
 * both messages Split turns the chaining key into two transport ciphers.
 */
#include "engine/internal/noise/handshake_state.h"

#include <cstring>
#include <limits>

namespace vrx::noise {

Result<KeyPair> KeyPair::FromPrivate(std::span<const uint8_t, DHLen> priv) {
  auto pub = PublicKey(priv);
  if (!pub) return pub.error();
  KeyPair kp;
  std::memcpy(kp.Private.data(), priv.data(), DHLen);
  kp.Public = *pub;
  return kp;
}

Result<KeyPair> KeyPair::Generate(const Rand& rand) {
  Bytes32 priv;
  // An empty rand falls back to the system's source.
  Error err = rand ? rand(priv) : SystemRand(priv);
  if (err) return err;
  auto kp = FromPrivate(priv);
  Wipe(priv);
  return kp;
}

Result<void> CipherState::EncryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                        std::vector<uint8_t>& out) {
  return crypt(Seal, ad, plaintext, out);
}

Result<void> CipherState::DecryptWithAd(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                                        std::vector<uint8_t>& out) {
  return crypt(Open, ad, ciphertext, out);
}

Result<void> CipherState::crypt(AEADFunc op, std::span<const uint8_t> ad, std::span<const uint8_t> in,
                                std::vector<uint8_t>& out) {
  // Without a key the bytes pass through unchanged, so success here does not mean they were
  // authenticated. In these patterns the leading E token sets a key before anything is encrypted.
  if (!hasKey_) {
    out.insert(out.end(), in.begin(), in.end());
    return {};
  }
  // The largest counter is reserved by Noise and never used as a nonce.
  if (n_ == std::numeric_limits<uint64_t>::max()) return ErrNonce;
  // The counter moves only on success, so a message that fails to open does not put the two sides
  // out of step.
  if (auto r = op(k_, n_, ad, in, out); !r) return r;
  n_++;
  return {};
}

// Also runs for the working copies, so a rejected message leaves no chaining key or PSK behind in
// them.
HandshakeState::~HandshakeState() {
  Wipe(ck_);
  Wipe(psk_);
}

std::span<const HandshakeState::Token> HandshakeState::pattern(int step) {
  static constexpr Token first[] = {Token::E, Token::ES, Token::S, Token::SS, Token::PSK};
  static constexpr Token second[] = {Token::E, Token::EE, Token::SE};
  // Any step but 0 gives the second list, so callers must rule out steps from 2 up first.
  if (step == 0) return first;
  return second;
}

Result<HandshakeState> HandshakeState::New(const Config& cfg) {
  HandshakeState hs;
  hs.initiator_ = cfg.Initiator;
  hs.s_ = cfg.Static;
  hs.psk_ = cfg.PSK;
  hs.rand_ = cfg.Random;
  hs.fixedEphemeral_ = cfg.Ephemeral;
  // A name of 32 bytes is copied as it is; one of 33 is hashed down to 32.
  if (ProtocolName.size() <= HashLen) {
    std::memcpy(hs.h_.data(), ProtocolName.data(), ProtocolName.size());
  } else {
    hs.h_ = Hash({std::span(reinterpret_cast<const uint8_t*>(ProtocolName.data()), ProtocolName.size())});
  }
  hs.ck_ = hs.h_;
  // The prologue is not sent. If the two sides differ in it, their hashes differ and the first
  // encrypted field does not open.
  hs.mixHash(cfg.Prologue);
  // The responder's static key is the pattern's pre-message.
  if (cfg.Initiator) {
    // Both sides hash the same key here, the initiator from its configuration and the responder
    // from its own pair. The responder learns the initiator's key later, from the S token.
    hs.rs_ = cfg.RemoteStatic;
    hs.mixHash(hs.rs_);
  } else {
    hs.mixHash(hs.s_.Public);
  }
  return hs;
}

void HandshakeState::mixHash(std::span<const uint8_t> data) { h_ = Hash({h_, data}); }

void HandshakeState::mixKey(std::span<const uint8_t> ikm) {
  Bytes32 k;
  HKDF(ck_, ikm, &ck_, &k);
  cs_.InitializeKey(k);
  Wipe(k);
}

void HandshakeState::mixKeyAndHash(std::span<const uint8_t> ikm) {
  Bytes32 th, k;
  // Three outputs: the new chaining key, a value for the hash and the cipher key. The hash thus
  // depends on the PSK as well.
  HKDF(ck_, ikm, &ck_, &th, &k);
  mixHash(th);
  cs_.InitializeKey(k);
  Wipe(k);
}

Result<void> HandshakeState::encryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  if (auto r = cs_.EncryptWithAd(h_, plaintext, out); !r) return r;
  // Hashes only what was just appended, since out may already hold earlier fields. It is the
  // ciphertext that is hashed, the same bytes the reader has.
  mixHash(std::span(out).subspan(start));
  return {};
}

Result<void> HandshakeState::decryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out) {
  if (auto r = cs_.DecryptWithAd(h_, ciphertext, out); !r) return r;
  // Mixed in only after the bytes authenticated, and the old h_ was the associated data, just as
  // on the writing side.
  mixHash(ciphertext);
  return {};
}

Result<void> HandshakeState::mixDH(const Bytes32& priv, const Bytes32& pub) {
  auto shared = DH(priv, pub);
  if (!shared) return shared.error();
  mixKey(*shared);
  Wipe(*shared);
  return {};
}

Result<void> HandshakeState::writeTokens(std::span<const Token> tokens, std::vector<uint8_t>& out) {
  for (Token t : tokens) {
    Result<void> r;
    switch (t) {
      case Token::E: {
        auto e = fixedEphemeral_ ? KeyPair::FromPrivate(*fixedEphemeral_) : KeyPair::Generate(rand_);
        if (!e) return e.error();
        e_ = *e;
        // The ephemeral key goes out in the clear. Sending, hashing and keying must keep the order
        // readTokens uses.
        out.insert(out.end(), e_.Public.begin(), e_.Public.end());
        mixHash(e_.Public);
        // With a pre-shared key the ephemeral key also feeds the key, so
        // that messages keyed by the PSK alone never reuse a nonce.
        mixKey(e_.Public);
        break;
      }
      case Token::S: r = encryptAndHash(s_.Public, out); break;
      default: r = mixShared(t); break;
    }
    if (!r) return r;
  }
  return {};
}

Result<void> HandshakeState::mixShared(Token t) {
  switch (t) {
    case Token::EE: return mixDH(e_.Private, re_);
    // Each side combines its own private key with the other's public one: the initiator's
    // ephemeral with the responder's static, and the reverse, giving the same secret.
    case Token::ES: return initiator_ ? mixDH(e_.Private, rs_) : mixDH(s_.Private, re_);
    case Token::SE: return initiator_ ? mixDH(s_.Private, re_) : mixDH(e_.Private, rs_);
    // The responder needs rs_ here, so S must come before SS in the pattern.
    case Token::SS: return mixDH(s_.Private, rs_);
    case Token::PSK: mixKeyAndHash(psk_); return {};
    default: return {};
  }
}

Result<void> HandshakeState::readTokens(std::span<const Token> tokens, std::span<const uint8_t>& msg) {
  for (Token t : tokens) {
    Result<void> r;
    switch (t) {
      case Token::E:
        if (msg.size() < DHLen) return ErrShort;
        std::memcpy(re_.data(), msg.data(), DHLen);
        msg = msg.subspan(DHLen);
        mixHash(re_);
        mixKey(re_);
        break;
      case Token::S: {
        // With a key set the field is 48 bytes, 32 of key and 16 of tag.
        const size_t n = DHLen + (cs_.HasKey() ? TagLen : 0);
        if (msg.size() < n) return ErrShort;
        std::vector<uint8_t> pub;
        r = decryptAndHash(msg.first(n), pub);
        if (!r) return r;
        std::memcpy(rs_.data(), pub.data(), DHLen);
        msg = msg.subspan(n);
        break;
      }
      default: r = mixShared(t); break;
    }
    if (!r) return r;
  }
  return {};
}

Result<void> HandshakeState::WriteMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  // The initiator writes the first message, the responder the second.
  if (step_ >= 2 || (step_ == 0) != initiator_) return ErrTurn;
  HandshakeState next = *this;
  // A failure may come after some tokens were appended, so out is cut back to this length. An
  // empty payload makes the first message 32 + 48 + 16 = 96 bytes.
  const size_t start = out.size();
  Result<void> r = next.writeTokens(pattern(step_), out);
  if (r) r = next.encryptAndHash(payload, out);
  if (!r) {
    out.resize(start);
    return r;
  }
  next.step_++;
  *this = std::move(next);
  return {};
}

Result<std::vector<uint8_t>> HandshakeState::ReadMessage(std::span<const uint8_t> message) {
  if (step_ >= 2 || (step_ == 0) == initiator_) return ErrTurn;
  // Work on a copy and keep it only when the whole message authenticates.
  HandshakeState next = *this;
  std::span<const uint8_t> rest = message;
  // Skips the tokens that ReadBeforePSK already handled. In that case message must be the rest it
  // returned, not the whole message.
  if (auto r = next.readTokens(pattern(step_).subspan(read_), rest); !r) return r.error();
  std::vector<uint8_t> payload;
  if (rest.size() < (next.cs_.HasKey() ? TagLen : 0)) return ErrShort;
  if (auto r = next.decryptAndHash(rest, payload); !r) return r.error();
  next.step_++;
  next.read_ = 0;
  *this = std::move(next);
  return payload;
}

Result<std::pair<HandshakeState, std::span<const uint8_t>>> HandshakeState::ReadBeforePSK(
    std::span<const uint8_t> message) const {
  if (step_ >= 2 || (step_ == 0) == initiator_) return ErrTurn;
  // For the first message four tokens come before the PSK, so a 96-byte message has 80 bytes read
  // and 16 left. The second has no PSK, so all its tokens are read.
  auto tokens = pattern(step_).subspan(read_);
  size_t n = 0;
  while (n < tokens.size() && tokens[n] != Token::PSK) n++;
  HandshakeState next = *this;
  if (auto r = next.readTokens(tokens.first(n), message); !r) return r.error();
  // Tells ReadMessage on the returned copy where to resume. This object stays as it was, and the
  // returned span still points into the caller's buffer.
  next.read_ += n;
  return std::pair<HandshakeState, std::span<const uint8_t>>{std::move(next), message};
}

std::pair<CipherState, CipherState> HandshakeState::Split() const {
  // Keys split from an unfinished handshake would authenticate nobody.
  if (!Finished()) Check(ErrTurn);
  Bytes32 k1, k2;
  // Both sides get the two ciphers in the same order, whatever their role, so the caller must pick
  // which one sends: one side's sending cipher is the other's receiving one.
  HKDF(ck_, {}, &k1, &k2);
  std::pair<CipherState, CipherState> out;
  out.first.InitializeKey(k1);
  out.second.InitializeKey(k2);
  Wipe(k1);
  Wipe(k2);
  return out;
}

}  // namespace vrx::noise
