/*
 * Works out how much memory the node may use on Linux. cgroupMemoryLimit goes through the
 * process's control group list and, for the unified hierarchy and the older memory controller,
 * climbs from the group's folder to the mount, keeping the smallest limit met across all of them.
 * systemMemorySources wraps the environment and the machine's RAM in callbacks, and memoryBudget
 * hands these to chooseMemoryBudget, which settles the number. A limit file that cannot be read or
 * parsed counts as no limit.
 */
#include <sys/sysinfo.h>

#include <charconv>
#include <cstdlib>

#include "engine/internal/config/read.h"
#include "engine/internal/node/membudget.h"

namespace vrx::node {

namespace {

// Control group files are a line or a few hundred; /proc/self/cgroup lists
// one line per hierarchy.
constexpr size_t cgroupFileLimit = 64 << 10;

// After trimming, the whole text must be one decimal number that fits 64 bits: "1717567488\n"
// gives 1717567488, while an empty file, trailing words or an overflow give no limit.
std::optional<uint64_t> readCgroupLimit(const std::string& path) {
  auto text = config::ReadFileBounded(path, cgroupFileLimit);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;  // "max" among them
  return n;
}

// The smallest limit in dir and every folder above it up to base.
void smallestUpward(const std::string& base, std::string_view group, const char* name, std::optional<uint64_t>& best,
                    std::string* file) {
  // A group outside the process's namespace shows as a path through "..";
  // only the mount itself is ours then.
  const std::string padded = std::string(group) + "/";
  // The added slash lets a final "/.." match as well, while a name such as "/a..b" does not.
  if (padded.find("/../") != std::string::npos) group = "/";
  std::string dir = base;
  if (group != "/") dir += std::string(group);
  // With base /fs and group /a/b this tries /fs/a/b, /fs/a and /fs, and stops once dir is no
  // longer than base.
  for (;;) {
    const std::string path = dir + "/" + name;
    // Strictly smaller, so on a tie the file found first, the deepest, stays the one reported.
    if (auto limit = readCgroupLimit(path); limit && (!best || *limit < *best)) {
      best = limit;
      if (file) *file = path;
    }
    if (dir.size() <= base.size()) break;
    dir.resize(dir.rfind('/'));
    if (dir.size() < base.size()) break;
  }
}

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(const std::string& procCgroup, const std::string& root, std::string* file) {
  auto text = config::ReadFileBounded(procCgroup, cgroupFileLimit);
  if (!text) return std::nullopt;
  std::optional<uint64_t> best;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // hierarchy-id:controllers:path
    auto a = line.find(':');
    auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    // "4:cpuacct,memory:/p/q" gives id "4", controllers "cpuacct,memory" and group "/p/q"; a
    // further colon stays in the group.
    std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), group = line.substr(b + 1);
    if (group.empty() || group[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      smallestUpward(root, group, "memory.max", best, file);
      continue;
    }
    for (std::string_view cs = controllers; !cs.empty();) {
      auto comma = cs.find(',');
      if (cs.substr(0, comma) == "memory") {
        smallestUpward(root + "/memory", group, "memory.limit_in_bytes", best, file);
        break;
      }
      cs = comma == std::string_view::npos ? std::string_view() : cs.substr(comma + 1);
    }
  }
  return best;
}

memorySources systemMemorySources() {
  memorySources src;
  src.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  src.totalMemory = [] {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return uint64_t(0);
    // totalram counts units of mem_unit bytes; both are widened first so that the product is
    // formed in 64 bits.
    return uint64_t(si.totalram) * uint64_t(si.mem_unit ? si.mem_unit : 1);
  };
  return src;
}

uint64_t memoryBudget() { return chooseMemoryBudget(systemMemorySources()).bytes; }

}  // namespace vrx::node
