/*
 * Keeps keys and texts in shared, constant heap buffers that are wiped when the last owner lets
 * go, and wipes the stack copies made while building a key. Reveal is the way to the plain
 * contents; printing to a stream gives only the redacted marker.
 */
#include "engine/internal/secret/secret.h"

#include <ostream>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::secret {

struct Key::Bytes {
  std::array<uint8_t, KeySize> b;
  ~Bytes() { OPENSSL_cleanse(b.data(), b.size()); }
};

const std::array<uint8_t, KeySize>& Key::Reveal() const noexcept {
  static const std::array<uint8_t, KeySize> zero{};
  // An unset key yields zeros rather than an error, so callers that must not use one test IsZero
  // first, as SealKey does.
  return bytes_ ? bytes_->b : zero;
}

bool Key::Equal(const Key& other) const noexcept {
  // Two zero keys are equal and a zero key equals no other; settling this first keeps the next
  // line from following a null pointer.
  if (IsZero() || other.IsZero()) return IsZero() == other.IsZero();
  return CRYPTO_memcmp(bytes_->b.data(), other.bytes_->b.data(), KeySize) == 0;
}

Key KeyFromArray(const std::array<uint8_t, KeySize>& b) {
  Key k;
  // The temporary Bytes wipes itself in its destructor after being copied.
  k.bytes_ = std::make_shared<const Key::Bytes>(Key::Bytes{b});
  return k;
}

Result<Key> NewKey(std::span<const uint8_t> b) {
  if (b.size() != KeySize) return ErrKeySize;
  std::array<uint8_t, KeySize> a;
  std::copy(b.begin(), b.end(), a.begin());
  Key k = KeyFromArray(a);
  OPENSSL_cleanse(a.data(), a.size());
  return k;
}

Result<Key> RandomKey() {
  std::array<uint8_t, KeySize> a;
  if (RAND_bytes(a.data(), static_cast<int>(a.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errs::Errorf("secret: random source: %s", std::string_view(buf));
  }
  Key k = KeyFromArray(a);
  OPENSSL_cleanse(a.data(), a.size());
  return k;
}

std::string_view Text::Reveal() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }

bool Text::Equal(std::string_view plain) const {
  std::string_view mine = Reveal();
  // Comparing digests gives CRYPTO_memcmp two inputs of equal length whatever the lengths of the
  // texts.
  uint8_t a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(mine.data()), mine.size(), a);
  SHA256(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

Text NewText(std::string_view s) {
  Text t;
  if (s.empty()) return t;
  // The deleter wipes the characters before the buffer goes back to the heap.
  t.text_ = std::shared_ptr<const std::string>(new std::string(s), [](const std::string* p) {
    OPENSSL_cleanse(const_cast<char*>(p->data()), p->size());
    delete p;
  });
  return t;
}

std::ostream& operator<<(std::ostream& os, const Key&) { return os << redacted; }
std::ostream& operator<<(std::ostream& os, const Text&) { return os << redacted; }

}  // namespace vrx::secret
