// What a UDP carrier puts on the wire besides its protected records: the
// envelopes that carry the handshake, and the masked clear headers of data
// packets. Both are shaped by three keys that anyone holding the node's link
// can derive; they make datagrams look like random bytes of no fixed size to
// an observer, while authentication and secrecy come from the handshake and
// the packet protection alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/aes.h>
#include <openssl/types.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/noise/crypto.h"

namespace vrx::carrier {

inline constexpr size_t udpKeySize = 32;
inline constexpr size_t EnvelopeNonce = 24;
inline constexpr size_t envelopeTag = 16;
inline constexpr size_t envelopeOverhead = EnvelopeNonce + envelopeTag;
inline constexpr size_t envelopeMin = envelopeOverhead + 1;
inline constexpr size_t lengthLen = 2;
inline constexpr size_t timeLen = 8;
inline constexpr size_t EchoLen = 8;
inline constexpr size_t CookieLen = 16;
inline constexpr size_t InitMin = 640;
inline constexpr size_t InitMax = 1200;
inline constexpr size_t CookieMax = 256;
inline constexpr size_t HeaderC2S = 9;
inline constexpr size_t HeaderS2C = 5;
inline constexpr size_t MinPacketC2S = 26;
inline constexpr size_t MinPacketS2C = 22;
inline constexpr size_t UDPMaxDatagram = 1500;
// The largest handshake message an envelope carries.
inline constexpr size_t envelopeMessageMax = 1024;
// The 16 packet bytes behind the header that the mask is made from.
inline constexpr size_t maskSample = 16;

inline const Error ErrEnvelope = errs::New("carrier: handshake datagram did not open or is malformed");
inline const Error ErrPacket = errs::New("carrier: data packet shorter than its header and sample");

enum HandshakeType : uint8_t {
  HandshakeInit = 1,
  HandshakeResponse = 2,
  HandshakeCookie = 3,
};

// A source of random bytes; an empty one means the system's cryptographic
// source.
using Rand = noise::Rand;

using EnvelopeNonceBytes = std::array<uint8_t, EnvelopeNonce>;
using EchoBytes = std::array<uint8_t, EchoLen>;
using CookieBytes = std::array<uint8_t, CookieLen>;

// A decoded envelope. Message points into the opened plaintext, which lives
// in the buffer given to OpenEnvelope.
struct Envelope {
  HandshakeType Type{};
  EnvelopeNonceBytes Nonce{};
  std::span<const uint8_t> Message;
  CookieBytes Cookie{};
  EchoBytes Echo{};
  uint64_t Time = 0;
};

// One AES-256 key for encrypting single blocks. Keyed once and then only
// read, so any number of tasks may use it at once.
class blockCipher {
 public:
  Result<void> setKey(std::span<const uint8_t, udpKeySize> key);
  // The processor's AES instructions where the AES-GCM engines run on them,
  // else the portable single-block path; HeaderMask takes a faster one then.
  void encrypt(const uint8_t* in, uint8_t* out) const noexcept;

 private:
  friend class HeaderMask;
  // The key schedule once for all packets, where the processor has one.
  std::shared_ptr<const aesgcm::Block> fast_;
  AES_KEY key_{};
  std::array<uint8_t, udpKeySize> raw_{};
  // Names this keying, so that a mask can tell whether its context holds it.
  uint64_t id_ = 0;
};

// Scratch space for the mask of one packet; each belongs to one task. It
// keeps a cipher context keyed for the last key it was used with, which
// lets the processor's AES instructions do the work.
class HeaderMask {
 public:
  HeaderMask();
  ~HeaderMask();
  HeaderMask(HeaderMask&&) noexcept;
  HeaderMask& operator=(HeaderMask&&) noexcept;

  // Masks or unmasks (the same operation) the first hdrLen bytes of packet
  // with the encryption of the maskSample bytes behind them. ErrPacket when
  // the packet is shorter than minimum.
  Result<void> apply(const blockCipher& c, std::span<uint8_t> packet, size_t hdrLen, size_t minimum) noexcept;

  std::array<uint8_t, 16> block{};

 private:
  struct ctxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept;
  };
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> ctx_;
  uint64_t keyedFor_ = 0;
};

struct HeaderC2SFields {
  uint8_t Flags = 0;
  uint32_t CarrierID = 0;
  uint32_t Number = 0;
};

struct HeaderS2CFields {
  uint8_t Flags = 0;
  uint32_t Number = 0;
};

// The keys of one node, derived from its public key. Immutable once built
// and safe to share between any number of attempts and carriers.
class UDPKeys {
 public:
  // Appends one Init envelope of exactly size bytes to dst and returns its
  // echo (the first EchoLen nonce bytes), by which answers are matched. dst
  // is left as it was on failure.
  Result<EchoBytes> SealInit(std::vector<uint8_t>& dst, std::span<const uint8_t> msg1, const CookieBytes& cookie,
                             size_t size, const Rand& rand = {}) const;
  // The node's answers to the Init whose echo is given.
  Result<void> SealResponse(std::vector<uint8_t>& dst, uint64_t nodeTime, std::span<const uint8_t> msg2,
                            size_t size, const EchoBytes& echo, const Rand& rand = {}) const;
  Result<void> SealCookie(std::vector<uint8_t>& dst, size_t size, const Rand& rand, const EchoBytes& echo,
                          const CookieBytes& cookie) const;

  // Opens an envelope of any kind. When scratch overlaps the datagram the
  // plaintext replaces the ciphertext in place (from byte EnvelopeNonce of
  // the datagram); otherwise it is written from scratch's start, which must
  // hold the datagram's length less envelopeOverhead. Every failure is
  // ErrEnvelope, with no detail.
  Result<Envelope> OpenEnvelope(std::span<uint8_t> datagram, std::span<uint8_t> scratch) const;

  // The client's side of data packet headers.
  Result<void> MaskC2S(std::span<uint8_t> packet, HeaderMask& mask) const noexcept;
  Result<HeaderS2CFields> UnmaskS2C(std::span<uint8_t> packet, HeaderMask& mask) const noexcept;
  // The node's side.
  Result<HeaderC2SFields> UnmaskC2S(std::span<uint8_t> packet, HeaderMask& mask) const noexcept;
  Result<void> MaskS2C(std::span<uint8_t> packet, HeaderMask& mask) const noexcept;

 private:
  friend Result<UDPKeys> DeriveUDPKeys(std::span<const uint8_t, udpKeySize> nodePublic);

  // Appends size bytes to dst: the nonce, the type byte and zeros; returns
  // the offset of the new envelope in dst.
  Result<size_t> startEnvelope(std::vector<uint8_t>& dst, HandshakeType t, size_t natural, size_t size,
                               size_t limit, const Rand& rand) const;
  void finishEnvelope(std::span<uint8_t> envelope) const noexcept;

  std::array<uint8_t, udpKeySize> env_{};
  blockCipher hpC2S_;
  blockCipher hpS2C_;
};

Result<UDPKeys> DeriveUDPKeys(std::span<const uint8_t, udpKeySize> nodePublic);

// Writes the clear header in front of a data packet's ciphertext; the packet
// must hold at least the header.
void PutHeaderC2S(std::span<uint8_t> packet, uint32_t carrierID, uint32_t number) noexcept;
void PutHeaderS2C(std::span<uint8_t> packet, uint32_t number) noexcept;

// A uniform integer in [lo, hi], both included; lo when lo >= hi, without
// reading the source.
Result<uint64_t> uniformInt(const Rand& rand, uint64_t lo, uint64_t hi);
// The size of the next Init envelope: uniform in [InitMin, InitMax].
Result<size_t> InitSize(const Rand& rand = {});
// The smallest envelope that carries a handshake message of msgLen bytes
// (Init and Response alike).
constexpr size_t initNatural(size_t msgLen) noexcept { return msgLen + 59; }

}  // namespace vrx::carrier
