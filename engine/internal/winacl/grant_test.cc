/*
 * Runs Grant against in-memory objects and inspects the result through Snapshot, which needs no
 * handle and so no access rights. Whole entry vectors are compared, so the order and number of
 * entries are tested along with their masks. Cases get a fresh object, except in the last test,
 * which uses the process object behind CurrentProcess.
 */
#include "engine/internal/winacl/grant.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/internal/winacl/testutil.h"

namespace vrx::winacl {
namespace {

using namespace testutil;

// Owner and group differ, so a write that swapped or overwrote them would show.
std::shared_ptr<Object> objectWith(Acl dacl) {
  return std::make_shared<Object>(Descriptor{system, users, std::move(dacl)});
}

// Grant needs both rights: ReadDacl checks the first and WriteDacl the second.
constexpr AccessMask rw = ReadControl | WriteDac;

// In the deny case the allow entry is stored but brings nothing: the earlier deny holds 0x1000, so
// 0x1000 & ~0x1000 leaves 0. In the inherited case a separate explicit entry is added, and the two
// masks sum to 0x1008.
TEST(Grant, MergesIntoTheExistingList) {
  struct Case {
    const char* name;
    std::vector<Ace> before;
    std::vector<Ace> after;
    AccessMask interactiveRights;
  } cases[] = {
      {"new entry", {allow(system, AllAccess)}, {allow(system, AllAccess), allow(interactive, query)}, query},
      {"right already held",
       {allow(system, AllAccess), allow(interactive, query)},
       {allow(system, AllAccess), allow(interactive, query)},
       query},
      {"joins the existing allow entry",
       {allow(interactive, TokenQuery)},
       {allow(interactive, TokenQuery | query)},
       TokenQuery | query},
      {"explicit entries stay ahead of inherited ones",
       {allow(system, AllAccess), allow(users, ReadControl, true)},
       {allow(system, AllAccess), allow(interactive, query), allow(users, ReadControl, true)},
       query},
      {"an inherited entry of the same identifier is not widened",
       {allow(interactive, TokenQuery, true)},
       {allow(interactive, query), allow(interactive, TokenQuery, true)},
       TokenQuery | query},
      {"a deny entry keeps its precedence", {deny(interactive, query)}, {deny(interactive, query), allow(interactive, query)}, 0},
  };
  for (const auto& tc : cases) {
    auto obj = objectWith(Acl{AclKind::List, tc.before});
    // An Error converts to false when it holds no error, so EXPECT_FALSE asserts success.
    EXPECT_FALSE(Grant(Handle(obj, rw), interactive, query)) << tc.name;
    Descriptor d = obj->Snapshot();
    EXPECT_EQ(d.Dacl.Entries, tc.after) << tc.name;
    EXPECT_EQ(d.Owner, system) << tc.name;
    EXPECT_EQ(d.Group, users) << tc.name;
    const std::vector<std::string> caller = {interactive};
    EXPECT_EQ(EffectiveRights(d.Dacl, caller), tc.interactiveRights) << tc.name;
  }
}

// The two kinds without entries part ways in Grant: a null list is a success with nothing written,
// an absent one is an error. Both must keep their kind, since turning a null list into one with a
// single entry would shut out everyone else.
TEST(Grant, NullAndAbsentLists) {
  auto null = objectWith(Acl{AclKind::Null, {}});
  EXPECT_FALSE(Grant(Handle(null, rw), interactive, query));
  EXPECT_EQ(null->Snapshot().Dacl, (Acl{AclKind::Null, {}}));
  const std::vector<std::string> anyone = {users};
  EXPECT_EQ(EffectiveRights(null->Snapshot().Dacl, anyone), AllAccess);

  auto absent = objectWith(Acl{AclKind::Absent, {}});
  Error err = Grant(Handle(absent, rw), interactive, query);
  EXPECT_TRUE(errs::Is(err, make_error_code(Errno::ObjectNotFound))) << err.Message();
  EXPECT_EQ(absent->Snapshot().Dacl.Kind, AclKind::Absent);
}

// The cases stop Grant at different steps. With ReadControl alone the read and the merge succeed
// and only the write is refused; with WriteDac alone the read already fails; the malformed
// identifier gets past the read and fails in the merge.
TEST(Grant, FailuresLeaveTheListAsItWas) {
  const Acl original{AclKind::List, {allow(system, AllAccess)}};
  struct Case {
    const char* name;
    bool valid;
    AccessMask access;
    std::string sid;
    Errno want;
  } cases[] = {
      {"no right to change the list", true, ReadControl, interactive, Errno::AccessDenied},
      {"no right to read the list", true, WriteDac, interactive, Errno::AccessDenied},
      {"invalid handle", false, rw, interactive, Errno::InvalidHandle},
      {"malformed identifier", true, rw, "S-1-5-x", Errno::InvalidSid},
  };
  for (const auto& tc : cases) {
    auto obj = objectWith(original);
    // A default Handle has no object, which ReadDacl checks before it looks at the access mask.
    Handle h = tc.valid ? Handle(obj, tc.access) : Handle();
    Error err = Grant(h, tc.sid, query);
    EXPECT_TRUE(errs::Is(err, make_error_code(tc.want))) << tc.name << ": " << err.Message();
    EXPECT_EQ(obj->Snapshot().Dacl, original) << tc.name;
  }
  EXPECT_EQ(Grant(Handle(objectWith(original), ReadControl), interactive, query).Message(), "Access is denied.");
}

// The process object lives as long as the test program, so this grant stays in its list. Running
// the test again still passes, because the second merge finds the explicit entry and ORs in a bit
// it already has.
TEST(Grant, CurrentProcess) {
  Handle self = CurrentProcess();
  ASSERT_FALSE(Grant(self, interactive, query));
  auto dacl = ReadDacl(self);
  ASSERT_TRUE(dacl);
  const std::vector<std::string> caller = {interactive};
  EXPECT_EQ(EffectiveRights(*dacl, caller), query);
  const std::vector<std::string> admin = {std::string(SidAdministrators)};
  EXPECT_EQ(EffectiveRights(*dacl, admin), AllAccess);
}

}  // namespace
}  // namespace vrx::winacl
