// The client's greeting: byte for byte the ClientHello of the desktop browser
// at major version 133, with its GREASE values and its extension order
// shuffled per connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/errs/errs.h"

namespace vrx::tls13 {

// Codepoints the client sends or expects.
inline constexpr uint16_t ExtServerName = 0x0000;
inline constexpr uint16_t ExtStatusRequest = 0x0005;
inline constexpr uint16_t ExtSupportedGroups = 0x000a;
inline constexpr uint16_t ExtECPointFormats = 0x000b;
inline constexpr uint16_t ExtSignatureAlgorithms = 0x000d;
inline constexpr uint16_t ExtALPN = 0x0010;
inline constexpr uint16_t ExtSCT = 0x0012;
inline constexpr uint16_t ExtExtendedMasterSecret = 0x0017;
inline constexpr uint16_t ExtCompressCertificate = 0x001b;
inline constexpr uint16_t ExtSessionTicket = 0x0023;
inline constexpr uint16_t ExtPreSharedKey = 0x0029;
inline constexpr uint16_t ExtSupportedVersions = 0x002b;
inline constexpr uint16_t ExtPSKModes = 0x002d;
inline constexpr uint16_t ExtKeyShare = 0x0033;
inline constexpr uint16_t ExtApplicationSettings = 0x44cd;
inline constexpr uint16_t ExtECH = 0xfe0d;
inline constexpr uint16_t ExtRenegotiationInfo = 0xff01;

inline constexpr uint16_t GroupX25519 = 0x001d;
inline constexpr uint16_t GroupP256 = 0x0017;
inline constexpr uint16_t GroupP384 = 0x0018;
inline constexpr uint16_t GroupX25519MLKEM768 = 0x11ec;

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// ML-KEM-768: three polynomials of 256 twelve-bit coefficients and a 32-byte
// seed; the hybrid share puts the X25519 key behind it.
inline constexpr size_t MLKEMEncapsulationKeyLen = 384 * 3 + 32;
inline constexpr size_t HybridShareLen = MLKEMEncapsulationKeyLen + 32;
inline constexpr uint16_t MLKEMQ = 3329;

// The longest server name that fits the server_name extension.
inline constexpr size_t maxServerName = 255;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct ClientHello {
  // The handshake message (type, length, body) as it enters the transcript.
  std::vector<uint8_t> Message;
  std::array<uint8_t, 32> SessionID{};
  // The X25519 key whose public half is in the key_share.
  PKey X25519;
};

// Builds a fresh greeting; an empty serverName sends no server_name.
Result<ClientHello> BuildClientHello(std::string_view serverName);

// Fills key with a well-formed ML-KEM-768 encapsulation key: every
// coefficient below q, packed twelve bits each, then a random seed.
void RandomMLKEMKey(std::span<uint8_t, MLKEMEncapsulationKeyLen> key);

// A uniformly random integer in [0, n), n > 0.
uint32_t RandomBelow(uint32_t n);
void RandomBytes(std::span<uint8_t> out);

}  // namespace vrx::tls13
