// Access lists of kernel objects, as the programs' named pipes, processes and
// data directories carry them: allow and deny entries for security
// identifiers written in their text form ("S-1-5-18").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/internal/errs/errs.h"

namespace vrx::winacl {

using AccessMask = std::uint32_t;

// Standard rights every object has, and the specific rights the programs
// grant on their own process and token.
inline constexpr AccessMask ReadControl = 0x00020000;
inline constexpr AccessMask WriteDac = 0x00040000;
inline constexpr AccessMask ProcessQueryLimitedInformation = 0x00001000;
inline constexpr AccessMask TokenQuery = 0x00000008;
inline constexpr AccessMask AllAccess = 0xFFFFFFFF;

// Well-known identifiers.
inline constexpr std::string_view SidEveryone = "S-1-1-0";
inline constexpr std::string_view SidInteractive = "S-1-5-4";
inline constexpr std::string_view SidSystem = "S-1-5-18";
inline constexpr std::string_view SidAdministrators = "S-1-5-32-544";

// The system error numbers the access functions fail with; they compare
// equal to std::error_code values of Category().
enum class Errno : int {
  AccessDenied = 5,
  InvalidHandle = 6,
  InvalidParameter = 87,
  InvalidSid = 1337,
  ObjectNotFound = 4312,
};
const std::error_category& Category() noexcept;
std::error_code make_error_code(Errno e) noexcept;
// The error value for a system error number, as the access functions return it.
Error SystemError(Errno e);

// "S-1-" followed by an identifier authority and at most 15 sub-authorities,
// all decimal.
bool ValidSid(std::string_view sid);

enum class AceType : std::uint8_t { Allow, Deny };

struct Ace {
  AceType Type = AceType::Allow;
  std::string Sid;
  AccessMask Mask = 0;
  // Inherited from a parent object rather than set on this one.
  bool Inherited = false;

  friend bool operator==(const Ace&, const Ace&) = default;
};

// A security descriptor may carry no access list at all, a null one (everyone
// may do everything) or a list of entries (nobody may do anything the entries
// do not allow).
enum class AclKind : std::uint8_t { Absent, Null, List };

// The access-list part of a security descriptor.
struct Acl {
  AclKind Kind = AclKind::List;
  std::vector<Ace> Entries;

  friend bool operator==(const Acl&, const Acl&) = default;
};

// One explicit allow entry without inheritance, to be merged into a list so
// that the identifier gets the mask in addition to what it already has.
struct Grantee {
  std::string Sid;
  AccessMask Mask = 0;
};

// The list with g merged in: the rights join an explicit allow entry the
// identifier already has, or a new explicit entry placed after the explicit
// ones and before the inherited ones (deny entries keep their precedence).
// Fails with InvalidSid, or with InvalidParameter for a null or absent list.
Result<Acl> MergeGrant(const Acl& dacl, const Grantee& g);

// What a caller holding the identifiers sids may do under the list: entries
// are read in order, and a right denied before it is allowed stays denied.
AccessMask EffectiveRights(const Acl& dacl, std::span<const std::string> sids);

}  // namespace vrx::winacl

template <>
struct std::is_error_code_enum<vrx::winacl::Errno> : std::true_type {};
