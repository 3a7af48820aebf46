// Test-only: streams that carry a known byte pattern, so that a receiver can
// check every byte without keeping what was sent.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/session/stream.h"

namespace vrx::session::sessiontest {

inline uint8_t byteOf(uint64_t seed, uint64_t k) { return static_cast<uint8_t>(seed * 31 + k * 7 + (k >> 9)); }

// Within one 512-byte block of the pattern the bytes step by 7: with
// 7·183 ≡ 1 (mod 256) they are 7·(d + j) for one d per block, a stretch of
// this table. So a bulk run writes and checks the pattern with memcpy and
// memcmp instead of spending more on it than the path it measures.
inline const uint8_t* patternStretch(uint64_t seed, uint64_t at) {
  static const auto sevens = [] {
    std::array<uint8_t, 256 + 512> t{};
    for (size_t m = 0; m < t.size(); m++) t[m] = static_cast<uint8_t>(7 * m);
    return t;
  }();
  return sevens.data() + static_cast<uint8_t>(183 * byteOf(seed, at));
}

// Calls each(offset, stretch, n) for the runs of [at, at + len) that lie in
// one block each.
template <class F>
bool forPatternRuns(uint64_t seed, uint64_t at, size_t len, F&& each) {
  for (size_t i = 0; i < len;) {
    const size_t n = std::min<size_t>(len - i, 512 - (at + i) % 512);
    if (!each(i, patternStretch(seed, at + i), n)) return false;
    i += n;
  }
  return true;
}

// out holds bytes [at, at + out.size()) of seed's pattern.
inline void fillPattern(std::span<uint8_t> out, uint64_t seed, uint64_t at) {
  forPatternRuns(seed, at, out.size(), [&](size_t i, const uint8_t* p, size_t n) {
    std::memcpy(out.data() + i, p, n);
    return true;
  });
}

// Whether in is bytes [at, at + in.size()) of seed's pattern.
inline bool isPattern(std::span<const uint8_t> in, uint64_t seed, uint64_t at) {
  return forPatternRuns(seed, at, in.size(),
                        [&](size_t i, const uint8_t* p, size_t n) { return std::memcmp(in.data() + i, p, n) == 0; });
}

// Reads to the end, checking every byte against the pattern of seed; the
// bytes read, or -1 on a mismatch, and the error that ended the stream.
// counted, when given, follows the bytes as they arrive.
inline asio::awaitable<std::pair<int64_t, Error>> readChecked(StreamPtr st, uint64_t seed,
                                                              std::atomic<uint64_t>* counted = nullptr) {
  std::vector<uint8_t> buf(32768);
  uint64_t at = 0;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n)
      co_return std::pair<int64_t, Error>{static_cast<int64_t>(at), errs::Is(n.error(), ErrEOF) ? Error() : n.error()};
    if (!isPattern(std::span(buf).first(*n), seed, at)) co_return std::pair<int64_t, Error>{-1, Error()};
    at += *n;
    if (counted) counted->store(at);
  }
}

inline asio::awaitable<Result<void>> writePattern(StreamPtr st, uint64_t seed, uint64_t n,
                                                  uint64_t stopAt = UINT64_MAX) {
  std::vector<uint8_t> buf(32768);
  uint64_t at = 0;
  while (at < n && at < stopAt) {
    size_t k = static_cast<size_t>(std::min<uint64_t>({buf.size(), n - at, stopAt - at}));
    fillPattern(std::span(buf).first(k), seed, at);
    auto w = co_await st->Write(std::span(buf).first(k));
    if (!w) co_return w.error();
    at += k;
  }
  co_return Result<void>();
}

}  // namespace vrx::session::sessiontest
