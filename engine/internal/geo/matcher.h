// Compiled geo categories: immutable matchers over compact sorted arrays,
// shared by every task without locks, and the set of one compilation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/geo/index.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/wire/ip.h"

namespace vrx::geo {

// A category to compile: geosite with an optional attribute, or geoip.
struct Ref {
  geo::Kind Kind = geo::Kind::Site;
  std::string Category;
  std::string Attr;

  // geosite:CATEGORY[@ATTR] or geoip:CODE.
  std::string String() const;
  friend bool operator==(const Ref&, const Ref&) = default;
};

inline constexpr uint64_t flagFull = 1;
inline constexpr uint64_t flagRoot = 2;

inline constexpr uint64_t MaxCompiledDomains = 3'000'000;
inline constexpr uint64_t MaxCompiledWords = 4096;
inline constexpr uint64_t MaxCompiledRanges = 1'000'000;

// Names live in one block, sorted; each index word holds a name's offset
// (bits 63-32), length (15-8) and flags (7-0).
void appendName(std::string& block, std::vector<uint64_t>& index, std::string_view name, uint64_t flags);
inline std::string_view nameAt(const std::string& block, uint64_t e) noexcept {
  return std::string_view(block).substr(size_t(e >> 32), size_t((e >> 8) & 0xff));
}
// Sorts the names and merges equal ones (their flags or-ed).
void sortNames(std::string& block, std::vector<uint64_t>& index);

class SiteCategory final : public policy::SiteMatcher {
 public:
  // name: lower case, without a trailing dot.
  bool MatchName(std::string_view name) const override;
  uint64_t Count() const noexcept { return count_; }
  // The flags of that exact name; 0 when absent.
  uint64_t lookup(std::string_view key) const noexcept;

 private:
  friend Result<std::shared_ptr<const SiteCategory>> compileSite(const CancelCheck&, Bytes, std::string_view, uint64_t);
  std::string names_;
  std::vector<uint64_t> entries_;
  std::string words_;
  std::vector<uint64_t> wordIx_;
  uint64_t count_ = 0;
};

struct v4range {
  uint32_t lo, hi;
};
struct u128 {
  uint64_t hi = 0, lo = 0;
  friend bool operator==(const u128&, const u128&) = default;
};
u128 to128(const uint8_t* b) noexcept;
inline bool less(u128 a, u128 b) noexcept { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline u128 inc(u128 a) noexcept { return a.lo == ~uint64_t(0) ? u128{a.hi + 1, 0} : u128{a.hi, a.lo + 1}; }
struct v6range {
  u128 lo, hi;
};
std::vector<v4range> mergeV4(std::vector<v4range> r);
std::vector<v6range> mergeV6(std::vector<v6range> r);

class IPCategory final : public policy::IPMatcher {
 public:
  bool MatchAddr(const wire::IP& addr) const override;
  uint64_t Count() const noexcept { return count_; }
  const std::vector<v4range>& V4() const noexcept { return v4_; }
  const std::vector<v6range>& V6() const noexcept { return v6_; }

 private:
  friend Result<std::shared_ptr<const IPCategory>> compileIP(const CancelCheck&, Bytes);
  std::vector<v4range> v4_;
  std::vector<v6range> v6_;
  uint64_t count_ = 0;
};

// The matcher of one geosite entry, only of its items that carry attr when
// attr is set; hint sizes the arrays. The only error is cancellation.
Result<std::shared_ptr<const SiteCategory>> compileSite(const CancelCheck& cancel, Bytes entry, std::string_view attr,
                                                        uint64_t hint);
Result<std::shared_ptr<const IPCategory>> compileIP(const CancelCheck& cancel, Bytes entry);

// What became of the references of one kind.
struct Report {
  bool Present = false;
  std::string Unreadable;
  std::vector<Ref> Missing;
  std::vector<Ref> Excluded;
};

// One compilation of the named categories; never changed once returned. A
// later compilation may share unchanged matchers with it.
class Set {
 public:
  std::shared_ptr<const SiteCategory> Site(std::string_view category, std::string_view attr) const;
  std::shared_ptr<const IPCategory> IP(std::string_view code) const;
  const geo::Report& Report(geo::Kind k) const noexcept { return reports[size_t(k)]; }
  uint64_t Domains() const noexcept { return domains; }
  uint64_t Words() const noexcept { return words; }
  uint64_t Ranges() const noexcept { return ranges; }

  std::map<std::pair<std::string, std::string>, std::shared_ptr<const SiteCategory>> site;
  std::map<std::string, std::shared_ptr<const IPCategory>, std::less<>> ip;
  std::array<std::array<uint8_t, 32>, Kinds> sha{};
  std::array<bool, Kinds> indexed{};
  std::array<geo::Report, Kinds> reports;
  uint64_t domains = 0, words = 0, ranges = 0;
};

}  // namespace vrx::geo
