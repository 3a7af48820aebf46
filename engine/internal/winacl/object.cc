/*
 * Keeps a descriptor behind a mutex and lets handles read or replace its access list. Callers get
 * copies, so an edit reaches the object only through WriteDacl.
 */
#include "engine/internal/winacl/object.h"

namespace vrx::winacl {

Descriptor Object::Snapshot() const {
  std::lock_guard lock(mu_);
  return descriptor_;
}

Result<Acl> ReadDacl(const Handle& h) {
  // The object is tested first, so an empty handle reports InvalidHandle although its access mask
  // is 0 too.
  if (!h.object_) return SystemError(Errno::InvalidHandle);
  if ((h.access_ & ReadControl) == 0) return SystemError(Errno::AccessDenied);
  std::lock_guard lock(h.object_->mu_);
  return h.object_->descriptor_.Dacl;
}

Error WriteDacl(const Handle& h, const Acl& dacl) {
  if (!h.object_) return SystemError(Errno::InvalidHandle);
  if ((h.access_ & WriteDac) == 0) return SystemError(Errno::AccessDenied);
  std::lock_guard lock(h.object_->mu_);
  h.object_->descriptor_.Dacl = dacl;
  return {};
}

Handle CurrentProcess() {
  // Calls share this one object, so a list changed through one handle shows through the next.
  static const auto process = std::make_shared<Object>(Descriptor{
      std::string(SidSystem),
      std::string(SidSystem),
      Acl{AclKind::List,
           {
               Ace{AceType::Allow, std::string(SidSystem), AllAccess, false},
               Ace{AceType::Allow, std::string(SidAdministrators), AllAccess, false},
           }},
  });
  return Handle(process, AllAccess);
}

}  // namespace vrx::winacl
