// The compiled rule set: an immutable structure that decides a flow with a
// few word operations and table lookups per field, never by walking the
// rules. Every field keeps, per rule position, whether the rule constrains
// it; a decision narrows the mask of live rules field by field and takes the
// lowest position left.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/index.h"
#include "engine/internal/policy/policy.h"

namespace vrx::policy {

struct networkIndex {
  mask constrains;
  mask tcp;
  mask udp;
};

struct portIndex {
  mask constrains;
  std::vector<uint16_t> starts;  // ascending
  std::vector<mask> rules;       // the rules covering starts[i] up to starts[i+1] - 1

  mask lookup(uint16_t port) const noexcept;
};

struct geoIP {
  std::shared_ptr<const IPMatcher> m;
  mask rules;
};

class ipIndex {
 public:
  mask constrains;

  void addPrefix(size_t pos, const prefix& p);
  void addGeo(size_t pos, size_t geoIndex) { geo[geoIndex].rules.set(pos); }
  // Lists the prefix lengths, longest first, once every prefix is in.
  void finish();
  void match(const wire::IP& addr, const mask& live, mask& out) const;

  std::vector<geoIP> geo;

 private:
  struct v4Entry {
    uint32_t addr;
    int bits;
    uint32_t rules;  // in masks_
  };
  struct v6Entry {
    uint64_t hi, lo;
    int bits;
    uint32_t rules;
  };
  flatTable<v4Entry> v4_;
  flatTable<v6Entry> v6_;
  std::vector<int> v4Bits_;  // lengths present, longest first
  std::vector<int> v6Bits_;
  std::vector<mask> building_;  // per entry, until finish interns them
  maskTable masks_;
};

class appIndex {
 public:
  mask constrains;

  void addKey(size_t pos, const std::string& key, bool path);
  void match(const flow::Process& p, mask& out) const;

 private:
  struct entry {
    uint32_t off;  // the key in keys_
    uint32_t len;
    bool path;
    mask rules;
  };
  const mask* find(std::string_view key, bool path) const noexcept;

  flatTable<entry> keys_;
  std::string keyText_;
  size_t paths_ = 0;  // path keys
  size_t names_ = 0;  // name keys
  size_t maxPath_ = 0;
  size_t maxName_ = 0;
  // The lengths that keys have, so that most processes no rule names are
  // passed over without hashing their keys.
  std::vector<bool> pathLens_;
  std::vector<bool> nameLens_;
};

class Set {
 public:
  // The absent set: every flow goes to a node of the automatic choice.
  Set() = default;

  // The decision for the flow, and whether the deciding rule has an
  // application condition. The decision lives as long as the set.
  std::pair<const Decision&, bool> DecideByApp(const flow::Meta& m) const;
  const Decision& Decide(const flow::Meta& m) const { return DecideByApp(m).first; }
  // Whether the first rule that can still match, with application conditions
  // left open, has one: then the owning process may decide the flow.
  bool MayDecideByApp(const flow::Meta& m) const;
  // Whether the destination's address is still unknown and the first rule
  // that can still match, with address conditions left open, has one: then
  // resolving the name may decide the flow.
  bool NeedsAddress(const flow::Meta& m) const;
  // Whether any rule has an application condition.
  bool NeedsProcess() const noexcept { return !apps_.constrains.empty(); }
  // The node ids that the rules (in decision order) and then the default
  // name explicitly, each once.
  const std::vector<std::string>& Nodes() const noexcept { return nodes_; }

 private:
  friend Result<Set> Compile(std::span<const Rule>, const Default&, const Geo*);

  mask matching(const flow::Meta& m, bool addrs, bool apps) const;

  std::vector<Decision> decisions_;
  Decision def_{Action::Node, {}, {}};
  mask all_;
  networkIndex network_;
  portIndex ports_;
  ipIndex ips_;
  domainIndex domains_;
  appIndex apps_;
  std::vector<std::string> nodes_;
};

// Parses the rules and the default and compiles them. Without a geo source
// (null) every geo entry matches nothing. Parse errors come back unchanged.
Result<Set> Compile(std::span<const Rule> rules, const Default& def, const Geo* geo);

}  // namespace vrx::policy
