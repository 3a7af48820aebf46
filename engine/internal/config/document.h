// engine.json on disk: the strict reader (bounded size, keys matched as the
// document names them in any letter case but never given twice, bounded
// nesting, no unknown keys, a newer schema recognised), the migration of
// older schemas, the canonical form and the written form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/config/engine.h"
#include "engine/internal/errs/errs.h"

namespace vrx::config {

// The settings' names, in the order of the settings object.
inline constexpr std::string_view SettingKeys[] = {
    "inbound.listen",      "inbound.allowLan", "inbound.username",      "inbound.password",
    "inbound.waitEstablished", "tunnel.failMode", "tunnel.failClosedWait", "defaultAction",
    "carriers.mode",       "carriers.udp",     "carriers.target",       "carriers.maxAge",
    "carriers.byteBudget", "memory.budgetMiB", "memory.softLimitMiB",   "log.level",
    "capture.enabled",     "dns.default",      "dns.routeDirect",       "dns.routeNode",
    "dns.tunnel",          "geo.siteUrl",      "geo.ipUrl",             "geo.updateInterval"};

// The file at path, at most MaxFileSize bytes.
Result<std::string> readBounded(std::string_view path);

struct loaded {
  Engine engine;
  bool found = false;
};
// One file: a missing file gives the defaults, not found, no error.
Result<loaded> load(std::string_view path);

// The strict reader with migration, canonical form and validation.
Result<Engine> decode(std::string_view text);
// Canonical form, validation and the written form: two-space indentation
// and a final line feed.
Result<std::string> encode(const Engine& e);
// encode, then an atomic write with mode 0600.
Result<void> Save(std::string_view path, const Engine& e);

// The key and nesting check of the reader.
Result<void> uniqueKeys(std::string_view text);

// A canonical copy: sorted stably by order.
std::vector<policy::Rule> canonicalRules(std::vector<policy::Rule> rules);
// The canonical DNS part, in place: canonical addresses, DNS rules sorted
// stably by order, canonical tunnel resolvers.
void CanonicalDNS(Engine& e);

// Inserts the connectivity-check rule in front of the user's rules, unless
// that would pass a bound.
void migrateVersion4(Engine& e);
std::string freeNCSIID(const std::vector<policy::Rule>& rules);
int64_t orderBelow(const std::vector<policy::Rule>& rules);

// The room the lists take inside engine.json, written as the file writes
// them.
size_t writtenRulesSize(const std::vector<policy::Rule>& rules);
size_t writtenDNSRulesSize(const std::vector<DNSRule>& rules);

bool isLogLevel(std::string_view level) noexcept;
Result<void> validateCarriers(const Settings& s);

}  // namespace vrx::config
