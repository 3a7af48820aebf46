// Accounts, rights and entries the access-list tests build their cases from.
#pragma once

#include <string>

#include "engine/internal/winacl/acl.h"

namespace vrx::winacl::testutil {

inline const std::string system(SidSystem);
inline const std::string interactive(SidInteractive);
inline const std::string users = "S-1-5-32-545";
inline constexpr AccessMask query = ProcessQueryLimitedInformation;

inline Ace allow(const std::string& sid, AccessMask mask, bool inherited = false) {
  return Ace{AceType::Allow, sid, mask, inherited};
}
inline Ace deny(const std::string& sid, AccessMask mask) { return Ace{AceType::Deny, sid, mask, false}; }

}  // namespace vrx::winacl::testutil
