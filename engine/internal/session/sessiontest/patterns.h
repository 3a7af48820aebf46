// Test-only: streams that carry a known byte pattern, so that a receiver can
// check every byte without keeping what was sent.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/session/stream.h"

namespace vrx::session::sessiontest {

inline uint8_t byteOf(uint64_t seed, uint64_t k) { return static_cast<uint8_t>(seed * 31 + k * 7 + (k >> 9)); }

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
    for (size_t i = 0; i < *n; i++, at++) {
      if (buf[i] != byteOf(seed, at)) co_return std::pair<int64_t, Error>{-1, Error()};
    }
    if (counted) counted->store(at);
  }
}

inline asio::awaitable<Result<void>> writePattern(StreamPtr st, uint64_t seed, uint64_t n,
                                                  uint64_t stopAt = UINT64_MAX) {
  std::vector<uint8_t> buf(32768);
  uint64_t at = 0;
  while (at < n && at < stopAt) {
    size_t k = static_cast<size_t>(std::min<uint64_t>({buf.size(), n - at, stopAt - at}));
    for (size_t i = 0; i < k; i++) buf[i] = byteOf(seed, at + i);
    auto w = co_await st->Write(std::span(buf).first(k));
    if (!w) co_return w.error();
    at += k;
  }
  co_return Result<void>();
}

}  // namespace vrx::session::sessiontest
