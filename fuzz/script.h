// Reading a fuzz input as a script of small commands and their bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzscript {

// Takes up to n bytes from the front of in.
inline std::span<const uint8_t> take(std::span<const uint8_t>& in, size_t n) {
  n = std::min(n, in.size());
  auto out = in.first(n);
  in = in.subspan(n);
  return out;
}

// The next byte, 0 once the input is used up.
inline uint8_t next(std::span<const uint8_t>& in) {
  auto b = take(in, 1);
  return b.empty() ? 0 : b[0];
}

}  // namespace fuzzscript
