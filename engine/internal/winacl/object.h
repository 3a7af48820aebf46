// Kernel objects with security descriptors, and handles to them that carry
// the access they were opened with. This is the stand-in for the system's
// object manager on machines without one: the programs' pipes, processes and
// data directories keep their descriptors here, and the access functions
// check a handle's access exactly where the system would.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/winacl/acl.h"

namespace vrx::winacl {

class Handle;

struct Descriptor {
  std::string Owner;
  std::string Group;
  Acl Dacl;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

class Object {
 public:
  explicit Object(Descriptor d) : descriptor_(std::move(d)) {}

  // The whole descriptor, for inspection by the object's owner.
  Descriptor Snapshot() const;

 private:
  friend Result<Acl> ReadDacl(const Handle& h);
  friend Error WriteDacl(const Handle& h, const Acl& dacl);

  mutable std::mutex mu_;
  Descriptor descriptor_;
};

class Handle {
 public:
  // An invalid handle.
  Handle() = default;
  Handle(std::shared_ptr<Object> object, AccessMask access) : object_(std::move(object)), access_(access) {}

  bool Valid() const noexcept { return object_ != nullptr; }
  AccessMask Access() const noexcept { return access_; }

 private:
  friend Result<Acl> ReadDacl(const Handle& h);
  friend Error WriteDacl(const Handle& h, const Acl& dacl);

  std::shared_ptr<Object> object_;
  AccessMask access_ = 0;
};

// The object's access list; needs ReadControl.
Result<Acl> ReadDacl(const Handle& h);
// Replaces the object's access list and nothing else of its descriptor;
// needs WriteDac.
Error WriteDacl(const Handle& h, const Acl& dacl);

// The running process, with all access, as the system's pseudo-handle gives
// it. Its list admits SYSTEM and the administrators.
Handle CurrentProcess();

}  // namespace vrx::winacl
