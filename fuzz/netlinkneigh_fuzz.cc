// Neighbour messages from rtnetlink: decoding never reads outside the
// message, fails only with the malformed-row error, and a row it gives has
// an address and a link-layer address within bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/netmon/neigh.h"

using namespace vrx;
using namespace vrx::netmon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = decodeNeighbour(std::span<const uint8_t>(data, size));
  if (!r) {
    if (!errs::Is(r.error(), ErrMalformedRow)) std::abort();
    return 0;
  }
  if (r->row) {
    if (r->row->macLen > maxPhysAddrLen || r->row->state >= nlnsMaximumState) std::abort();
    if (auto mac = r->row->linkAddr(); mac && (mac->empty() || r->row->state < nlnsProbe)) std::abort();
  }
  return 0;
}
