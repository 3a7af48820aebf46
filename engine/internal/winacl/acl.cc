/*
 * Checks, edits and evaluates access lists in memory, without touching an object, and supplies the
 * error category for their failures. ValidSid guards MergeGrant, which works on a copy, so the
 * caller's list stays as it was on success and failure alike. EffectiveRights reads entries in
 * stored order, so the position at which MergeGrant inserts one decides what it is worth.
 */
#include "engine/internal/winacl/acl.h"

#include <algorithm>
#include <charconv>

namespace vrx::winacl {

namespace {

class errnoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    switch (static_cast<Errno>(code)) {
      case Errno::AccessDenied:
        return "Access is denied.";
      case Errno::InvalidHandle:
        return "The handle is invalid.";
      case Errno::InvalidParameter:
        return "The parameter is incorrect.";
      case Errno::InvalidSid:
        return "The security ID structure is invalid.";
      case Errno::ObjectNotFound:
        return "The object identifier does not represent a valid object.";
    }
    return "system error " + std::to_string(code);
  }
};

// A decimal number that fits in bits bits, without sign or leading '+'.
bool decimalFits(std::string_view s, int bits) {
  // Twenty digits hold the largest 64-bit value; leading zeros count towards that limit.
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so comparing end refuses trailing text such as "18 ".
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // The test for 64 comes first because shifting a 64-bit value by 64 is undefined. For 48 bits,
  // 281474976710655 passes and 281474976710656 does not.
  return bits >= 64 || v < (std::uint64_t{1} << bits);
}

constexpr int maxSubAuthorities = 15;

}  // namespace

const std::error_category& Category() noexcept {
  // error_code compares categories by address, so there must be a single instance.
  static const errnoCategory category;
  return category;
}

std::error_code make_error_code(Errno e) noexcept { return {static_cast<int>(e), Category()}; }

Error SystemError(Errno e) { return errs::FromCode(make_error_code(e)); }

bool ValidSid(std::string_view sid) {
  constexpr std::string_view prefix = "S-1-";
  if (!sid.starts_with(prefix)) return false;
  sid.remove_prefix(prefix.size());
  // The identifier authority is 48 bits, the sub-authorities 32 bits each.
  int part = 0;
  for (;;) {
    std::size_t dash = sid.find('-');
    std::string_view field = sid.substr(0, dash);
    // In "5-18" the 5 is measured against 48 bits and the 18 against 32. A trailing or doubled
    // dash yields an empty field, which fails here.
    if (!decimalFits(field, part == 0 ? 48 : 32)) return false;
    if (dash == std::string_view::npos) break;
    sid.remove_prefix(dash + 1);
    if (++part > maxSubAuthorities) return false;
  }
  return true;
}

Result<Acl> MergeGrant(const Acl& dacl, const Grantee& g) {
  if (!ValidSid(g.Sid)) return SystemError(Errno::InvalidSid);
  if (dacl.Kind != AclKind::List) return SystemError(Errno::InvalidParameter);
  Acl out = dacl;
  auto& entries = out.Entries;
  // Inherited and deny entries do not match, so neither gets widened.
  auto same = [&](const Ace& a) { return !a.Inherited && a.Type == AceType::Allow && a.Sid == g.Sid; };
  if (auto it = std::find_if(entries.begin(), entries.end(), same); it != entries.end()) {
    it->Mask |= g.Mask;
    return out;
  }
  if (g.Mask == 0) return out;
  // Without inherited entries this is end(), and the new entry goes last.
  auto firstInherited = std::find_if(entries.begin(), entries.end(), [](const Ace& a) { return a.Inherited; });
  entries.insert(firstInherited, Ace{AceType::Allow, g.Sid, g.Mask, false});
  return out;
}

AccessMask EffectiveRights(const Acl& dacl, std::span<const std::string> sids) {
  if (dacl.Kind != AclKind::List) return AllAccess;
  AccessMask allowed = 0, denied = 0;
  for (const Ace& a : dacl.Entries) {
    if (std::find(sids.begin(), sids.end(), a.Sid) == sids.end()) continue;
    if (a.Type == AceType::Deny) {
      // The first entry to mention a right settles it: after an allow of 0x1000, a deny of 0x1008
      // adds only 0x8 to denied.
      denied |= a.Mask & ~allowed;
    } else {
      allowed |= a.Mask & ~denied;
    }
  }
  return allowed;
}

}  // namespace vrx::winacl
