/*
 * Keeps received numbers as ascending ranges with a gap between neighbours, which add preserves by
 * merging ranges that touch. When the array is full, the oldest range gives way and low rises.
 * Everything below low then counts as received, even numbers that never came.
 */
#include "engine/internal/congestion/recvset.h"

#include <algorithm>

namespace vrx::congestion {

void recvSet::dropOldest() {
  std::copy(ranges.begin() + 1, ranges.begin() + n, ranges.begin());
  n--;
}

bool recvSet::add(uint64_t num) {
  if (num < low) return false;
  if (n > 0 && num > ranges[n - 1].hi) {
    if (num == ranges[n - 1].hi + 1) {
      ranges[n - 1].hi = num;
    } else {
      if (n == maxRecvRanges) {
        dropOldest();
        ranges[n++] = {num, num};
        low = ranges[0].lo;
      } else {
        ranges[n++] = {num, num};
      }
    }
    return true;
  }
  if (n == 0) {
    ranges[n++] = {num, num};
    return true;
  }
  // Needs no bound: num is at most the last range's hi.
  int i = 0;
  while (ranges[i].hi < num) i++;
  if (num >= ranges[i].lo) return false;
  bool below = i > 0 && ranges[i - 1].hi + 1 == num;
  bool above = ranges[i].lo - 1 == num;
  // Adding 3 to [1,2] and [4,6] closes the gap and leaves [1,6].
  if (below && above) {
    ranges[i - 1].hi = ranges[i].hi;
    std::copy(ranges.begin() + i + 1, ranges.begin() + n, ranges.begin() + i);
    n--;
    return true;
  }
  if (below) {
    ranges[i - 1].hi = num;
    return true;
  }
  if (above) {
    ranges[i].lo = num;
    return true;
  }
  if (n == maxRecvRanges) {
    if (i == 0) {
      // Older than everything held: not stored, but counted as received
      // from now on through low.
      low = ranges[0].lo;
      return true;
    }
    // Drops range 0 and shifts those below num down, freeing slot i - 1; n stays the same.
    std::copy(ranges.begin() + 1, ranges.begin() + i, ranges.begin());
    ranges[i - 1] = {num, num};
    low = ranges[0].lo;
    return true;
  }
  std::copy_backward(ranges.begin() + i, ranges.begin() + n, ranges.begin() + n + 1);
  ranges[i] = {num, num};
  n++;
  return true;
}

std::pair<uint64_t, bool> recvSet::firstMissing(uint64_t from) const {
  from = std::max(from, low);
  int i = 0;
  while (i < n && ranges[i].hi < from) i++;
  if (i == n) return {from, false};
  // With [1,3] and [6,8], from 2 gives 4 and true, from 7 gives 9 and false.
  if (from >= ranges[i].lo) return {ranges[i].hi + 1, i + 1 < n};
  return {from, true};
}

}  // namespace vrx::congestion
