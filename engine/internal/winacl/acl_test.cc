/*
 * Pins down, with tables, how EffectiveRights resolves the order of entries and which identifier
 * texts ValidSid accepts. Both functions are pure, so the cases share no state.
 */
#include "engine/internal/winacl/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/winacl/testutil.h"

namespace vrx::winacl {
namespace {

using namespace testutil;

// The caller holds two identifiers, so entries for either count. With the deny first, 0x1000 is
// blocked and the later allow of 0x1008 yields only 0x8; with the allow first, the deny comes too
// late.
TEST(Acl, EffectiveRightsReadEntriesInOrder) {
  const std::vector<std::string> caller = {interactive, users};
  struct Case {
    const char* name;
    std::vector<Ace> entries;
    AccessMask want;
  } cases[] = {
      {"empty list admits nobody", {}, 0},
      {"rights of every group add up", {allow(interactive, query), allow(users, TokenQuery)}, query | TokenQuery},
      {"deny before allow wins", {deny(users, query), allow(interactive, query | TokenQuery)}, TokenQuery},
      {"allow before deny wins", {allow(interactive, query), deny(users, query)}, query},
      {"entries of others do not count", {allow(system, AllAccess)}, 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EffectiveRights(Acl{AclKind::List, tc.entries}, caller), tc.want) << tc.name;
  }
}

// Limits are tested from both sides: 15 sub-authorities pass and 16 fail, and 2^48 - 1 is the
// largest authority. An authority alone, as in "S-1-5", is enough.
TEST(Acl, ValidSid) {
  struct Case {
    const char* sid;
    bool ok;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-1-0", true},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5", true},
      {"S-1-281474976710655-1", true},
      {"S-1-281474976710656-1", false},  // authority beyond 48 bits
      {"S-1-5-4294967296", false},       // sub-authority beyond 32 bits
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
      {"S-2-5-18", false},
      {"s-1-5-18", false},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1-5--18", false},
      {"S-1-+5", false},
      {"S-1-5-18 ", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ValidSid(tc.sid), tc.ok) << tc.sid;
}

}  // namespace
}  // namespace vrx::winacl
