// Handshake envelopes: a random nonce, then the XChaCha20-Poly1305 sealing of
// a type byte, the type's body and zero padding up to a size the sender
// draws, so that neither the size nor any byte gives the kind away.
#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::carrier {

namespace {

constexpr size_t typeOffset = EnvelopeNonce;
constexpr size_t bodyOffset = EnvelopeNonce + 1;
constexpr size_t cookieNatural = envelopeOverhead + 1 + EchoLen + CookieLen;

void put16(uint8_t* p, size_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// Reads fields off the front of an opened body.
class bodyReader {
 public:
  explicit bodyReader(std::span<const uint8_t> b) : b_(b) {}

  // A short body leaves b_ and out as they were. On success out is a view into the body, not a
  // copy.
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  template <size_t N>
  bool take(std::array<uint8_t, N>& out) {
    std::span<const uint8_t> s;
    if (!take(N, s)) return false;
    std::copy(s.begin(), s.end(), out.begin());
    return true;
  }
  // A 2-byte big-endian length and that many bytes.
  bool lengthPrefixed(std::span<const uint8_t>& out) {
    std::span<const uint8_t> l;
    if (!take(lengthLen, l)) return false;
    // The bytes 01 2c make 1 << 8 | 44 = 300. Two bytes can announce up to 65535, hence the check
    // against envelopeMessageMax before any are taken.
    size_t n = size_t{l[0]} << 8 | l[1];
    if (n > envelopeMessageMax) return false;
    return take(n, out);
  }
  bool restZero() const {
    return std::all_of(b_.begin(), b_.end(), [](uint8_t c) { return c == 0; });
  }

 private:
  std::span<const uint8_t> b_;
};

// Ranges are half-open, so buffers that merely touch do not overlap. Addresses are compared as
// integers because ordering pointers into unrelated arrays is unspecified.
bool overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  auto a0 = reinterpret_cast<uintptr_t>(a.data()), b0 = reinterpret_cast<uintptr_t>(b.data());
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

// pt needs at least its type byte, which is read unchecked. An unknown type matches no case and
// leaves ok false, so it fails like a short body. Message in the result is a view into pt and
// lasts only as long as that buffer.
Result<Envelope> parseEnvelope(std::span<const uint8_t> pt) {
  Envelope e;
  e.Type = static_cast<HandshakeType>(pt[0]);
  bodyReader r(pt.subspan(1));
  bool ok = false;
  switch (e.Type) {
    case HandshakeInit:
      ok = r.lengthPrefixed(e.Message) && r.take(e.Cookie);
      break;
    case HandshakeResponse: {
      std::array<uint8_t, timeLen> t;
      ok = r.take(e.Echo) && r.take(t) && r.lengthPrefixed(e.Message);
      e.Time = get64(t.data());
      break;
    }
    case HandshakeCookie:
      ok = r.take(e.Echo) && r.take(e.Cookie);
      break;
  }
  if (!ok || !r.restZero()) return ErrEnvelope;
  return e;
}

}  // namespace

// Returns an offset, not a pointer, because growing dst may move its bytes; for the same reason
// the message a caller seals must not be a view into dst. Either error leaves dst at its old
// length.
Result<size_t> UDPKeys::startEnvelope(std::vector<uint8_t>& dst, HandshakeType t, size_t natural, size_t size,
                                      size_t limit, const Rand& rand) const {
  if (size < natural || size > limit) {
    return errs::Errorf("%w: size %d outside [%d, %d]", ErrEnvelope, size, natural, limit);
  }
  const size_t off = dst.size();
  // New elements come out zero, and those the body does not overwrite are the padding that
  // restZero demands.
  dst.resize(off + size);
  std::span<uint8_t> nonce(dst.data() + off, EnvelopeNonce);
  Error err = rand ? rand(nonce) : noise::SystemRand(nonce);
  if (err) {
    dst.resize(off);
    return errs::Errorf("carrier: envelope nonce: %w", err);
  }
  dst[off + typeOffset] = t;
  return off;
}

// Encrypts in place, padding included, and puts the tag straight after the text. The body must be
// complete by now, since a later write would break the tag. The nonce stays in clear at the front,
// where OpenEnvelope reads it.
void UDPKeys::finishEnvelope(std::span<uint8_t> env) const noexcept {
  uint8_t* text = env.data() + EnvelopeNonce;
  const size_t n = env.size() - envelopeOverhead;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text, text + n, nullptr, text, n, nullptr, 0, nullptr,
                                                      env.data(), env_.data());
}

Result<EchoBytes> UDPKeys::SealInit(std::vector<uint8_t>& dst, std::span<const uint8_t> msg1,
                                    const CookieBytes& cookie, size_t size, const Rand& rand) const {
  if (msg1.size() > envelopeMessageMax) return errs::Errorf("%w: message 1 of %d bytes", ErrEnvelope, msg1.size());
  auto off = startEnvelope(dst, HandshakeInit, initNatural(msg1.size()), size, InitMax, rand);
  if (!off) return off.error();
  uint8_t* p = dst.data() + *off + bodyOffset;
  put16(p, msg1.size());
  std::copy(msg1.begin(), msg1.end(), p + lengthLen);
  std::copy(cookie.begin(), cookie.end(), p + lengthLen + msg1.size());
  std::span<uint8_t> env(dst.data() + *off, size);
  EchoBytes echo;
  // The echo is the start of the envelope, where the nonce lies; SealResponse and SealCookie write
  // an echo at the front of their bodies.
  std::copy_n(env.begin(), EchoLen, echo.begin());
  finishEnvelope(env);
  return echo;
}

// The fields go in the order parseEnvelope takes them: echo, time, length, message. The size is
// checked against initNatural, so that figure must also cover this body, or the copies would run
// past the envelope.
Result<void> UDPKeys::SealResponse(std::vector<uint8_t>& dst, uint64_t nodeTime, std::span<const uint8_t> msg2,
                                   size_t size, const EchoBytes& echo, const Rand& rand) const {
  if (msg2.size() > envelopeMessageMax) return errs::Errorf("%w: message 2 of %d bytes", ErrEnvelope, msg2.size());
  auto off = startEnvelope(dst, HandshakeResponse, initNatural(msg2.size()), size, InitMax, rand);
  if (!off) return off.error();
  uint8_t* p = dst.data() + *off + bodyOffset;
  std::copy(echo.begin(), echo.end(), p);
  put64(p + EchoLen, nodeTime);
  put16(p + EchoLen + timeLen, msg2.size());
  std::copy(msg2.begin(), msg2.end(), p + EchoLen + timeLen + lengthLen);
  finishEnvelope(std::span<uint8_t>(dst.data() + *off, size));
  return {};
}

Result<void> UDPKeys::SealCookie(std::vector<uint8_t>& dst, size_t size, const Rand& rand, const EchoBytes& echo,
                                 const CookieBytes& cookie) const {
  auto off = startEnvelope(dst, HandshakeCookie, cookieNatural, size, CookieMax, rand);
  if (!off) return off.error();
  uint8_t* p = dst.data() + *off + bodyOffset;
  std::copy(echo.begin(), echo.end(), p);
  std::copy(cookie.begin(), cookie.end(), p + EchoLen);
  finishEnvelope(std::span<uint8_t>(dst.data() + *off, size));
  return {};
}

// Decrypts into scratch, or in place when scratch overlaps the datagram, in which case the
// datagram is overwritten and the size of scratch is not looked at. The returned Message points
// into that output, so the buffer must outlive it. Each failure gives the same ErrEnvelope, so the
// result does not tell a bad tag from a bad body.
Result<Envelope> UDPKeys::OpenEnvelope(std::span<uint8_t> datagram, std::span<uint8_t> scratch) const {
  const size_t n = datagram.size();
  if (n < envelopeMin || n > InitMax) return ErrEnvelope;
  const size_t textLen = n - envelopeOverhead;
  uint8_t* out;
  if (overlaps(datagram, scratch)) {
    out = datagram.data() + EnvelopeNonce;
  } else {
    if (scratch.size() < textLen) return ErrEnvelope;
    out = scratch.data();
  }
  EnvelopeNonceBytes nonce;
  std::copy_n(datagram.begin(), EnvelopeNonce, nonce.begin());
  const uint8_t* ct = datagram.data() + EnvelopeNonce;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, ct, textLen, ct + textLen, nullptr, 0,
                                                          nonce.data(), env_.data()) != 0) {
    return ErrEnvelope;
  }
  auto e = parseEnvelope(std::span<const uint8_t>(out, textLen));
  if (!e) return e.error();
  e->Nonce = nonce;
  return e;
}

}  // namespace vrx::carrier
