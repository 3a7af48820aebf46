// Rule parsing: every entry kind's grammar, normalisation and limits, and
// the decision order. The normalised rules feed the compile (set.h), the
// domain lists (domains.h) and the tests' reference evaluator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/policy/policy.h"

namespace vrx::policy {

// The domain entries of one rule or one domain list, lower case, in entry
// order, duplicates kept.
struct domainSet {
  std::vector<std::string> suffixes;  // match themselves and every name below
  std::vector<std::string> fulls;     // match exactly
  std::vector<std::string> keywords;  // match as substrings
  std::vector<GeoRef> sites;
};

// An inclusive range of destination ports.
struct portRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
  friend bool operator==(const portRange&, const portRange&) = default;
};

// An address prefix with its host bits cleared; IPv4 in the first four
// bytes of addr.
struct prefix {
  bool v4 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  std::string String() const;  // 10.0.0.0/8, 2001:db8::/32
  friend bool operator==(const prefix&, const prefix&) = default;
};

struct parsedRule {
  domainSet domains;
  int64_t order = 0;
  Decision decision;
  uint8_t network = 0;  // 0 any, 1 TCP, 2 UDP
  std::vector<portRange> ports;
  std::vector<prefix> prefixes;
  std::vector<GeoRef> geoips;
  std::vector<std::string> paths;  // path keys of executables
  std::vector<std::string> names;  // name keys of executables
};

struct parsedList {
  std::vector<parsedRule> rules;  // in decision order
  Decision def;
};

Result<parsedList> parse(std::span<const Rule> rules, const Default& def);
Result<parsedRule> parseRule(const Rule& rule);

struct target {
  policy::Action action{};
  std::string node;  // empty for the automatic choice and for direct and block
};
Result<target> parseTarget(std::string_view action, std::string_view node);

enum class domainKind { plain, full, keyword };
struct parsedDomain {
  std::string name;
  domainKind kind = domainKind::plain;
};
Result<domainSet> parseDomains(std::span<const std::string> entries);
Result<parsedDomain> parseDomain(std::string_view entry);

struct addrEntries {
  std::vector<prefix> prefixes;
  std::vector<GeoRef> geoips;
};
Result<addrEntries> parseIPs(std::span<const std::string> entries);
Result<prefix> parsePrefix(std::string_view entry);

Result<portRange> parsePorts(std::string_view entry);

struct appKey {
  std::string key;
  bool path = false;
};
Result<appKey> parseApp(std::string_view entry);

}  // namespace vrx::policy
