#include "engine/internal/secret/seal.h"

#include <algorithm>
#include <string_view>

#include <openssl/crypto.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/secret/protect.h"

namespace vrx::secret {
namespace {

constexpr std::string_view magic = "vrx-sealed-1\n";
// Handed to every seal and unseal; fixed for all versions, since a blob
// sealed with other entropy never opens again.
constexpr std::string_view entropy = "vrx sealed secret";
static_assert(entropy.size() == 17);

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

// Only a blob that does not authenticate under this machine's key can never
// be opened here; anything else may pass.
bool sealedElsewhere(const Error& err) { return errs::Is(err, std::errc::bad_message); }

Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plain) {
  auto blob = cryptProtect(plain, asBytes(entropy));
  if (!blob) return errs::Errorf("%w: %w", ErrUnavailable, blob.error());
  std::vector<uint8_t> out;
  out.reserve(magic.size() + blob->size());
  out.insert(out.end(), magic.begin(), magic.end());
  out.insert(out.end(), blob->begin(), blob->end());
  return out;
}

// The plaintext behind a sealed value; the caller wipes it once used.
Result<std::vector<uint8_t>> unseal(std::span<const uint8_t> sealed) {
  if (sealed.size() < magic.size() || !std::equal(magic.begin(), magic.end(), sealed.begin())) return ErrSealed;
  auto plain = cryptUnprotect(sealed.subspan(magic.size()), asBytes(entropy));
  if (!plain) {
    const Error& base = sealedElsewhere(plain.error()) ? ErrSealed : ErrUnavailable;
    return errs::Errorf("%w: %w", base, plain.error());
  }
  return plain;
}

}  // namespace

Result<std::vector<uint8_t>> SealKey(const Key& key) {
  if (key.IsZero()) return ErrKeySize;
  std::vector<uint8_t> scratch(key.Reveal().begin(), key.Reveal().end());
  auto out = seal(scratch);
  wipe(scratch);
  return out;
}

Result<Key> UnsealKey(std::span<const uint8_t> sealed) {
  auto plain = unseal(sealed);
  if (!plain) return plain.error();
  auto key = NewKey(*plain);
  wipe(*plain);
  if (!key) return errs::Errorf("%w: %w", ErrSealed, key.error());
  return key;
}

Result<std::vector<uint8_t>> SealText(const Text& text) {
  if (text.IsZero()) return ErrEmpty;
  std::string_view t = text.Reveal();
  std::vector<uint8_t> scratch(t.begin(), t.end());
  auto out = seal(scratch);
  wipe(scratch);
  return out;
}

Result<Text> UnsealText(std::span<const uint8_t> sealed) {
  auto plain = unseal(sealed);
  if (!plain) return plain.error();
  if (plain->empty()) return errs::Errorf("%w: an empty text", ErrSealed);
  Text text = NewText(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  wipe(*plain);
  return text;
}

}  // namespace vrx::secret
