// The building blocks of a compiled set: rule masks, a flat hash table, the
// pool of long key buffers, and the domain index that the rule set and the
// DNS rules' domain lists share.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/parse.h"

namespace vrx::policy {

// A set of rule positions 0 to 255: position i is bit i % 64 of word i / 64.
// Position i is the rule at place i of the decision order.
struct mask {
  uint64_t w[4] = {};

  void set(size_t i) noexcept { w[i >> 6] |= uint64_t{1} << (i & 63); }
  bool has(size_t i) const noexcept { return (w[i >> 6] >> (i & 63)) & 1; }
  bool empty() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  // The lowest position, or -1.
  int first() const noexcept {
    for (int k = 0; k < 4; ++k) {
      if (w[k] != 0) return k * 64 + std::countr_zero(w[k]);
    }
    return -1;
  }
  void add(const mask& o) noexcept {
    for (int k = 0; k < 4; ++k) w[k] |= o.w[k];
  }
  bool touches(const mask& o) const noexcept {
    return ((w[0] & o.w[0]) | (w[1] & o.w[1]) | (w[2] & o.w[2]) | (w[3] & o.w[3])) != 0;
  }
  // Keeps the positions that have no condition in a field (not in
  // constrains) or met it (in hit).
  void narrow(const mask& constrains, const mask& hit) noexcept {
    for (int k = 0; k < 4; ++k) w[k] &= ~constrains.w[k] | hit.w[k];
  }
  // Whether this mask holds a live position that out does not hold yet.
  bool wants(const mask& live, const mask& out) const noexcept {
    uint64_t any = 0;
    for (int k = 0; k < 4; ++k) any |= w[k] & live.w[k] & ~out.w[k];
    return any != 0;
  }
};

inline constexpr mask none{};

inline bool operator==(const mask& a, const mask& b) noexcept {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// Distinct masks, each stored once: index 0 is the empty mask. Entries of a
// table refer to masks by index, so the few hundred masks a set really has
// stay in the cache however many entries point at them.
class maskTable {
 public:
  maskTable() : masks_{none} {}
  uint32_t intern(const mask& m);
  const mask& operator[](uint32_t i) const noexcept { return masks_[i]; }

 private:
  std::vector<mask> masks_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> byHash_;
};

inline uint64_t mix64(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Eight bytes a step: labels and application keys are short, and hashing
// them is a good part of a decision.
inline uint64_t hashBytes(uint64_t seed, std::string_view s) noexcept {
  constexpr uint64_t k = 0x9e3779b97f4a7c15ULL;
  uint64_t h = (seed + s.size()) * k;
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * k;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ v) * k;
    h ^= h >> 29;
  }
  return mix64(h);
}

// Open addressing with linear probing. A slot holds the upper half of the
// entry's hash and its index + 1, so a probe compares entries only when the
// halves agree. Filled once while compiling, then only read.
template <class Entry>
class flatTable {
 public:
  template <class Eq>
  const Entry* find(uint64_t h, Eq&& eq) const noexcept {
    if (slots_.empty()) return nullptr;
    auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if (static_cast<uint32_t>(s >> 32) == tag) {
        const Entry& e = entries_[static_cast<uint32_t>(s) - 1];
        if (eq(e)) return &e;
      }
    }
  }
  template <class Eq>
  Entry* find(uint64_t h, Eq&& eq) noexcept {
    return const_cast<Entry*>(static_cast<const flatTable*>(this)->find(h, eq));
  }
  // The caller has made sure that no equal entry is in the table.
  Entry& add(uint64_t h, Entry e) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(std::move(e));
    hashes_.push_back(h);
    place(h, entries_.size());
    return entries_.back();
  }
  size_t size() const noexcept { return entries_.size(); }
  template <class Fn>
  void forEach(Fn&& fn) {
    for (Entry& e : entries_) fn(e);
  }

 private:
  void place(uint64_t h, size_t idx) noexcept {
    size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = (h >> 32 << 32) | idx;
  }
  void grow() {
    size_t n = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (size_t k = 0; k < hashes_.size(); ++k) place(hashes_[k], k + 1);
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

// A buffer from the pool of long keys: names longer than the fixed buffer,
// names handed to geo matchers, and application keys of long rules. Each
// thread keeps a few, so a decision takes no lock and, once warm, allocates
// nothing.
class pooledBytes {
 public:
  pooledBytes();
  ~pooledBytes();
  pooledBytes(const pooledBytes&) = delete;
  pooledBytes& operator=(const pooledBytes&) = delete;
  std::string& operator*() noexcept { return *s_; }
  std::string* operator->() noexcept { return s_.get(); }

 private:
  std::unique_ptr<std::string> s_;
};

struct trieNode {
  mask suffix;  // rules whose plain entry ends here
  mask exact;   // rules whose full entry ends here
};

struct keyword {
  std::string word;
  mask rules;
};

struct geoSite {
  std::shared_ptr<const SiteMatcher> m;
  mask rules;
};

// Names matched by label from the right, by substring and by geosite
// category. Positions are rules of a set, or lists of the DNS rules.
class domainIndex {
 public:
  // Remembers, within one compile, the keywords and geosite references met
  // so far: each is stored once and each reference asked of the source once.
  struct building {
    std::unordered_map<std::string, size_t> keywords;
    std::unordered_map<std::string, int> sites;  // String() -> place in geo, or -1
  };

  void add(size_t pos, const domainSet& d, const Geo* geo, building& b);
  // Builds the keyword automaton once every position is in.
  void finish();
  // Adds to out the positions whose entries match name.
  void match(std::string_view name, const mask& live, mask& out) const;

  mask constrains;

 private:
  struct edge {
    uint32_t parent;
    uint32_t off;  // the label in labels_
    uint32_t len;
    uint32_t child;
    uint32_t suffix = 0;  // the child's masks in masks_, once finished
    uint32_t exact = 0;
  };
  uint32_t insert(std::string_view name);
  const edge* child(uint32_t parent, std::string_view label) const noexcept;

  // While building, the masks of each node; finish moves them into the
  // edges that lead to the nodes.
  std::vector<trieNode> nodes_{trieNode{}};  // 0 is the root
  maskTable masks_;
  flatTable<edge> next_;
  std::string labels_;
  std::vector<keyword> keywords_;
  // All keywords in one automaton, so a name is read once however many
  // keywords there are: per state, the next state for each byte class and
  // the rules of the keywords that end there. Empty when the keywords would
  // take too many states; then each keyword is searched for alone.
  std::vector<uint32_t> keywordNext_;
  std::vector<mask> keywordRules_;
  std::vector<uint8_t> keywordEnds_;
  std::vector<geoSite> geo_;
  mask geoRules_;  // every position that a geoSite entry holds
};

}  // namespace vrx::policy
