// The DNS-over-TCP framer on any stream, fed in reads of any size: it
// finds exactly the messages that a plain walk over the whole stream finds,
// stops at a zero length, and tells a clean end from one inside a frame.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/internal/capture/dnsframe.h"

using namespace vrx::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the sizes of the reads; the rest is the stream.
  uint32_t seed = data[0] * 2654435761u + 1;
  std::vector<uint8_t> in(data + 1, data + size);  // exact bounds for the sanitizer

  // The reference: a walk over the whole stream.
  std::vector<std::vector<uint8_t>> want;
  bool wantZero = false;
  size_t at = 0;
  while (in.size() - at >= 2) {
    size_t n = size_t(in[at]) << 8 | in[at + 1];
    if (n == 0) {
      wantZero = true;
      break;
    }
    if (in.size() - at - 2 < n) break;
    want.emplace_back(in.begin() + long(at) + 2, in.begin() + long(at + 2 + n));
    at += 2 + n;
  }
  bool wantClean = !wantZero && at == in.size();

  dnsFramer f;
  std::vector<std::vector<uint8_t>> got;
  bool gotZero = false;
  size_t pos = 0;
  while (pos < in.size() && !gotZero) {
    auto space = f.Space();
    if (space.empty()) std::abort();
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min({space.size(), in.size() - pos, size_t(1 + (seed >> 16) % 300)});
    std::memcpy(space.data(), in.data() + pos, n);
    pos += n;
    switch (f.Filled(n)) {
      case dnsFramer::framingMore:
        break;
      case dnsFramer::framingMessage: {
        if (!f.Space().empty()) std::abort();
        auto m = f.Message();
        got.emplace_back(m.begin(), m.end());
        f.Next();
        if (!f.AtFrameStart()) std::abort();
        break;
      }
      case dnsFramer::framingZero:
        gotZero = true;
        break;
    }
  }
  if (got != want || gotZero != wantZero) std::abort();
  if (!gotZero && f.AtFrameStart() != wantClean) std::abort();
  return 0;
}
