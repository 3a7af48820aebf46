// Opening UDP handshake envelopes and unmasking data packet headers from
// arbitrary bytes. Random bytes never authenticate, so one mode seals the
// input as a plaintext under the node's envelope key first and so reaches the
// body parser. Nothing may crash or read out of bounds; an envelope that
// opens must seal again into one that opens to the same fields; masking must
// restore what unmasking changed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "engine/internal/carrier/udpkeys.h"

using namespace vrx;
using namespace vrx::carrier;

namespace {

const std::array<uint8_t, 32> nodeKey = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(5 * i + 2);
  return k;
}();

const UDPKeys keys = DeriveUDPKeys(nodeKey).value();

std::array<uint8_t, 32> envelopeKey() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  static const char label[] = "vrx/1 udp envelope";
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), nodeKey.data(), nodeKey.size()) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(label), sizeof label - 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1)
    abort();
  return out;
}

const std::array<uint8_t, 32> envKey = envelopeKey();

void check(bool ok) {
  if (!ok) abort();
}

// Seals the opened fields again at their natural size and compares.
void reseal(const Envelope& e) {
  std::vector<uint8_t> out;
  bool sealed = false;
  switch (e.Type) {
    case HandshakeInit:
      sealed = bool(keys.SealInit(out, e.Message, e.Cookie, initNatural(e.Message.size())));
      break;
    case HandshakeResponse:
      sealed = bool(keys.SealResponse(out, e.Time, e.Message, initNatural(e.Message.size()), e.Echo));
      break;
    case HandshakeCookie:
      sealed = bool(keys.SealCookie(out, envelopeOverhead + 1 + EchoLen + CookieLen, {}, e.Echo, e.Cookie));
      break;
  }
  check(sealed);
  std::vector<uint8_t> msg(e.Message.begin(), e.Message.end());
  auto again = keys.OpenEnvelope(out, out);
  check(bool(again));
  check(again->Type == e.Type && again->Cookie == e.Cookie && again->Echo == e.Echo && again->Time == e.Time &&
        std::equal(again->Message.begin(), again->Message.end(), msg.begin(), msg.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  std::vector<uint8_t> in(data + 1, data + size);
  switch (mode) {
    case 0: {  // an envelope opened in place
      auto e = keys.OpenEnvelope(in, in);
      if (e) reseal(*e);
      break;
    }
    case 1: {  // into a separate scratch buffer of a size the input picks
      size_t scratchLen = in.empty() ? 0 : in.back() * 8;
      std::vector<uint8_t> scratch(scratchLen);
      auto e = keys.OpenEnvelope(in, scratch);
      if (e) reseal(*e);
      break;
    }
    case 2: {  // the input as an envelope's plaintext
      if (in.empty() || in.size() > InitMax - envelopeOverhead) return 0;
      std::vector<uint8_t> d(EnvelopeNonce + in.size() + envelopeTag, 0x11);
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(d.data() + EnvelopeNonce, d.data() + d.size() - envelopeTag,
                                                          nullptr, in.data(), in.size(), nullptr, 0, nullptr,
                                                          d.data(), envKey.data());
      auto e = keys.OpenEnvelope(d, d);
      if (e) reseal(*e);
      break;
    }
    case 3: {  // data packet headers, both directions
      HeaderMask m;
      auto orig = in;
      auto c2s = keys.UnmaskC2S(in, m);
      check(bool(c2s) == (orig.size() >= MinPacketC2S));
      if (c2s) {
        check(bool(keys.MaskC2S(in, m)));
        check(in == orig);
      }
      auto s2c = keys.UnmaskS2C(in, m);
      check(bool(s2c) == (orig.size() >= MinPacketS2C));
      if (s2c) {
        check(bool(keys.MaskS2C(in, m)));
        check(in == orig);
      }
      break;
    }
  }
  return 0;
}
