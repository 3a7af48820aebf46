// The routing rules as users write them: the rule record the engine
// configuration stores, the default action, the decision for one flow, the
// references to published geo categories, the errors and the limits.
//
// Parsing turns rules into their normalised form (parse.h), a compile turns
// that into a Set that decides flows (set.h), and the DNS rules' domain lists
// use the same domain grammar (domains.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::policy {

// Every failure of rule parsing wraps ErrInvalid; a failure of a limit wraps
// ErrLimit as well, so that callers can map both by identity.
inline const Error ErrInvalid = errs::New("policy: invalid rule");
inline const Error ErrLimit = errs::New("policy: beyond a bound");

inline constexpr size_t MaxRules = 256;          // rules in one list
inline constexpr size_t MaxFieldEntries = 1024;  // entries in one field of one rule
inline constexpr size_t MaxEntries = 16384;      // entries in all fields of all rules
inline constexpr size_t MaxGeoSites = 64;        // distinct geosite references in one list
inline constexpr size_t MaxGeoIPs = 64;          // distinct geoip references in one list
inline constexpr size_t maxIDLen = 32;           // bytes of a rule id or node id
inline constexpr size_t maxGeoName = 64;         // bytes of a geosite category or geoip code
inline constexpr size_t maxGeoAttr = 32;         // bytes of a geosite attribute
inline constexpr size_t maxAppName = 255;        // UTF-16 units of an executable name
inline constexpr size_t maxAppPath = 32767;      // UTF-16 units of an executable path

// One routing rule, as the engine configuration stores it.
struct Rule {
  std::string ID;
  int64_t Order = 0;
  std::vector<std::string> Apps;
  std::vector<std::string> Domains;
  std::vector<std::string> IPs;
  std::vector<std::string> Ports;
  std::string Network;  // empty (any), "tcp" or "udp"
  std::string Action;   // "node", "direct" or "block"
  std::string Node;     // with action node: "auto" or a node id

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The decision for a flow that no rule matches.
struct Default {
  std::string Action;
  std::string Node;

  friend bool operator==(const Default&, const Default&) = default;
};

enum class Action : uint8_t {
  Node = 1,
  Direct = 2,
  Block = 3,
};

// "node", "direct", "block"; "unknown" for any other value.
std::string_view String(Action a) noexcept;

// The outcome for one flow.
struct Decision {
  policy::Action Action{};
  // The node's id; empty means the automatic choice, and always for direct
  // and block.
  std::string Node;
  // The deciding rule's id; empty when the default decided.
  std::string RuleID;

  friend bool operator==(const Decision&, const Decision&) = default;
};

enum class GeoKind : uint8_t {
  GeoSite = 1,
  GeoIP = 2,
};

// A published geo category: a geosite category with an optional attribute,
// or a geoip code. Name and Attr are lower case.
struct GeoRef {
  GeoKind Kind{};
  std::string Name;
  std::string Attr;  // geosite only; may be empty

  // geoip:NAME, geosite:NAME or geosite:NAME@ATTR.
  std::string String() const;

  friend bool operator==(const GeoRef&, const GeoRef&) = default;
};

// 1 to 32 of a-z, 0-9, '-' and '_', other than "auto": rule ids, node ids
// and the configuration's other identifiers.
bool ValidID(std::string_view id) noexcept;

}  // namespace vrx::policy
