/*
 * Makes key shares that pair ML-KEM-768 with X25519, and turns a peer's share into a 64-byte
 * secret. The client calls Generate, sends its share and passes the server's answer to Finish;
 * HybridServerShare does the other side in one step. Both sides must keep the same order, ML-KEM
 * first, or their secrets differ. Lengths are checked before a share is split, since the slicing
 * itself has no bounds check.
 */
#include "engine/internal/tls13/hybrid.h"

#include <ostream>

#include <openssl/crypto.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {

namespace {

Error shareLength(const char* whose, size_t got, size_t want) {
  return errs::Errorf("%w: %s hybrid key share of %d bytes, want %d", ErrProtocol, whose, got, want);
}

}  // namespace

Result<PKey> NewX25519(std::span<uint8_t, X25519KeyLen> pub) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  size_t len = pub.size();
  // len goes in as the buffer's capacity and comes back as the bytes written, so a short key is
  // caught too.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return errs::New("tls: X25519 key generation failed");
  }
  return key;
}

Result<void> X25519Shared(EVP_PKEY* mine, std::span<const uint8_t> peer, std::span<uint8_t, X25519KeyLen> out) {
  if (peer.size() != X25519KeyLen) {
    return errs::Errorf("%w: X25519 key of %d bytes, want %d", ErrProtocol, peer.size(), X25519KeyLen);
  }
  PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  // A peer key that cannot be loaded leaves ctx null, which makes ok false below; freeing a null
  // context does nothing.
  EVP_PKEY_CTX* ctx = theirs ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL already refuses the all-zero result; the check here keeps that
  // promise whatever the library version does.
  static const std::array<uint8_t, X25519KeyLen> zero{};
  // The comparison takes constant time because out holds a secret. On failure out is wiped, as it
  // may be a slice of the caller's larger secret.
  if (!ok || CRYPTO_memcmp(out.data(), zero.data(), zero.size()) == 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return errs::Errorf("%w: X25519 key share gives no shared secret", ErrProtocol);
  }
  return {};
}

Result<HybridKey> HybridKey::Generate() {
  HybridKey key;
  auto dk = mlkem::DecapsulationKey::Generate();
  if (!dk) return dk.error();
  key.dk_ = std::move(*dk);
  key.share_.resize(HybridShareLen);
  auto ek = key.dk_.EncapsulationKey();
  std::copy(ek.begin(), ek.end(), key.share_.begin());
  // The public key is written straight behind the encapsulation key, at offset 1184 of the
  // 1216-byte share.
  auto x = NewX25519(std::span<uint8_t, X25519KeyLen>(key.share_.data() + ek.size(), X25519KeyLen));
  if (!x) return x.error();
  key.x25519_ = std::move(*x);
  return key;
}

// Leaves the key unchanged, so one key can finish several server answers.
Result<Secret> HybridKey::Finish(std::span<const uint8_t> serverShare) const {
  if (Empty()) return errs::Errorf("%w: no hybrid key share was sent", ErrProtocol);
  if (serverShare.size() != HybridServerShareLen) {
    return shareLength("server", serverShare.size(), HybridServerShareLen);
  }
  Secret out;
  auto secret = out.Resize(HybridSecretLen);
  auto ss = dk_.Decapsulate(serverShare.first(mlkem::CiphertextSize));
  if (!ss) return ss.error();
  std::copy(ss->Reveal().begin(), ss->Reveal().end(), secret.begin());
  // Fills bytes 32 to 63 in place, behind the ML-KEM half copied above.
  auto x = X25519Shared(x25519_.get(), serverShare.subspan(mlkem::CiphertextSize),
                        secret.subspan<mlkem::SharedKeySize, X25519KeyLen>());
  if (!x) return x.error();
  return out;
}

std::ostream& operator<<(std::ostream& os, const HybridKey&) { return os << secret::redacted; }

Result<HybridServerResult> HybridServerShare(std::span<const uint8_t> clientShare) {
  if (clientShare.size() != HybridShareLen) return shareLength("client", clientShare.size(), HybridShareLen);
  auto ek = clientShare.first(mlkem::EncapsulationKeySize);
  auto enc = mlkem::Encapsulate(ek);
  // Wraps both errors, so a caller can match ErrProtocol or the ML-KEM cause.
  if (!enc) return errs::Errorf("%w: %w", ErrProtocol, enc.error());

  HybridServerResult out;
  out.Share.resize(HybridServerShareLen);
  std::copy(enc->Ciphertext.begin(), enc->Ciphertext.end(), out.Share.begin());
  // This private key lives for just this call, so each answer has a fresh X25519 half.
  auto mine = NewX25519(std::span<uint8_t, X25519KeyLen>(out.Share.data() + mlkem::CiphertextSize, X25519KeyLen));
  if (!mine) return mine.error();
  auto secret = out.Shared.Resize(HybridSecretLen);
  std::copy(enc->Key.Reveal().begin(), enc->Key.Reveal().end(), secret.begin());
  auto x = X25519Shared(mine->get(), clientShare.subspan(mlkem::EncapsulationKeySize),
                        secret.subspan<mlkem::SharedKeySize, X25519KeyLen>());
  if (!x) return x.error();
  return out;
}

}  // namespace vrx::tls13
