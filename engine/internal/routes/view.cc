/*
 * Answers which route and interface a destination would take, and which DNS servers to ask, from
 * an in-memory copy of the routing table. Refresh reads a table and hands it to Set, which builds
 * a new snapshot and swaps it in whole. PickRoute, Pick and DNSServers load the pointer once per
 * lookup and work on that snapshot, so a swap in the middle cannot mix two tables. The excluded
 * LUID is not part of the snapshot: it is read during each lookup.
 */
#include <charconv>
#include <unordered_map>

#include "engine/internal/routes/routes.h"

namespace vrx::routes {

namespace ip = boost::asio::ip;

struct View::snapshot {
  Table table;
  // The first interface of each LUID; a later duplicate is ignored.
  std::unordered_map<uint64_t, size_t> byLUID;
};

Addr Unmap(const Addr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

namespace {

Addr withoutZone(const Addr& a) {
  if (!a.is_v6() || a.to_v6().scope_id() == 0) return a;
  auto v6 = a.to_v6();
  v6.scope_id(0);
  return v6;
}

bool linkLocal(const Addr& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return a.to_v6().is_link_local();
}

bool siteLocal(const Addr& a) {
  if (!a.is_v6()) return false;
  // The mask 0xc0 keeps the top two bits of the second byte, so fec0 through feff match.
  auto b = a.to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;  // fec0::/10
}

}  // namespace

bool Prefix::Contains(const Addr& a) const {
  if (a.is_v4() != Address.is_v4()) return false;
  auto match = [](auto x, auto y, int bits) {
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
      // The last, partial byte compares only its high bits. With /20, two full bytes leave 4 bits
      // and the mask 0xf0; with /0 the loop never runs and every address of the family matches.
      uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  };
  if (a.is_v4()) return match(a.to_v4().to_bytes(), Address.to_v4().to_bytes(), Bits);
  return match(a.to_v6().to_bytes(), Address.to_v6().to_bytes(), Bits);
}

// Prefers the first address of dst's family that is link-local exactly when dst is. Otherwise the
// first address of that family serves, and without one the result is empty.
std::optional<Addr> Interface::Source(const Addr& dst0) const {
  Addr dst = Unmap(dst0);
  std::optional<Addr> first;
  for (const auto& a : Addrs) {
    if (a.is_v4() != dst.is_v4()) continue;
    if (linkLocal(a) == linkLocal(dst)) return a;
    if (!first) first = a;
  }
  return first;
}

std::vector<Addr> usableServers(const std::vector<Addr>& list) {
  std::vector<Addr> out;
  for (const auto& raw : list) {
    Addr a = Unmap(raw);
    if (a.is_unspecified() || a.is_multicast() || siteLocal(withoutZone(a))) continue;
    bool seen = false;
    for (const auto& k : out) seen = seen || k == a;
    if (!seen) out.push_back(a);
  }
  return out;
}

Result<void> View::Refresh() {
  // Held across both read and Set, so a slow, older read cannot overwrite the result of a newer
  // one.
  std::lock_guard lock(refresh_);
  if (!read_) return {};
  auto t = read_();
  if (!t) return t.error();
  if (*t) Set(std::move(*t));
  return {};
}

void View::Set(std::optional<Table> t) {
  if (!t) {
    snap_.store(nullptr);
    return;
  }
  auto s = std::make_shared<snapshot>();
  s->table = std::move(*t);
  for (size_t i = 0; i < s->table.Interfaces.size(); ++i) s->byLUID.try_emplace(s->table.Interfaces[i].LUID, i);
  snap_.store(std::move(s));
}

// The longest prefix wins, then the lowest cost, then the route listed first. Routes that are
// hidden, down or without a known interface are skipped before they can become best, so they never
// shadow a shorter usable prefix.
std::optional<Picked> View::pick(const snapshot& s, const Addr& dst0) const {
  Addr dst = Unmap(dst0);
  std::optional<uint32_t> index;
  if (dst.is_v6() && dst.to_v6().scope_id() != 0) {
    // A zone limits the choice to the interface with that index; scope 0 means no limit.
    index = static_cast<uint32_t>(dst.to_v6().scope_id());
    dst = withoutZone(dst);
  }
  const uint64_t hidden = Excluded();
  const Route* best = nullptr;
  const Interface* bestIf = nullptr;
  uint64_t bestCost = 0;
  for (const auto& r : s.table.Routes) {
    if (hidden != 0 && r.LUID == hidden) continue;
    if (!r.Prefix.Contains(dst)) continue;
    if (best && r.Prefix.Bits < best->Prefix.Bits) continue;
    auto it = s.byLUID.find(r.LUID);
    if (it == s.byLUID.end()) continue;
    const Interface& ifc = s.table.Interfaces[it->second];
    if (!ifc.Up) continue;
    if (index && ifc.Index != *index) continue;
    // The sum is made in 64 bits so that large metrics cannot wrap round to a low cost.
    uint64_t cost = uint64_t{dst.is_v4() ? ifc.Metric4 : ifc.Metric6} + r.Metric;
    if (!best || r.Prefix.Bits > best->Prefix.Bits || cost < bestCost) {
      best = &r;
      bestIf = &ifc;
      bestCost = cost;
    }
  }
  if (!best) return std::nullopt;
  return Picked{*best, *bestIf};
}

std::optional<Picked> View::PickRoute(const Addr& dst) const {
  auto s = snap_.load();
  if (!s) return std::nullopt;
  return pick(*s, dst);
}

std::optional<Interface> View::Pick(const Addr& dst) const {
  auto p = PickRoute(dst);
  if (!p) return std::nullopt;
  return std::move(p->Interface);
}

std::vector<Addr> View::DNSServers(const std::optional<Addr>& dst) const {
  auto s = snap_.load();
  if (!s) return {};
  std::vector<Addr> tries;
  if (dst) {
    tries.push_back(*dst);
  } else {
    tries.push_back(ip::address_v4::any());
    tries.push_back(ip::address_v6::any());
  }
  for (const auto& d : tries) {
    if (auto p = pick(*s, d)) {
      auto servers = usableServers(p->Interface.DNS);
      if (!servers.empty()) return servers;
    }
  }
  const uint64_t hidden = Excluded();
  const Interface* best = nullptr;
  std::vector<Addr> bestServers;
  for (const auto& ifc : s->table.Interfaces) {
    if (!ifc.Up || (hidden != 0 && ifc.LUID == hidden)) continue;
    // Metric4 ranks the interfaces here, whatever family their servers have; a tie keeps the
    // earlier one.
    if (best && ifc.Metric4 >= best->Metric4) continue;
    auto servers = usableServers(ifc.DNS);
    if (servers.empty()) continue;
    best = &ifc;
    bestServers = std::move(servers);
  }
  return bestServers;
}

View& DefaultView() {
  static View v([] { return ReadSystem(); });
  return v;
}

}  // namespace vrx::routes
