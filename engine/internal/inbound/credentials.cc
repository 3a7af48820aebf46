/*
 * Hashes the configured login once and checks clients against the digests. New stores one digest
 * per part and a flag for whether that part was given; Match hashes the client's pair and needs
 * both digests equal and both flags set. RefuseEveryPair shares one object whose flags stay false,
 * so it matches nothing.
 */
#include "engine/internal/inbound/credentials.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace vrx::inbound {

namespace {

std::array<uint8_t, 32> digest(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Null only when both parts are absent; a name without a password gives an object whose Match
// refuses every login.
std::shared_ptr<const Credentials> Credentials::New(std::string_view user, const secret::Text& pass) {
  if (user.empty() && pass.IsZero()) return nullptr;
  std::shared_ptr<Credentials> c(new Credentials());
  c->user_ = digest(bytes(user));
  c->pass_ = digest(bytes(pass.Reveal()));
  c->hasUser_ = !user.empty();
  c->hasPass_ = !pass.IsZero();
  return c;
}

std::shared_ptr<const Credentials> Credentials::RefuseEveryPair() {
  static const std::shared_ptr<const Credentials> none(new Credentials());
  return none;
}

bool Credentials::Match(std::span<const uint8_t> user, std::span<const uint8_t> pass) const {
  auto u = digest(user), p = digest(pass);
  // Both comparisons always run, so the time tells nothing of which failed.
  bool userOK = CRYPTO_memcmp(u.data(), user_.data(), u.size()) == 0;
  bool passOK = CRYPTO_memcmp(p.data(), pass_.data(), p.size()) == 0;
  OPENSSL_cleanse(u.data(), u.size());
  OPENSSL_cleanse(p.data(), p.size());
  return userOK & passOK & hasUser_ & hasPass_;
}

}  // namespace vrx::inbound
