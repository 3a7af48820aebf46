/*
 * Adds and removes half-open ranges in a sorted vector, merging or splitting spans so that they
 * stay disjoint and never touch.
 */
#include "engine/internal/session/rangeset.h"

#include <algorithm>

namespace vrx::session {

void rangeSet::add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // Spans ending exactly at start are included, so adding [10, 20) to [0, 10) leaves the single
  // span [0, 20).
  auto it = std::lower_bound(spans_.begin(), spans_.end(), start,
                             [](const span& s, uint64_t v) { return s.end < v; });
  auto last = it;
  while (last != spans_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  if (it == last) {
    spans_.insert(it, span{start, end});
    return;
  }
  *it = span{start, end};
  spans_.erase(it + 1, last);
}

std::vector<span>::const_iterator rangeSet::after(uint64_t off) const {
  return std::lower_bound(spans_.begin(), spans_.end(), off, [](const span& s, uint64_t v) { return s.end <= v; });
}

void rangeSet::remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // An index is kept because insert and erase invalidate iterators.
  auto i = static_cast<size_t>(after(start) - spans_.cbegin());
  while (i < spans_.size() && spans_[i].start < end) {
    span& s = spans_[i];
    // A hole inside one span splits it: removing [3, 5) from [0, 10) leaves [0, 3) and [5, 10).
    if (s.start < start && s.end > end) {
      span tail{end, s.end};
      s.end = start;
      spans_.insert(spans_.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
      return;
    }
    if (s.start < start) {
      s.end = start;
      i++;
      continue;
    }
    if (s.end > end) {
      s.start = end;
      return;
    }
    spans_.erase(spans_.begin() + static_cast<ptrdiff_t>(i));
  }
}

}  // namespace vrx::session
