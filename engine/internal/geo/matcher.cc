/*
 * Turns the encoded items of one category into compact sorted tables and answers name and address
 * lookups from them. compileSite packs names into a text block with an index of 64-bit entries,
 * which sortNames orders and rids of duplicates; MatchName then searches that index and scans the
 * keywords. compileIP turns prefixes into ranges, which mergeV4 and mergeV6 join so that MatchAddr
 * has a single candidate to check. The searches rely on that order, so the tables must be sorted
 * before a category is handed out.
 */
#include "engine/internal/geo/matcher.h"

#include <algorithm>
#include <cstring>

namespace vrx::geo {

std::string Ref::String() const {
  std::string s(prefix(Kind));
  s += Category;
  if (!Attr.empty()) s += "@" + Attr;
  return s;
}

// An entry holds the offset in its upper 32 bits, the length in the next 24 and the flags in the
// low 8: a 4-byte name at offset 10 gives 10<<32 | 4<<8 | flags. The offset is the block's size
// before the append, so the push comes first.
void appendName(std::string& block, std::vector<uint64_t>& index, std::string_view name, uint64_t flags) {
  index.push_back(uint64_t(block.size()) << 32 | uint64_t(name.size()) << 8 | flags);
  block.append(name);
}

void sortNames(std::string& block, std::vector<uint64_t>& index) {
  if (index.empty()) {
    block.clear();
    return;
  }
  std::sort(index.begin(), index.end(),
            [&](uint64_t a, uint64_t b) { return nameAt(block, a) < nameAt(block, b); });
  std::string out;
  out.reserve(block.size());
  std::vector<uint64_t> kept;
  kept.reserve(index.size());
  std::string_view last;
  for (uint64_t e : index) {
    std::string_view n = nameAt(block, e);
    // Equal names are neighbours after the sort, and their flags are combined, so a name listed as
    // full and as root keeps both. The kept.empty() test is needed because last starts out equal
    // to an empty name.
    if (!kept.empty() && n == last) {
      kept.back() |= e & 0xff;
      continue;
    }
    appendName(out, kept, n, e & 0xff);
    last = n;
  }
  out.shrink_to_fit();
  kept.shrink_to_fit();
  block = std::move(out);
  index = std::move(kept);
}

// Zero means absent, which works because compileSite gives each entry here flagFull or flagRoot.
uint64_t SiteCategory::lookup(std::string_view key) const noexcept {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = nameAt(names_, entries_[mid]).compare(key);
    if (c == 0) return entries_[mid] & 0xff;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

bool SiteCategory::MatchName(std::string_view name) const {
  if (!entries_.empty()) {
    if (lookup(name) != 0) return true;
    // Only parents listed as root count: a.b.root.example tries b.root.example, root.example and
    // example.
    for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
      if (lookup(name.substr(dot + 1)) & flagRoot) return true;
  }
  for (uint64_t w : wordIx_)
    if (name.find(nameAt(words_, w)) != std::string_view::npos) return true;
  return false;
}

Result<std::shared_ptr<const SiteCategory>> compileSite(const CancelCheck& cancel, Bytes entry, std::string_view attr,
                                                        uint64_t hint) {
  auto c = std::make_shared<SiteCategory>();
  c->entries_.reserve(size_t(hint));
  if (hint > 0) c->names_.reserve(std::min<size_t>(size_t(24 * hint), entry.size()));
  domain d;
  items it{entry};
  Bytes item;
  size_t n = 0;
  while (it.next(item)) {
    if (++n % checkEvery == 0 && cancel)
      if (Error err = cancel()) return err;
    if (!d.parse(item) || !d.normalize()) continue;
    if (!attr.empty() && !d.hasAttr(attr)) continue;
    c->count_++;
    if (d.typ == typePlain)
      appendName(c->words_, c->wordIx_, d.norm, 0);
    else
      appendName(c->names_, c->entries_, d.norm, d.typ == typeFull ? flagFull : flagRoot);
  }
  sortNames(c->names_, c->entries_);
  sortNames(c->words_, c->wordIx_);
  return std::shared_ptr<const SiteCategory>(std::move(c));
}

u128 to128(const uint8_t* b) noexcept {
  u128 v;
  for (int i = 0; i < 8; i++) v.hi = v.hi << 8 | b[i];
  for (int i = 8; i < 16; i++) v.lo = v.lo << 8 | b[i];
  return v;
}

std::vector<v4range> mergeV4(std::vector<v4range> r) {
  if (r.empty()) return r;
  std::sort(r.begin(), r.end(), [](const v4range& a, const v4range& b) { return a.lo < b.lo; });
  std::vector<v4range> out{r[0]};
  for (size_t i = 1; i < r.size(); i++) {
    v4range& k = out.back();
    // Touching ranges join too: 10/8 ends at 0x0affffff, and one more is the start of 11/8. The
    // top address is tested first because adding one to it would wrap to 0.
    if (k.hi == 0xffffffffu || k.hi + 1 >= r[i].lo)
      k.hi = std::max(k.hi, r[i].hi);
    else
      out.push_back(r[i]);
  }
  return out;
}

std::vector<v6range> mergeV6(std::vector<v6range> r) {
  if (r.empty()) return r;
  std::sort(r.begin(), r.end(), [](const v6range& a, const v6range& b) { return less(a.lo, b.lo); });
  std::vector<v6range> out{r[0]};
  constexpr u128 ones{~uint64_t(0), ~uint64_t(0)};
  for (size_t i = 1; i < r.size(); i++) {
    v6range& k = out.back();
    if (k.hi == ones || !less(inc(k.hi), r[i].lo)) {
      if (less(k.hi, r[i].hi)) k.hi = r[i].hi;
    } else {
      out.push_back(r[i]);
    }
  }
  return out;
}

Result<std::shared_ptr<const IPCategory>> compileIP(const CancelCheck& cancel, Bytes entry) {
  auto c = std::make_shared<IPCategory>();
  std::vector<v4range> v4;
  std::vector<v6range> v6;
  items it{entry};
  Bytes item;
  size_t n = 0;
  cidr p;
  while (it.next(item)) {
    if (++n % checkEvery == 0 && cancel)
      if (Error err = cancel()) return err;
    bool valid, wellFormed;
    parseCIDR(item, p, valid, wellFormed);
    if (!valid) continue;
    c->count_++;
    if (p.v4) {
      uint32_t a = uint32_t(p.addr[0]) << 24 | uint32_t(p.addr[1]) << 16 | uint32_t(p.addr[2]) << 8 | p.addr[3];
      // Shifting a 32-bit value by 32 is undefined, so /32 has its own case; /8 gives 0x00ffffff.
      uint32_t host = p.bits == 0 ? ~0u : (p.bits == 32 ? 0u : (~0u >> p.bits));
      v4.push_back({a, a | host});
    } else {
      u128 lo = to128(p.addr.data()), hi = lo;
      // Below /64 the host part takes the whole low half and the end of the high one; a /128 keeps
      // hi equal to lo.
      if (p.bits < 64) {
        hi.hi |= p.bits == 0 ? ~uint64_t(0) : (~uint64_t(0) >> p.bits);
        hi.lo = ~uint64_t(0);
      } else if (p.bits < 128) {
        hi.lo |= ~uint64_t(0) >> (p.bits - 64);
      }
      v6.push_back({lo, hi});
    }
  }
  c->v4_ = mergeV4(std::move(v4));
  c->v6_ = mergeV6(std::move(v6));
  c->v4_.shrink_to_fit();
  c->v6_.shrink_to_fit();
  return std::shared_ptr<const IPCategory>(std::move(c));
}

bool IPCategory::MatchAddr(const wire::IP& addr) const {
  if (!addr.IsValid()) return false;
  if (addr.Is4() || addr.Is4In6()) {
    auto b = addr.As4();
    uint32_t a = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    // Finds the first range that starts after a. As the ranges are disjoint, only the one before
    // it can hold a.
    auto it = std::upper_bound(v4_.begin(), v4_.end(), a, [](uint32_t x, const v4range& r) { return x < r.lo; });
    return it != v4_.begin() && std::prev(it)->hi >= a;
  }
  auto b = addr.As16();
  u128 a = to128(b.data());
  auto it = std::upper_bound(v6_.begin(), v6_.end(), a, [](const u128& x, const v6range& r) { return less(x, r.lo); });
  return it != v6_.begin() && !less(std::prev(it)->hi, a);
}

// Null means that the set holds nothing under exactly this pair.
std::shared_ptr<const SiteCategory> Set::Site(std::string_view category, std::string_view attr) const {
  auto it = site.find({std::string(category), std::string(attr)});
  return it == site.end() ? nullptr : it->second;
}

std::shared_ptr<const IPCategory> Set::IP(std::string_view code) const {
  auto it = ip.find(code);
  return it == ip.end() ? nullptr : it->second;
}

}  // namespace vrx::geo
