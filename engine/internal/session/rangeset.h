// Sets of stream byte offsets as sorted, disjoint spans: what a send buffer
// keeps of acknowledged ranges and of ranges to send again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrx::session {

// [start, end); never empty inside a set.
struct span {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const span&, const span&) = default;
};

// No two spans overlap or touch: the end of one is below the start of the
// next.
class rangeSet {
 public:
  void add(uint64_t start, uint64_t end);
  void remove(uint64_t start, uint64_t end);
  void removeBelow(uint64_t off) {
    if (!spans_.empty()) remove(0, off);
  }
  const span& first() const { return spans_.front(); }
  bool empty() const noexcept { return spans_.empty(); }
  size_t size() const noexcept { return spans_.size(); }
  const std::vector<span>& spans() const noexcept { return spans_; }
  // The first span that ends after off: the spans before it lie wholly at
  // or below off.
  std::vector<span>::const_iterator after(uint64_t off) const;
  // Keeps the storage.
  void clear() noexcept { spans_.clear(); }

 private:
  std::vector<span> spans_;
};

}  // namespace vrx::session
