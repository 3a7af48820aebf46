// The node's default byte budget for buffered data. A quarter of the
// machine's memory suits a node that shares its server; in a container or a
// service with a memory limit, the machine's figure is the host's and says
// nothing of what the node may use, so the control group's limit and the
// operator's GOMEMLIMIT bound it too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vrx::node {

// The budget is at most a quarter of the memory, and 256 MiB when the
// memory is unknown; at most 2 GiB.
inline constexpr uint64_t budgetUnknownMemory = uint64_t(256) << 20;
inline constexpr uint64_t budgetCap = uint64_t(2) << 30;
// A limit of the whole process (control group, GOMEMLIMIT) leaves half of
// itself to the buffers: the rest is for sockets, handshakes, stacks and the
// program itself.
inline constexpr uint64_t budgetShareOfLimit = 2;
// The smallest budget the configuration accepts (limits.budgetMiB).
inline constexpr uint64_t budgetFloor = uint64_t(16) << 20;

// Where the inputs come from: systemMemorySources() reads the running
// system; tests give files and an environment of their own.
struct memorySources {
  std::string procCgroup = "/proc/self/cgroup";
  std::string cgroupRoot = "/sys/fs/cgroup";
  // The environment variable's value; nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> env;
  // The machine's memory in bytes; 0 when unknown.
  std::function<uint64_t()> totalMemory;
};

struct memoryBudgetChoice {
  uint64_t bytes = 0;
  // What decided: "memory" (a quarter of the machine's, or the cap),
  // "unknown memory", "cgroup", "GOMEMLIMIT", or "limits.budgetMiB" when
  // node.json sets the budget.
  std::string source;
  // The limit the budget is a share of (the memory, the control group's
  // limit, GOMEMLIMIT); 0 for the fixed figures.
  uint64_t limit = 0;
  // The control group file that held the limit.
  std::string file;
  // A GOMEMLIMIT that is no size, ignored; empty when none.
  std::string badGoMemLimit;
};

memorySources systemMemorySources();
memoryBudgetChoice chooseMemoryBudget(const memorySources& src);

// The default budget in bytes.
uint64_t memoryBudget();

// A size in the syntax of GOMEMLIMIT: decimal bytes, optionally followed by
// B, KiB, MiB, GiB, TiB, PiB or EiB; at most 2^63 - 1.
std::optional<uint64_t> parseGoSize(std::string_view text);

// The smallest memory limit of the process's control groups, in both
// hierarchies: memory.max of the unified one, memory.limit_in_bytes of the
// memory controller's, in the process's group and every group above it up
// to the mount ("max" means none). file receives the file that held it.
std::optional<uint64_t> cgroupMemoryLimit(const std::string& procCgroup, const std::string& root, std::string* file);

}  // namespace vrx::node
