// The engine's configuration document: what engine.json holds (the desired
// tunnel state, the settings, the nodes, the routing rules, the DNS servers
// and the DNS rules), its built-in defaults, nodes made from links and back,
// the sealed secrets inside it, per-node carrier overrides and new ids.
//
// The document is a plain value: every operation takes and returns copies.
// Reading and writing it are in document.h, the choice between engine.json,
// its last-known-good copy and the defaults in level.h.
#pragma once

#include <chrono>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/link/link.h"
#include "engine/internal/policy/policy.h"
#include "engine/internal/secret/secret.h"
#include "engine/internal/wire/ip.h"

namespace vrx::config {

inline constexpr int64_t Version = 8;
inline constexpr size_t MaxNodes = 64;
inline constexpr size_t MaxDNSServers = 16;
inline constexpr size_t MaxDNSTunnel = 4;
inline constexpr size_t MaxRulesJSON = 524288;  // written bytes of the rules, and of the DNS rules
inline constexpr size_t MaxFileSize = 2097152;
inline constexpr std::chrono::nanoseconds DefaultGeoUpdateInterval = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds MinGeoUpdateInterval = std::chrono::hours(1);
inline constexpr std::chrono::nanoseconds MaxGeoUpdateInterval = std::chrono::hours(720);
inline constexpr size_t maxCredential = 255;
inline constexpr size_t maxDNSLabel = 64;
inline constexpr uint16_t defaultDNSPort = 53;
inline constexpr int64_t minBudgetMiB = 32, maxBudgetMiB = 1792;
inline constexpr int64_t minSoftLimitMiB = 128, maxSoftLimitMiB = 1920, softLimitHeadroomMiB = 128;
inline constexpr int64_t maxVersion3BudgetMiB = 2048;
inline constexpr size_t maxNesting = 32;

inline const Error ErrVersion = errs::New("config: written by a newer version");
// Every refusal of a document wraps ErrInvalid; one about a count or a size
// wraps ErrLimit as well.
inline const Error ErrInvalid = errs::New("config: invalid");
inline const Error ErrLimit = errs::New("config: beyond a bound");

// An address and port, as "inbound.listen" and DNS server addresses hold
// them.
struct AddrPort {
  wire::IP Addr;
  uint16_t Port = 0;

  // 1.2.3.4:53, [2001:db8::1]:53
  std::string String() const;
};
// ip:port with IPv6 in brackets; the zone of an IPv6 address is kept.
Result<AddrPort> ParseAddrPort(std::string_view text);
// Whether a listen address serves beyond loopback (an unspecified address
// does; an IPv4 address mapped into IPv6 counts as IPv4). Text that does not
// parse gives false: validation refuses it on its own.
bool BeyondLoopback(std::string_view listen);

// Written as Go's duration text ("15m0s"); read from that text only.
using Duration = std::chrono::nanoseconds;
std::string MarshalText(Duration d);
Result<Duration> UnmarshalText(std::string_view text);

// A per-node value that replaces a setting when Set. A JSON null clears it;
// an override that is not set is left out when written.
template <class T>
struct Override {
  T Value{};
  bool Set = false;

  bool IsZero() const noexcept { return !Set; }
  friend bool operator==(const Override&, const Override&) = default;
};

struct Desired {
  bool Connected = false;
  std::string Selection = "auto";  // "auto" or a configured node id

  friend bool operator==(const Desired&, const Desired&) = default;
};

// The flat settings; each member is the key of the same name with dots.
struct Settings {
  std::string InboundListen = "127.0.0.1:1080";
  bool AllowLan = false;
  std::string Username;
  std::string Password;  // sealed, standard base64
  bool WaitEstablished = false;
  std::string FailMode = "closed";
  Duration FailClosedWait = std::chrono::seconds(10);
  policy::Default DefaultAction{"node", "auto"};
  std::string CarriersMode = "auto";
  int64_t CarriersUDP = 3;
  int64_t CarriersTarget = 4;
  Duration CarriersMaxAge = std::chrono::minutes(15);
  uint64_t CarriersByteBudget = 0;
  int64_t MemoryBudgetMiB = 256;
  int64_t SoftLimitMiB = 768;
  std::string LogLevel = "info";
  bool CaptureEnabled = false;
  std::string DNSDefault = "route";
  std::string DNSRouteDirect = "network";
  std::string DNSRouteNode = "node";
  std::vector<std::string> DNSTunnel;
  std::string GeoSiteURL;
  std::string GeoIPURL;
  Duration GeoUpdateInterval = DefaultGeoUpdateInterval;

  // The proxy password, unsealed; unset when there is none.
  Result<secret::Text> InboundPassword() const;
  // Seals and stores the proxy password, or clears it when unset. On
  // failure nothing changes.
  Result<void> SetInboundPassword(const secret::Text& password);

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct NodeCarriers {
  Override<std::string> Mode;
  Override<int64_t> UDP;
  Override<int64_t> Target;
  Override<Duration> MaxAge;
  Override<uint64_t> ByteBudget;

  bool Empty() const noexcept { return !Mode.Set && !UDP.Set && !Target.Set && !MaxAge.Set && !ByteBudget.Set; }
  // The node's effective settings: s with each set override in place.
  Settings Apply(Settings s) const;

  friend bool operator==(const NodeCarriers&, const NodeCarriers&) = default;
};

struct Node {
  std::string ID;
  std::string Label;
  std::string Host;
  std::string NodeKey;     // unpadded base64url of 32 bytes
  std::string Transports;  // the link's transport list as text
  std::string Pin;         // unpadded base64url of 32 bytes; empty: no pin
  std::string SNI;
  std::string Secret;  // the access secret, sealed, standard base64
  bool Enabled = false;
  NodeCarriers Carriers;

  // The node's link with its access secret unsealed, to connect.
  Result<link::Link> Link() const;
  // The node's link without its access secret.
  Result<link::Link> PublicLink() const;
  // Both; without unsealing the secret is a fixed placeholder, so that a
  // link can be checked without the machine's data protection.
  Result<link::Link> link(bool unseal) const;
  // Seals key and stores it as the access secret; on failure nothing
  // changes.
  Result<void> SetSecret(const secret::Key& key);

  friend bool operator==(const Node&, const Node&) = default;
};

struct DNSServer {
  std::string ID;
  std::string Label;
  std::string Address;    // canonical ip:port
  std::string Transport;  // "udp" or "tcp"
  std::string Path;       // "direct", "node" or "rules"
  std::string Node;       // with path node: "auto" or a node id

  Result<config::AddrPort> AddrPort() const;

  friend bool operator==(const DNSServer&, const DNSServer&) = default;
};

struct DNSRule {
  std::string ID;
  int64_t Order = 0;
  std::vector<std::string> Domains;
  std::string Action;  // "server" or "block"
  std::string Server;  // with action server: a server reference

  friend bool operator==(const DNSRule&, const DNSRule&) = default;
};

struct Engine {
  int64_t Version = config::Version;
  config::Desired Desired;
  config::Settings Settings;
  std::vector<Node> Nodes;
  std::vector<policy::Rule> Rules;
  std::vector<DNSServer> DNSServers;
  std::vector<DNSRule> DNSRules;

  // The first problem that keeps the document from being used, or none.
  Result<void> Validate() const;
  // Every geo category that the rules and the DNS rules name.
  Result<std::vector<policy::GeoRef>> GeoRefs() const;
  // The "domains" of each DNS rule, in list order.
  std::vector<std::vector<std::string>> DNSDomainLists() const;

  friend bool operator==(const Engine&, const Engine&) = default;
};

// The built-in document; fresh on every call.
Engine Defaults();
std::vector<policy::Rule> DefaultRules();
std::vector<std::string> DefaultDNSTunnel();
// The rule that keeps the system's connectivity check off the tunnel.
policy::Rule ncsiRule();

Result<Node> NodeFromLink(std::string_view id, const link::Link& l);
// Unpadded base64url of a node key, as "nodeKey" holds it.
std::string NodeKeyString(std::span<const uint8_t> key);

// New ids: the prefix and one above the highest number in use after it.
std::string FreeNodeID(const std::vector<Node>& nodes);
std::string FreeRuleID(const std::vector<policy::Rule>& rules);
std::string FreeDNSServerID(const std::vector<DNSServer>& servers);
std::string FreeDNSRuleID(const std::vector<DNSRule>& rules);
std::string freeID(std::string_view prefix, const std::vector<std::string_view>& used);

// DNS server addresses: an IP address (port 53) or ip:port, IPv6 in
// brackets; an IPv4-mapped address counts as IPv4. No zone, no port 0,
// nothing in the capture adapter's ranges.
Result<AddrPort> parseDNSAddress(std::string_view text);
// ip:port of a parsed address, IPv6 in brackets and shortest; a text that
// does not parse stays as it is.
std::string canonicalDNSAddress(std::string_view text);
// 1 to 32 of a-z, 0-9, '-' and '_', none of the reserved words.
bool validDNSID(std::string_view id) noexcept;

}  // namespace vrx::config
