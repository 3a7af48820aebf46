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
#include "engine/internal/tls13/keyshare.h"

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
inline constexpr uint16_t ExtEarlyData = 0x002a;
inline constexpr uint16_t ExtSupportedVersions = 0x002b;
inline constexpr uint16_t ExtCookie = 0x002c;
inline constexpr uint16_t ExtPSKModes = 0x002d;
inline constexpr uint16_t ExtKeyShare = 0x0033;
inline constexpr uint16_t ExtApplicationSettings = 0x44cd;
inline constexpr uint16_t ExtECH = 0xfe0d;
inline constexpr uint16_t ExtRenegotiationInfo = 0xff01;

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// The longest server name that fits the server_name extension.
inline constexpr size_t maxServerName = 255;

// The signature schemes the greeting offers, in its order.
inline constexpr uint16_t OfferedSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

class ClientHello {
 public:
  // The handshake message (type, length, body) as it enters the transcript.
  std::vector<uint8_t> Message;
  std::array<uint8_t, 32> SessionID{};

  // The share offered for group, or null.
  const KeyShare* Share(uint16_t group) const;
  // Drops the private keys once the handshake no longer needs them.
  void ForgetShares() { shares_.clear(); }

  // Turns this greeting into the answer to a HelloRetryRequest, as the
  // browser builds it: the same random, session id, GREASE values and
  // extension order, one key share of group in place of the first ones
  // (group 0 keeps them), and the server's cookie when it sent one.
  Result<void> Retry(uint16_t group, std::span<const uint8_t> cookie);

 private:
  friend Result<ClientHello> BuildClientHello(std::string_view serverName);
  struct extension {
    uint16_t type;
    std::vector<uint8_t> body;
  };
  void encode();

  std::array<uint8_t, 32> random_{};
  uint16_t greaseCipher_ = 0, greaseGroup_ = 0, greaseFirst_ = 0, greaseLast_ = 0;
  // In the order sent. The cookie has its place from the start, so that a
  // retry puts it where the shuffle did, and is left out while empty.
  std::vector<extension> exts_;
  std::vector<KeyShare> shares_;
  bool retried_ = false, sharesReplaced_ = false;
};

// Builds a fresh greeting; an empty serverName sends no server_name.
Result<ClientHello> BuildClientHello(std::string_view serverName);

// A uniformly random integer in [0, n), n > 0.
uint32_t RandomBelow(uint32_t n);
void RandomBytes(std::span<uint8_t> out);

}  // namespace vrx::tls13
