// rtnetlink messages as the network monitor and the identity read them:
// decoding never reads outside the buffer, fails only with the
// malformed-row error, a neighbour row keeps its link-layer address within
// bounds, and a walk over a buffer of notifications always ends.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/netmon/neigh.h"

using namespace vrx;
using namespace vrx::netmon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto r = decodeNeighbour(b);
  if (!r) {
    if (!errs::Is(r.error(), ErrMalformedRow)) std::abort();
  } else if (r->row) {
    if (r->row->macLen > maxPhysAddrLen || r->row->state >= nlnsMaximumState) std::abort();
    if (auto mac = r->row->linkAddr(); mac && (mac->empty() || r->row->state < nlnsProbe)) std::abort();
  }
  while (!b.empty()) {
    auto d = decodeNotification(b);
    if (!d.n && !errs::Is(d.n.error(), ErrMalformedRow)) std::abort();
    if (d.n && d.n->what == notification::isRoute && d.n->route.prefixLen > 128) std::abort();
    if (d.length == 0) break;
    if (d.length > b.size()) std::abort();
    b = b.subspan(d.length);
  }
  return 0;
}
