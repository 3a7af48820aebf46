#include "engine/internal/node/membudget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/internal/node/config.h"
#include "engine/internal/node/testutil.h"

namespace vrx::node {
namespace {

constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;

TEST(MemoryBudget, GoSizes) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1310MiB", 1310 * MiB},
      {"536870912", 536870912},
      {"0", 0},
      {"10B", 10},
      {"4KiB", 4096},
      {"2GiB", 2 * GiB},
      {"1TiB", uint64_t(1) << 40},
      {"7EiB", uint64_t(7) << 60},
      {"9223372036854775807", 9223372036854775807ULL},
      // Past the largest signed 64-bit number, as Go refuses it.
      {"8EiB", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Go knows binary units only, written exactly so.
      {"1GB", std::nullopt},
      {"1mib", std::nullopt},
      {"1Mi", std::nullopt},
      {"1M", std::nullopt},
      {"1XiB", std::nullopt},
      {"MiB", std::nullopt},
      {"B", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"1 MiB", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseGoSize(text), want) << text;
}

// A control group tree as the kernel shows it: /proc/self/cgroup and the
// files below the mount.
struct fakeCgroups {
  testutil::TempDir dir;
  std::string proc() const { return dir.file("cgroup"); }
  std::string root() const { return dir.file("fs"); }
  void groups(std::string_view text) const { testutil::writeFile(proc(), text); }
  void limit(const std::string& rel, std::string_view text) const {
    std::filesystem::create_directories(std::filesystem::path(root() + rel).parent_path());
    testutil::writeFile(root() + rel, text);
  }
  std::optional<uint64_t> read(std::string* file = nullptr) const { return cgroupMemoryLimit(proc(), root(), file); }
};

TEST(MemoryBudget, CgroupLimits) {
  struct tc {
    const char* name;
    const char* groups;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> want;
    const char* file;
  };
  const tc cases[] = {
      // A container with its own namespace sees its group as the mount.
      {"unified, own namespace", "0::/\n", {{"/memory.max", "1717567488\n"}}, 1717567488, "/memory.max"},
      {"unified, no limit", "0::/\n", {{"/memory.max", "max\n"}}, std::nullopt, ""},
      // A service's group has none of its own, its slice has one.
      {"unified, the parent's limit",
       "0::/system.slice/node.service\n",
       {{"/system.slice/node.service/memory.max", "max\n"}, {"/system.slice/memory.max", "536870912\n"}},
       536870912,
       "/system.slice/memory.max"},
      {"unified, the smallest on the way up",
       "0::/a/b\n",
       {{"/a/b/memory.max", "805306368\n"}, {"/a/memory.max", "1073741824\n"}, {"/memory.max", "268435456\n"}},
       268435456,
       "/memory.max"},
      // Without a namespace of its own, a container sees its group's path
      // from the host's root, while its mount holds only its own group.
      {"unified, host path over the container's mount", "0::/docker/abc\n", {{"/memory.max", "419430400\n"}}, 419430400,
       "/memory.max"},
      {"memory controller",
       "12:pids:/x\n4:cpuacct,memory:/p/q\n0::/\n",
       {{"/memory/memory.limit_in_bytes", "9223372036854771712\n"}, {"/memory/p/q/memory.limit_in_bytes", "268435456\n"}},
       268435456,
       "/memory/p/q/memory.limit_in_bytes"},
      {"memory controller unlimited",
       "4:memory:/\n",
       {{"/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       9223372036854771712ULL,
       "/memory/memory.limit_in_bytes"},
      // A group outside the namespace shows through ".."; only the mount
      // is the process's own.
      {"path through ..",
       "0::/../elsewhere\n",
       {{"/memory.max", "300000000\n"}, {"/../elsewhere/memory.max", "1000\n"}},
       300000000,
       "/memory.max"},
      {"dots inside a name", "0::/a..b\n", {{"/a..b/memory.max", "1000\n"}, {"/memory.max", "2000\n"}}, 1000,
       "/a..b/memory.max"},
      {"no memory controller", "3:cpu:/a\n", {{"/cpu/a/memory.limit_in_bytes", "1000\n"}}, std::nullopt, ""},
      {"unreadable values", "0::/\n", {{"/memory.max", "lots\n"}}, std::nullopt, ""},
      {"no files", "0::/a\n", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fakeCgroups fs;
    fs.groups(c.groups);
    for (const auto& [rel, text] : c.files) fs.limit(rel, text);
    std::string file;
    EXPECT_EQ(fs.read(&file), c.want) << c.name;
    EXPECT_EQ(file, *c.file ? fs.root() + c.file : "") << c.name;
  }
  fakeCgroups none;
  EXPECT_EQ(none.read(), std::nullopt) << "no /proc/self/cgroup";
}

TEST(MemoryBudget, SmallestOfMemoryCgroupAndGoMemLimit) {
  struct tc {
    const char* name;
    uint64_t total;
    const char* cgroup;  // memory.max of the process's group; null for none
    std::optional<std::string> goMemLimit;
    uint64_t want;
    std::string source;
    uint64_t limit;
  };
  const tc cases[] = {
      {"16 GiB, capped", 16 * GiB, nullptr, std::nullopt, 2 * GiB, "memory", 16 * GiB},
      {"4 GiB, a quarter", 4 * GiB, nullptr, std::nullopt, 1 * GiB, "memory", 4 * GiB},
      {"memory unknown", 0, nullptr, std::nullopt, 256 * MiB, "unknown memory", 0},
      {"unlimited group", 16 * GiB, "max", std::nullopt, 2 * GiB, "memory", 16 * GiB},
      // A container on a large host holds the node to half its limit.
      {"container limit", 64 * GiB, "1717567488", std::nullopt, 819 * MiB, "cgroup", 1717567488},
      {"limit above the rule", 4 * GiB, "4294967296", std::nullopt, 1 * GiB, "memory", 4 * GiB},
      // The deployment's container: 40 % of the host, GOMEMLIMIT 80 % of that.
      {"container and GOMEMLIMIT", 16 * GiB, "2147483648", "1638MiB", 819 * MiB, "GOMEMLIMIT", 1638 * MiB},
      {"GOMEMLIMIT alone", 16 * GiB, nullptr, "1073741824", 512 * MiB, "GOMEMLIMIT", 1 * GiB},
      {"GOMEMLIMIT above the rule", 4 * GiB, nullptr, "8GiB", 1 * GiB, "memory", 4 * GiB},
      {"GOMEMLIMIT off", 4 * GiB, nullptr, "off", 1 * GiB, "memory", 4 * GiB},
      {"GOMEMLIMIT empty", 4 * GiB, nullptr, "", 1 * GiB, "memory", 4 * GiB},
      {"GOMEMLIMIT no size", 4 * GiB, "1073741824", "2G", 512 * MiB, "cgroup", 1 * GiB},
      // Whatever the limits say, the budget stays usable.
      {"tiny GOMEMLIMIT", 4 * GiB, nullptr, "1MiB", 16 * MiB, "GOMEMLIMIT", 1 * MiB},
  };
  for (const auto& c : cases) {
    fakeCgroups fs;
    fs.groups("0::/\n");
    if (c.cgroup) fs.limit("/memory.max", c.cgroup);
    memorySources src;
    src.procCgroup = fs.proc();
    src.cgroupRoot = fs.root();
    const uint64_t total = c.total;
    src.totalMemory = [total] { return total; };
    const auto env = c.goMemLimit;
    src.env = [env](const char* name) { return std::string_view(name) == "GOMEMLIMIT" ? env : std::nullopt; };
    auto got = chooseMemoryBudget(src);
    EXPECT_EQ(got.bytes, c.want) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
    EXPECT_EQ(got.limit, c.limit) << c.name;
    EXPECT_EQ(got.file, c.source == "cgroup" ? fs.root() + "/memory.max" : "") << c.name;
    EXPECT_EQ(got.badGoMemLimit, c.goMemLimit == "2G" ? "2G" : "") << c.name;
  }
}

TEST(MemoryBudget, ConfiguredBudgetNamesItsKey) {
  Limits l;
  l.BudgetMiB = 64;
  auto r = resolve(l);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BudgetMiB, 64);
  EXPECT_EQ(r->BudgetFrom.source, "limits.budgetMiB");
  EXPECT_EQ(r->BudgetFrom.bytes, 64 * MiB);
}

}  // namespace
}  // namespace vrx::node
