/*
 * Widens an object's access list by reading it, merging in memory and writing back last, so a
 * failed read or merge returns before anything is stored.
 */
#include "engine/internal/winacl/grant.h"

namespace vrx::winacl {

Error Grant(const Handle& h, std::string_view sid, AccessMask mask) {
  auto current = ReadDacl(h);
  if (!current) return current.error();
  switch (current->Kind) {
    case AclKind::Absent:
      return SystemError(Errno::ObjectNotFound);
    case AclKind::Null:
      return {};
    case AclKind::List:
      break;
  }
  auto merged = MergeGrant(*current, Grantee{std::string(sid), mask});
  if (!merged) return merged.error();
  return WriteDacl(h, *merged);
}

}  // namespace vrx::winacl
