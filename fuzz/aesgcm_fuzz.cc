// The AES-GCM engines against the library's AES-GCM: each engine path the
// processor runs seals the same ciphertext and tag for a random key, nonce,
// additional data and plaintext fed in random parts, opens it back in parts
// of its own, and refuses it with one bit flipped. Where the processor runs
// no engine there is nothing to compare and every input passes.
//
// Input: a byte of flags (bit 0: 32-byte key; bit 1: in place), the key, the
// nonce, a byte giving the length of the additional data, that data, a byte
// giving the number of split points, two bytes each, two bytes choosing the
// bit to flip, then the plaintext.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/aesgcm/wide.h"

using namespace vrx::aesgcm;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

struct reader {
  const uint8_t* p;
  size_t n;
  std::span<const uint8_t> take(size_t k) {
    k = std::min(k, n);
    std::span<const uint8_t> s(p, k);
    p += k, n -= k;
    return s;
  }
  uint8_t byte() { return n > 0 ? take(1)[0] : 0; }
};

using Bytes = std::vector<uint8_t>;

// The library's seal of pt: ciphertext then tag.
Bytes librarySeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> pt) {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(pt.size() + TagLen);
  int len = 0;
  require(EVP_EncryptInit_ex(ctx.get(), key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr,
                             key.data(), nonce.data()) == 1);
  require(EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt.data(), static_cast<int>(pt.size())) == 1);
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) == 1);
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TagLen, out.data() + pt.size()) == 1);
  return out;
}

// Runs in through e in the parts that cuts mark (offsets, in any order),
// into out; in place when out already holds in.
bool crypt(Engine& e, bool sealing, const uint8_t* in, uint8_t* out, size_t n, std::vector<size_t> cuts) {
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  size_t at = 0;
  for (size_t c : cuts) {
    c = std::min(c, n);
    if (c < at) continue;
    bool ok = sealing ? e.Encrypt(in + at, out + at, c - at) : e.Decrypt(in + at, out + at, c - at);
    if (!ok) return false;
    at = c;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Factory = std::unique_ptr<Engine> (*)(std::span<const uint8_t>);
  static const Factory paths[] = {NewWide512, NewWide};

  reader r{data, size};
  const uint8_t flags = r.byte();
  const bool inPlace = (flags & 2) != 0;
  Bytes key(flags & 1 ? 32 : 16), nonce(NonceLen);
  auto k = r.take(key.size());
  std::copy(k.begin(), k.end(), key.begin());
  auto nc = r.take(NonceLen);
  std::copy(nc.begin(), nc.end(), nonce.begin());
  auto aad = r.take(r.byte());
  std::vector<size_t> cuts(r.byte() % 8), openCuts;
  for (auto& c : cuts) c = size_t{r.byte()} << 8 | r.byte();
  const size_t flip = size_t{r.byte()} << 8 | r.byte();
  auto pt = r.take(r.n);
  // The opening side splits elsewhere: the cuts mirrored.
  for (size_t c : cuts) openCuts.push_back(pt.size() - std::min(c, pt.size()));

  const Bytes want = librarySeal(key, nonce, aad, pt);
  for (Factory make : paths) {
    auto e = make(key);
    if (!e) continue;
    Bytes ct(pt.begin(), pt.end()), tag(TagLen);
    e->Start(nonce.data(), aad);
    require(crypt(*e, true, inPlace ? ct.data() : pt.data(), ct.data(), pt.size(), cuts));
    require(e->Tag(tag.data()));
    require(std::equal(ct.begin(), ct.end(), want.begin()));
    require(std::equal(tag.begin(), tag.end(), want.begin() + static_cast<ptrdiff_t>(pt.size())));

    Bytes back(ct.size());
    e->Start(nonce.data(), aad);
    require(crypt(*e, false, ct.data(), inPlace ? ct.data() : back.data(), ct.size(), openCuts));
    require(e->Finish(tag.data()));
    require(std::equal(pt.begin(), pt.end(), inPlace ? ct.begin() : back.begin()));

    // One flipped bit anywhere in the ciphertext and tag.
    Bytes sealed = want;
    const size_t bit = flip % (sealed.size() * 8);
    sealed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    e->Start(nonce.data(), aad);
    require(crypt(*e, false, sealed.data(), back.data(), pt.size(), {}));
    require(!e->Finish(sealed.data() + pt.size()));
  }
  return 0;
}
