// node.json: the node's identity, secrets, certificate, ports and switches;
// its validation into the form the server runs on, the enrolment link it
// gives, its creation by init and its key-by-key edits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/node/errors.h"
#include "engine/internal/node/membudget.h"
#include "engine/internal/node/timefmt.h"
#include "engine/internal/secret/secret.h"

namespace vrx::node {

inline constexpr size_t maxFileSize = 1 << 20;
inline constexpr size_t maxSecrets = 4;
inline constexpr size_t maxAnnounce = 256;
inline constexpr std::string_view defaultPorts = "tls:443,tls:8443,udp:20000-20999";
inline constexpr std::string_view defaultFlowPorts = "61000-65535";
inline constexpr std::string_view DefaultConfigPath = "/etc/vrx-node/node.json";

struct AccessSecret {
  std::string Key;  // 32 bytes, base64url without padding
  Time Since;       // when it became current; unset when unknown
};

// Zero members take their defaults.
struct Limits {
  int64_t PreAuth = 0;
  int64_t PerPrefix = 0;
  int64_t Lingering = 0;
  int64_t RateTable = 0;
  int64_t RateBurst = 0;
  double RatePerSecond = 0;
  int64_t BudgetMiB = 0;
};

struct Config {
  std::string Host;
  std::string Label;
  std::string SNI;
  std::string Key;
  std::vector<AccessSecret> Secrets;
  std::string Cert;
  std::string CertKey;
  std::string Ports;
  std::string Listen;
  std::string FlowPorts;
  bool AllowPrivate = false;
  bool Locked = false;
  std::optional<node::Limits> Limits;
};

// The limits in force.
struct resolvedLimits {
  int64_t PreAuth = 1024;
  int64_t PerPrefix = 16;
  int64_t Lingering = 4096;
  int64_t RateTable = 16384;
  int64_t RateBurst = 64;
  double RatePerSecond = 1.0;
  int64_t BudgetMiB = 0;
  // Where BudgetMiB came from, for the log.
  memoryBudgetChoice BudgetFrom;
};

// The validated form of a Config.
struct parsed {
  handshake::KeyPair key;
  std::vector<std::array<uint8_t, 32>> secrets;
  std::vector<Time> since;
  std::vector<link::Transport> transports;  // tcp and tls entries
  std::vector<link::Transport> all;
  std::vector<uint16_t> udpPorts;
  std::string announce;
  std::array<uint8_t, 32> pin{};
  resolvedLimits limits;
  std::optional<boost::asio::ip::address> listen;
  uint16_t flowLow = 0, flowHigh = 0;
};

// An enrolment link's text. It carries the access secret, so every way of
// printing it shows "[redacted]"; the code that must show it calls Reveal.
class SecretLink {
 public:
  SecretLink() = default;
  explicit SecretLink(std::string text) : text_(std::move(text)) {}
  const std::string& Reveal() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }
  std::string String() const { return "[redacted]"; }
  std::string_view LogValue() const noexcept { return "[redacted]"; }

 private:
  std::string text_;
};

// One top-level member of node.json as text: the edits keep every member
// they do not change byte for byte.
struct jsonField {
  std::string key;    // decoded
  std::string value;  // raw JSON text
};

struct configEdit {
  std::string key;
  boost::json::value value;
};

using writeFunc = std::function<Result<void>(const std::string& path, std::string_view data)>;

// Reading and validation.
// node.json or devices.json through the tree's bounded reader; mode, when
// given, receives the file's permission bits.
Result<std::string> readBounded(const std::string& path, unsigned* mode = nullptr);
Result<std::pair<Config, parsed>> decodeConfig(std::string_view text);
Result<parsed> parse(const Config& c);
Result<resolvedLimits> resolve(const std::optional<Limits>& l);
Result<Config> LoadConfig(const std::string& path, unsigned* mode = nullptr);
Result<std::pair<Config, parsed>> loadConfigFile(const std::string& path, unsigned* mode = nullptr);

// The document as written by Save (indented, omitted members left out).
std::string encodeConfig(const Config& c);

// The link record of a parsed configuration, validated.
Result<link::Link> linkRecord(const Config& c, const parsed& p);
Result<SecretLink> linkOf(const Config& c, const parsed& p);
// Validates the document and gives its link.
Result<SecretLink> Link(const Config& c);

// A new, validated document with a fresh key, secret and certificate.
Result<Config> Init(std::string_view host, std::string_view ports, std::string_view label);
// The whole of init: creates the file under the directory lock.
Result<SecretLink> CreateConfig(const std::string& path, bool force, std::string_view host, std::string_view ports,
                                std::string_view label, bool allowPrivate);
// Validates and writes the whole file.
Result<void> Save(const Config& c, const std::string& path);

// Writes a node file atomically with mode 0600, keeping a replaced file's
// owner and permission bits.
Result<void> writeKeepingOwner(const std::string& path, std::string_view data);

// Key-by-key edits that keep every other member as it was.
Result<std::pair<Config, parsed>> editConfigFields(const std::string& path, const writeFunc& write,
                                                   const std::function<std::vector<configEdit>(const Config&)>& edit);
Result<std::pair<Config, parsed>> editConfig(const std::string& path, const writeFunc& write,
                                             const std::function<configEdit(const Config&)>& edit);
Result<std::string> patchField(std::string_view text, std::string_view key, const boost::json::value& value);
Result<std::vector<jsonField>> readFields(std::string_view text);
std::string writeFields(const std::vector<jsonField>& fields);

struct rotation {
  std::vector<AccessSecret> secrets;
  Time cutoff;  // devices last seen before it hold no accepted secret
  bool dropped = false;
};
rotation rotateSecrets(const std::vector<AccessSecret>& current, const std::array<uint8_t, 32>& fresh, Time now);

// Whether the UDP ports of a ports list lie in the kernel's ephemeral range.
struct ephemeralRange {
  bool overlap = false;
  int first = 0, last = 0;
};
Result<ephemeralRange> EphemeralOverlap(std::string_view ports);
Result<ephemeralRange> ephemeralOverlap(const std::vector<uint16_t>& ascending);
// Tests point it at a file of their own.
extern std::string ephemeralRangePath;

// The path of devices.json beside node.json.
std::string devicesPath(std::string_view configPath);
std::string dirOf(std::string_view path);
// Whether node.json is there before its directory is locked, so that a
// node never set up is told so instead of failing on the lock: a missing
// file is ErrConfigMissing with the advice to run init.
Result<void> configPresent(const std::string& path);
// Permission bits as a directory listing shows them ("-rw-r--r--").
std::string modeText(unsigned mode);

}  // namespace vrx::node

template <>
struct fmt::formatter<vrx::node::SecretLink> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vrx::node::SecretLink&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
