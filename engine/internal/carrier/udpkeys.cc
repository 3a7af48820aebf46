/*
 * Derives a node's three UDP keys from its public key, applies two of them to the clear headers of
 * data packets, and draws random sizes for Init envelopes. DeriveUDPKeys expands the public key
 * under three labels and gives two of the results to blockCipher::setKey. A sender writes the
 * header, seals the packet and masks last, because the mask is computed from bytes behind the
 * header; a receiver unmasks first to learn the packet number. The keys are only read after
 * derivation, while a HeaderMask changes with each use and must stay with one task.
 */
#include "engine/internal/carrier/udpkeys.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::carrier {

namespace {

const Error errHKDF = errs::New("HKDF-SHA256 failed");
const Error errAESKey = errs::New("AES-256 refused the key");
const Error errSodium = errs::New("libsodium did not initialise");
const Error errRange = errs::New("range wider than 2^32");

// HKDF-SHA256 of the node's public key under one label, without salt (the
// zero-filled default).
Result<void> udpKeyBytes(std::span<const uint8_t, udpKeySize> ikm, std::string_view label,
                         std::span<uint8_t, udpKeySize> out) {
  // Fetched on the first call and kept for later ones. A null here leaves ctx null, which is
  // reported as errHKDF.
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr,
                                                                 &EVP_KDF_CTX_free);
  if (!ctx) return errHKDF;
  // The parameter constructor takes a mutable char pointer, hence the array; the size 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  std::string info(label);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return errHKDF;
  return {};
}

void put32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p) noexcept {
  // Each byte is widened before the shift, so that a high byte such as 0xA1 is not shifted into
  // the sign bit of an int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

// Ids start at 1, which leaves 0 to mean "no key" in HeaderMask. Relaxed order is enough, since
// only the uniqueness of the number matters.
std::atomic<uint64_t> keyings{0};

// The header keys are public to every holder of the link, so the portable
// single-block interface is good enough where no context is at hand: it
// keeps no per-call state, which lets every task share one key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<void> blockCipher::setKey(std::span<const uint8_t, udpKeySize> key) {
  if (AES_set_encrypt_key(key.data(), 256, &key_) != 0) return errAESKey;
  fast_ = aesgcm::NewBlock(key);
  // HeaderMask keys its own cipher context from these raw bytes when fast_ is empty.
  std::copy(key.begin(), key.end(), raw_.begin());
  id_ = keyings.fetch_add(1, std::memory_order_relaxed) + 1;
  return {};
}

void blockCipher::encrypt(const uint8_t* in, uint8_t* out) const noexcept {
  if (fast_) {
    fast_->Encrypt(in, out);
  } else {
    AES_encrypt(in, out, &key_);
  }
}
#pragma GCC diagnostic pop

void HeaderMask::ctxFree::operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

HeaderMask::HeaderMask() = default;
HeaderMask::~HeaderMask() = default;
HeaderMask::HeaderMask(HeaderMask&&) noexcept = default;
HeaderMask& HeaderMask::operator=(HeaderMask&&) noexcept = default;

Result<void> HeaderMask::apply(const blockCipher& c, std::span<uint8_t> packet, size_t hdrLen,
                               size_t minimum) noexcept {
  // Checked before anything is written, so a refused packet keeps its bytes.
  if (packet.size() < minimum || packet.size() < hdrLen + maskSample) return ErrPacket;
  if (c.fast_) {
    // A context's call for one block cost several times the block's rounds.
    c.fast_->Encrypt(packet.data() + hdrLen, block.data());
  } else {
    if (keyedFor_ != c.id_) {
      // Cleared before rekeying: if any step below fails, the context is not mistaken for one that
      // holds this key or the previous one.
      keyedFor_ = 0;
      if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
      if (ctx_ && EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_ecb(), nullptr, c.raw_.data(), nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1)
        keyedFor_ = c.id_;
    }
    int n = 0;
    // The test for 0 also covers a cipher that was never keyed, whose id_ of 0 would otherwise
    // match and reach a null context. Any failure falls back to the single-block path, which gives
    // the same mask.
    if (keyedFor_ == 0 || keyedFor_ != c.id_ ||
        EVP_EncryptUpdate(ctx_.get(), block.data(), &n, packet.data() + hdrLen, maskSample) != 1 ||
        n != static_cast<int>(maskSample)) {
      c.encrypt(packet.data() + hdrLen, block.data());
    }
  }
  // hdrLen must not exceed the 16 bytes of block. The sample itself is left alone, so a second
  // call computes the same mask and undoes the first.
  for (size_t i = 0; i < hdrLen; i++) packet[i] ^= block[i];
  return {};
}

Result<UDPKeys> DeriveUDPKeys(std::span<const uint8_t, udpKeySize> nodePublic) {
  static constexpr std::string_view labels[] = {"vrx/1 udp envelope", "vrx/1 udp hp c2s", "vrx/1 udp hp s2c"};
  // The envelope cipher picks its fastest implementation here.
  if (sodium_init() < 0) return errs::Errorf("carrier: deriving %q: %w", labels[0], errSodium);
  std::array<std::array<uint8_t, udpKeySize>, 3> keys;
  for (size_t i = 0; i < 3; i++) {
    if (auto r = udpKeyBytes(nodePublic, labels[i], keys[i]); !r) {
      return errs::Errorf("carrier: deriving %q: %w", labels[i], r.error());
    }
  }
  UDPKeys k;
  k.env_ = keys[0];
  auto c2s = k.hpC2S_.setKey(keys[1]);
  auto s2c = k.hpS2C_.setKey(keys[2]);
  // Both ciphers have taken their copies by now. Their results are checked only after the wipe, so
  // that a refused key does not skip it.
  OPENSSL_cleanse(keys.data(), sizeof keys);
  if (!c2s) return errs::Errorf("carrier: c2s header key: %w", c2s.error());
  if (!s2c) return errs::Errorf("carrier: s2c header key: %w", s2c.error());
  return k;
}

void PutHeaderC2S(std::span<uint8_t> packet, uint32_t carrierID, uint32_t number) noexcept {
  packet[0] = 0;
  put32(&packet[1], carrierID);
  put32(&packet[5], number);
}

void PutHeaderS2C(std::span<uint8_t> packet, uint32_t number) noexcept {
  packet[0] = 0;
  put32(&packet[1], number);
}

Result<void> UDPKeys::MaskC2S(std::span<uint8_t> packet, HeaderMask& mask) const noexcept {
  // The minimum of 26 is one more than the 9 header and 16 sample bytes, so a 25-byte packet is
  // refused too.
  return mask.apply(hpC2S_, packet, HeaderC2S, MinPacketC2S);
}

Result<void> UDPKeys::MaskS2C(std::span<uint8_t> packet, HeaderMask& mask) const noexcept {
  return mask.apply(hpS2C_, packet, HeaderS2C, MinPacketS2C);
}

Result<HeaderS2CFields> UDPKeys::UnmaskS2C(std::span<uint8_t> packet, HeaderMask& mask) const noexcept {
  // Success means only that the packet was long enough. A damaged sample yields wrong fields
  // without an error; opening the packet is what detects it.
  if (auto r = mask.apply(hpS2C_, packet, HeaderS2C, MinPacketS2C); !r) return r.error();
  return HeaderS2CFields{packet[0], get32(&packet[1])};
}

Result<HeaderC2SFields> UDPKeys::UnmaskC2S(std::span<uint8_t> packet, HeaderMask& mask) const noexcept {
  if (auto r = mask.apply(hpC2S_, packet, HeaderC2S, MinPacketC2S); !r) return r.error();
  return HeaderC2SFields{packet[0], get32(&packet[1]), get32(&packet[5])};
}

Result<uint64_t> uniformInt(const Rand& rand, uint64_t lo, uint64_t hi) {
  if (lo >= hi) return lo;
  constexpr uint64_t space = uint64_t{1} << 32;
  // Four bytes per draw cannot cover a wider range without bias. Compared
  // before counting the values, which wraps to 0 for the whole 64-bit range.
  if (hi - lo >= space) return errs::Errorf("carrier: drawing a size: %w", errRange);
  const uint64_t n = hi - lo + 1;
  // Draws at or above the largest multiple of n are thrown away, so each remainder is equally
  // likely. For the 561 Init sizes, 2^32 % 561 is 103, so only the top 103 of the 2^32 values are
  // drawn again.
  const uint64_t limit = space - space % n;
  for (;;) {
    std::array<uint8_t, 4> b;
    Error err = rand ? rand(b) : noise::SystemRand(b);
    if (err) return errs::Errorf("carrier: drawing a size: %w", err);
    uint64_t v = get32(b.data());
    if (v < limit) return lo + v % n;
  }
}

Result<size_t> InitSize(const Rand& rand) {
  auto n = uniformInt(rand, InitMin, InitMax);
  if (!n) return n.error();
  return static_cast<size_t>(*n);
}

}  // namespace vrx::carrier
