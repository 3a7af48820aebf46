// Node links: the one line of text that carries everything a device needs to
// reach and trust a node (host, node key, access secret, transports, the
// certificate pin, a TLS server name and a label), and the transport lists
// that also travel in the node's Welcome.
//
//   vrx://HOST?v=1&k=KEY&s=SECRET&t=TRANSPORTS[&pin=PIN][&sni=SNI][#LABEL]
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/internal/errs/errs.h"
#include "engine/internal/secret/secret.h"

namespace vrx::link {

inline constexpr size_t MaxLength = 2048;      // bytes of a link
inline constexpr size_t MaxLabel = 64;         // characters of a label
inline constexpr size_t MaxTransports = 16;    // entries of a transport list
inline constexpr size_t MaxUDPPorts = 16384;   // UDP ports of a list in all
inline constexpr size_t keySize = 32;

inline const Error ErrSyntax = errs::New("link: not a valid vrx:// link");
inline const Error ErrVersion = errs::New("link: unsupported link version");
inline const Error ErrHost = errs::New("link: invalid host");
inline const Error ErrKey = errs::New("link: invalid node key");
inline const Error ErrSecret = errs::New("link: invalid access secret");
inline const Error ErrTransport = errs::New("link: invalid transport list");
inline const Error ErrPin = errs::New("link: invalid or missing certificate pin");
inline const Error ErrSNI = errs::New("link: invalid server name");
inline const Error ErrLabel = errs::New("link: invalid label");
inline const Error ErrTooLong = errs::New("link: longer than 2048 bytes");

enum Kind : uint8_t {
  TCP = 1,
  TLS = 2,
  UDP = 3,
};

// "tcp", "tls", "udp"; "unknown" for any other value.
std::string_view String(Kind k) noexcept;

struct Transport {
  link::Kind Kind = TCP;
  uint16_t Port = 0;
  uint16_t Last = 0;  // last port of a UDP range; 0 for a single port

  // The number of ports; 0 when Last is below Port.
  int Size() const noexcept;

  friend bool operator==(const Transport&, const Transport&) = default;
};

struct Link {
  std::string Host;  // IP address in canonical form, or host name
  std::array<uint8_t, keySize> NodeKey{};
  secret::Key Secret;
  std::vector<Transport> Transports;
  std::array<uint8_t, keySize> Pin{};  // all zeros when absent
  std::string SNI;
  std::string Label;

  // The link's checks, in order; the first failure is returned.
  Result<void> Validate() const;
  // The TLS server name: SNI when set, else Host when it is a name, else
  // empty (an IP host without SNI sends no server name).
  std::string ServerName() const;
  // The link text, after Validate. MaxLength is the reader's limit and is
  // not enforced here.
  Result<std::string> Encode() const;

  // A link holds the access secret: it never shows in logs or messages.
  std::string String() const { return std::string(secret::redacted); }
  static constexpr bool StringForEveryVerb = true;
  std::string_view LogValue() const noexcept { return secret::redacted; }
};

// Reads and validates a link; the first rule that fails is reported.
Result<Link> Parse(std::string_view text);

// Reads a transport list and validates it.
Result<std::vector<Transport>> ParseTransports(std::string_view text);
// Each entry as kind ":" port, with "-" and the last port when Last is not 0,
// joined by ","; equal lists give equal texts.
std::string FormatTransports(const std::vector<Transport>& list);
// Every port of every udp entry, ranges expanded, ascending, no duplicates.
std::vector<uint16_t> UDPPorts(const std::vector<Transport>& list);

std::ostream& operator<<(std::ostream& os, const Link&);

}  // namespace vrx::link

template <>
struct fmt::formatter<vrx::link::Kind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vrx::link::Kind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vrx::link::String(k), ctx);
  }
};

template <>
struct fmt::formatter<vrx::link::Link> : vrx::secret::RedactedFormatter {};
