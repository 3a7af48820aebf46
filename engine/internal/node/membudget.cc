/*
 * Picks the default buffer budget. It starts from the machine's memory, lets the control group's
 * limit and then GOMEMLIMIT lower the figure but not raise it, and applies the floor last.
 */
#include "engine/internal/node/membudget.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vrx::node {

std::optional<uint64_t> parseGoSize(std::string_view text) {
  static constexpr std::string_view units = "KMGTPE";
  uint64_t scale = 1;
  if (!text.empty() && text.back() == 'B') {
    text.remove_suffix(1);
    if (text.size() >= 2 && text.back() == 'i') {
      auto u = units.find(text[text.size() - 2]);
      if (u == std::string_view::npos) return std::nullopt;
      // The unit's place gives the power: M is at 1, so 512MiB multiplies twice and leaves 512 to
      // parse.
      for (size_t i = 0; i <= u; i++) scale *= 1024;
      text.remove_suffix(2);
    }
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t most = uint64_t(std::numeric_limits<int64_t>::max());
  // Dividing first avoids overflow: for 8EiB, most / scale is 7, so 8 is refused.
  if (n > most / scale) return std::nullopt;
  return n * scale;
}

memoryBudgetChoice chooseMemoryBudget(const memorySources& src) {
  memoryBudgetChoice c;
  const uint64_t total = src.totalMemory ? src.totalMemory() : 0;
  if (total == 0) {
    c.bytes = budgetUnknownMemory;
    c.source = "unknown memory";
  } else {
    // 4 GiB of memory gives 1 GiB; 16 GiB would give 4 and is capped at 2.
    c.bytes = std::min(total / 4, budgetCap);
    c.source = "memory";
    c.limit = total;
  }
  std::string file;
  if (auto limit = cgroupMemoryLimit(src.procCgroup, src.cgroupRoot, &file);
      limit && *limit / budgetShareOfLimit < c.bytes) {
    c.bytes = *limit / budgetShareOfLimit;
    c.source = "cgroup";
    c.limit = *limit;
    c.file = file;
  }
  // "off" is Go's way of saying no limit.
  if (auto text = src.env ? src.env("GOMEMLIMIT") : std::nullopt; text && !text->empty() && *text != "off") {
    auto limit = parseGoSize(*text);
    if (!limit) {
      c.badGoMemLimit = *text;
    } else if (*limit / budgetShareOfLimit < c.bytes) {
      c.bytes = *limit / budgetShareOfLimit;
      c.source = "GOMEMLIMIT";
      c.limit = *limit;
      // The control group no longer decides, so its file must not be reported.
      c.file.clear();
    }
  }
  // A 20 MiB limit gives 10 MiB, raised here to 16; source and limit stay.
  c.bytes = std::max(c.bytes, budgetFloor);
  return c;
}

}  // namespace vrx::node
