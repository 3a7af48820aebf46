// Test-only: flows written in one line, for tables of cases.
#pragma once

#include <string>

#include "engine/internal/flow/flow.h"

namespace vrx::policy::policytest {

struct Flow {
  std::string dest;  // an address literal or a name, as the flow's destination
  uint16_t port = 443;
  flow::Network net = flow::TCP;
  std::string addr;  // the resolved address, if any
  std::string path;  // the process
  std::string name;
};

// Dest is the address or the name (kept as written: the set lowers it);
// Domain is the name.
flow::Meta MakeMeta(const Flow& f);

}  // namespace vrx::policy::policytest
