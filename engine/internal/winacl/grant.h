// Admitting one more identifier to a kernel object while keeping everyone
// the object already admits.
#pragma once

#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/winacl/acl.h"
#include "engine/internal/winacl/object.h"

namespace vrx::winacl {

// Adds an allow entry for sid with mask to the access list of the object
// behind h. A null list already admits everyone and is left alone; a
// descriptor without any list fails with ObjectNotFound. Errors are the
// system's, unwrapped; the list changes only when everything else succeeded.
Error Grant(const Handle& h, std::string_view sid, AccessMask mask);

}  // namespace vrx::winacl
