/*
 * Builds one index per flow field from the parsed rules and answers decisions from those indexes.
 * Compile gives each rule its place in parsed order as a bit position, feeds its conditions to the
 * indexes, then runs the finishing steps that the port and prefix lookups depend on. Set::matching
 * starts with every rule live and drops those whose condition a field fails. The questions asked
 * of a Set take the lowest position left and differ in which fields they leave open.
 */
#include "engine/internal/policy/set.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "engine/internal/policy/keys.h"
#include "engine/internal/policy/parse.h"

namespace vrx::policy {

namespace {

// Application keys of rules that fit build in this on the stack; longer
// rules take a pooled buffer.
constexpr size_t fixedKey = 1024;

uint32_t load32(const uint8_t* b) noexcept {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

uint64_t load64(const uint8_t* b) noexcept {
  return uint64_t{load32(b)} << 32 | load32(b + 4);
}

uint32_t keep32(uint32_t v, int bits) noexcept { return bits == 0 ? 0 : v & (~uint32_t{0} << (32 - bits)); }

// Both ends are guarded because ipIndex::match passes the whole length for the high half and bits
// - 64 for the low one. For a /48 the low half gets -16 and becomes 0; for a /80 the high half
// stays whole and the low one keeps 16 bits.
uint64_t keep64(uint64_t v, int bits) noexcept {
  if (bits <= 0) return 0;
  if (bits >= 64) return v;
  return v & (~uint64_t{0} << (64 - bits));
}

uint64_t hash4(uint32_t addr, int bits) noexcept { return mix64(uint64_t(bits) << 32 | addr); }
uint64_t hash6(uint64_t hi, uint64_t lo, int bits) noexcept { return mix64(hi ^ mix64(lo + uint64_t(bits))); }

void listBits(std::vector<int>& bits, int b) {
  if (std::find(bits.begin(), bits.end(), b) == bits.end()) bits.push_back(b);
}

struct portEvent {
  uint32_t at;  // a port, or 65536 one past the last
  uint16_t rule;
  int delta;
};

// Sweeps the range ends in port order and stores the covering rules at each port where an event
// falls. The count per rule is needed since its ranges may overlap: 100-110 and 105-120 give 1 at
// 100, 2 at 105, 1 at 111 and 0 at 121, so the bit stays set from 100 to 120.
void buildPorts(portIndex& idx, std::vector<portEvent>& events) {
  std::sort(events.begin(), events.end(), [](const portEvent& a, const portEvent& b) { return a.at < b.at; });
  std::array<int, MaxRules> count{};
  mask current;
  for (size_t i = 0; i < events.size();) {
    uint32_t at = events[i].at;
    for (; i < events.size() && events[i].at == at; ++i) {
      const portEvent& e = events[i];
      count[e.rule] += e.delta;
      if (count[e.rule] > 0) {
        current.set(e.rule);
      } else {
        current.w[e.rule >> 6] &= ~(uint64_t{1} << (e.rule & 63));
      }
    }
    // Ranges end at 65535 at the latest: their events at 65536 only close
    // them and start nothing.
    if (at <= 65535) {
      idx.starts.push_back(static_cast<uint16_t>(at));
      idx.rules.push_back(current);
    }
  }
}

}  // namespace

// Finds the last start not above the port. If port 80 alone is listed, the starts are 80 and 81,
// and port 100 lands on 81, whose mask is empty.
mask portIndex::lookup(uint16_t port) const noexcept {
  auto it = std::upper_bound(starts.begin(), starts.end(), port);
  if (it == starts.begin()) return none;
  return rules[static_cast<size_t>(it - starts.begin()) - 1];
}

// Expects the address bits past the prefix length to be zero already: match looks up masked
// addresses, so an entry with a stray host bit would never be found. Until finish runs, an entry's
// rules field is a place in building_, not in masks_.
void ipIndex::addPrefix(size_t pos, const prefix& p) {
  uint32_t* rules = nullptr;
  if (p.v4) {
    uint32_t a = load32(p.addr.data());
    uint64_t h = hash4(a, p.bits);
    v4Entry* e = v4_.find(h, [&](const v4Entry& x) { return x.addr == a && x.bits == p.bits; });
    if (e == nullptr) {
      e = &v4_.add(h, v4Entry{a, p.bits, static_cast<uint32_t>(building_.size())});
      building_.push_back({});
      listBits(v4Bits_, p.bits);
    }
    rules = &e->rules;
  } else {
    uint64_t hi = load64(p.addr.data()), lo = load64(p.addr.data() + 8);
    uint64_t h = hash6(hi, lo, p.bits);
    v6Entry* e = v6_.find(h, [&](const v6Entry& x) { return x.hi == hi && x.lo == lo && x.bits == p.bits; });
    if (e == nullptr) {
      e = &v6_.add(h, v6Entry{hi, lo, p.bits, static_cast<uint32_t>(building_.size())});
      building_.push_back({});
      listBits(v6Bits_, p.bits);
    }
    rules = &e->rules;
  }
  building_[*rules].set(pos);
}

// Must run once, after the last addPrefix: a second run would take places in masks_ for places in
// the emptied building_.
void ipIndex::finish() {
  v4_.forEach([&](v4Entry& e) { e.rules = masks_.intern(building_[e.rules]); });
  v6_.forEach([&](v6Entry& e) { e.rules = masks_.intern(building_[e.rules]); });
  building_ = {};
  std::sort(v4Bits_.begin(), v4Bits_.end(), std::greater<>());
  std::sort(v6Bits_.begin(), v6Bits_.end(), std::greater<>());
}

// Works on the address's bytes: copying an address object could copy its
// zone text.
void ipIndex::match(const wire::IP& addr, const mask& live, mask& out) const {
  if (!addr.IsValid()) return;
  bool four = addr.Is4() || addr.Is4In6();
  if (four) {
    uint32_t a = load32(addr.As4().data());
    for (int bits : v4Bits_) {
      uint32_t key = keep32(a, bits);
      const v4Entry* e = v4_.find(hash4(key, bits), [&](const v4Entry& x) { return x.addr == key && x.bits == bits; });
      if (e != nullptr) out.add(masks_[e->rules]);
    }
  } else {
    auto b = addr.As16();
    uint64_t hi = load64(b.data()), lo = load64(b.data() + 8);
    for (int bits : v6Bits_) {
      uint64_t khi = keep64(hi, bits), klo = keep64(lo, bits - 64);
      const v6Entry* e = v6_.find(hash6(khi, klo, bits),
                                  [&](const v6Entry& x) { return x.hi == khi && x.lo == klo && x.bits == bits; });
      if (e != nullptr) out.add(masks_[e->rules]);
    }
  }
  std::optional<wire::IP> plain;
  // Geo matchers come after the prefixes, so that a rule already in out no longer calls for one.
  // The address they get is built at most once, unmapped and without a zone.
  for (const geoIP& g : geo) {
    if (!g.rules.wants(live, out)) continue;
    if (!plain) plain = four ? wire::IP::V4(addr.As4()) : wire::IP::V6(addr.As16());
    if (g.m->MatchAddr(*plain)) out.add(g.rules);
  }
}

const mask* appIndex::find(std::string_view key, bool path) const noexcept {
  const std::vector<bool>& lens = path ? pathLens_ : nameLens_;
  if (key.size() >= lens.size() || !lens[key.size()]) return nullptr;
  const entry* e = keys_.find(hashBytes(path, key), [&](const entry& x) {
    return x.path == path && std::string_view(keyText_).substr(x.off, x.len) == key;
  });
  return e ? &e->rules : nullptr;
}

// Entries hold offsets into keyText_, because appending may move the text. A repeated key shares
// its entry but still raises the count, which match only compares with zero.
void appIndex::addKey(size_t pos, const std::string& key, bool path) {
  constrains.set(pos);
  uint64_t h = hashBytes(path, key);
  entry* e = keys_.find(h, [&](const entry& x) {
    return x.path == path && std::string_view(keyText_).substr(x.off, x.len) == key;
  });
  if (e == nullptr) {
    e = &keys_.add(h, entry{static_cast<uint32_t>(keyText_.size()), static_cast<uint32_t>(key.size()), path, {}});
    keyText_ += key;
  }
  e->rules.set(pos);
  size_t& count = path ? paths_ : names_;
  size_t& longest = path ? maxPath_ : maxName_;
  ++count;
  longest = std::max(longest, key.size());
  std::vector<bool>& lens = path ? pathLens_ : nameLens_;
  if (lens.size() <= key.size()) lens.resize(key.size() + 1);
  lens[key.size()] = true;
}

void appIndex::match(const flow::Process& p, mask& out) const {
  if (paths_ == 0 && names_ == 0) return;
  // With a longest path key of 2003 bytes and names up to 250, need is 2007 and the stack buffer
  // is too small. Both lookups below build their key in the same buffer, so the path lookup must
  // finish before the name key is written.
  size_t need = std::max(maxPath_, maxName_ + 4) + 4;
  char fixed[fixedKey];
  std::optional<pooledBytes> pooled;
  char* buf = fixed;
  size_t cap = sizeof fixed;
  if (need > cap) {
    pooled.emplace();
    (*pooled)->resize(need);
    buf = (*pooled)->data();
    cap = need;
  }
  if (paths_ > 0) {
    fixedBytes key{buf, 0, cap};
    if (appendPath(key, p.Path, static_cast<ptrdiff_t>(maxPath_))) {
      if (const mask* m = find(key.view(), true)) out.add(*m);
    }
  }
  if (names_ > 0) {
    // A process known only by its path matches name entries by the path's
    // last element.
    fixedBytes key{buf, 0, cap};
    if (appendName(key, p.Name.empty() ? p.Path : p.Name, static_cast<ptrdiff_t>(maxName_))) {
      if (const mask* m = find(key.view(), false)) out.add(*m);
    }
  }
}

// A field left out through addrs or apps keeps its rules live, as if their condition held. The
// address and domain lookups get the mask narrowed so far, so testing network and ports first
// spares geo matcher calls.
mask Set::matching(const flow::Meta& m, bool addrs, bool apps) const {
  mask live = all_;
  auto narrowed = [&live](const mask& constrains, const mask& hit) {
    live.narrow(constrains, hit);
    return !live.empty();
  };
  if (live.touches(network_.constrains)) {
    const mask& hit = m.Network == flow::TCP ? network_.tcp : m.Network == flow::UDP ? network_.udp : none;
    if (!narrowed(network_.constrains, hit)) return none;
  }
  if (live.touches(ports_.constrains)) {
    if (!narrowed(ports_.constrains, ports_.lookup(m.Dest.Port))) return none;
  }
  if (addrs && live.touches(ips_.constrains)) {
    mask hit;
    ips_.match(m.Dest.IP.IsValid() ? m.Dest.IP : m.Addr, live, hit);
    if (!narrowed(ips_.constrains, hit)) return none;
  }
  if (live.touches(domains_.constrains)) {
    mask hit;
    domains_.match(m.Domain, live, hit);
    if (!narrowed(domains_.constrains, hit)) return none;
  }
  if (apps && live.touches(apps_.constrains)) {
    mask hit;
    apps_.match(m.Process, hit);
    if (!narrowed(apps_.constrains, hit)) return none;
  }
  return live;
}

std::pair<const Decision&, bool> Set::DecideByApp(const flow::Meta& m) const {
  int p = matching(m, true, true).first();
  if (p < 0) return {def_, false};
  return {decisions_[static_cast<size_t>(p)], apps_.constrains.has(static_cast<size_t>(p))};
}

bool Set::MayDecideByApp(const flow::Meta& m) const {
  int p = matching(m, true, false).first();
  return p >= 0 && apps_.constrains.has(static_cast<size_t>(p));
}

// Only address conditions are left open; application conditions are tested against the process as
// it is known now.
bool Set::NeedsAddress(const flow::Meta& m) const {
  if (m.Dest.IP.IsValid() || m.Addr.IsValid()) return false;
  int p = matching(m, false, true).first();
  return p >= 0 && ips_.constrains.has(static_cast<size_t>(p));
}

Result<Set> Compile(std::span<const Rule> rules, const Default& def, const Geo* geo) {
  auto parsed = parse(rules, def);
  if (!parsed) return parsed.error();
  Set s;
  domainIndex::building names;
  std::unordered_map<std::string, int> geoips;  // String() -> place in ips_.geo, or -1
  std::vector<portEvent> events;
  auto listNode = [&s](const std::string& node) {
    if (!node.empty() && std::find(s.nodes_.begin(), s.nodes_.end(), node) == s.nodes_.end())
      s.nodes_.push_back(node);
  };
  // The position i is the rule's priority, so every mask, the port events and decisions_ must use
  // the same one.
  for (size_t i = 0; i < parsed->rules.size(); ++i) {
    const parsedRule& r = parsed->rules[i];
    s.all_.set(i);
    s.decisions_.push_back(r.decision);
    listNode(r.decision.Node);
    if (r.network != 0) {
      s.network_.constrains.set(i);
      (r.network == flow::TCP ? s.network_.tcp : s.network_.udp).set(i);
    }
    if (!r.ports.empty()) {
      s.ports_.constrains.set(i);
      for (const portRange& pr : r.ports) {
        events.push_back({pr.lo, static_cast<uint16_t>(i), +1});
        // Widened before adding one, so that a range ending at 65535 closes at 65536 and does not
        // wrap to 0.
        events.push_back({uint32_t{pr.hi} + 1, static_cast<uint16_t>(i), -1});
      }
    }
    if (!r.prefixes.empty() || !r.geoips.empty()) {
      // Set even if no geo reference has a matcher: the rule then matches no address. Without this
      // bit it would count as having no address condition and match them all.
      s.ips_.constrains.set(i);
      for (const GeoRef& ref : r.geoips) {
        // A reference without a matcher stays at -1, so it is not asked for again either.
        auto [it, fresh] = geoips.try_emplace(ref.String(), -1);
        if (fresh && geo != nullptr) {
          if (auto m = geo->IP(ref)) {
            it->second = static_cast<int>(s.ips_.geo.size());
            s.ips_.geo.push_back({std::move(m), {}});
          }
        }
        if (it->second >= 0) s.ips_.addGeo(i, static_cast<size_t>(it->second));
      }
      for (const prefix& p : r.prefixes) s.ips_.addPrefix(i, p);
    }
    const domainSet& d = r.domains;
    if (!d.suffixes.empty() || !d.fulls.empty() || !d.keywords.empty() || !d.sites.empty())
      s.domains_.add(i, d, geo, names);
    for (const std::string& key : r.paths) s.apps_.addKey(i, key, true);
    for (const std::string& key : r.names) s.apps_.addKey(i, key, false);
  }
  listNode(parsed->def.Node);
  buildPorts(s.ports_, events);
  s.ips_.finish();
  s.domains_.finish();
  s.def_ = std::move(parsed->def);
  return s;
}

}  // namespace vrx::policy
