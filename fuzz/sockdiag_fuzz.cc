// Answers of a sock_diag dump: decoding never reads outside the buffer,
// fails only with the malformed-table error, and every socket it reports
// has addresses of its family (IPv4-mapped IPv6 ends read as IPv4).
#include <cstdint>
#include <cstdlib>
#include <span>

#include <sys/socket.h>

#include "engine/internal/procinfo/table.h"

using namespace vrx;
using namespace vrx::procinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto each = [](const diagSocket& s) {
    if (!s.local.IP.IsValid() || !s.remote.IP.IsValid()) std::abort();
    if (s.family == AF_INET && (!s.local.IP.Is4() || !s.remote.IP.Is4())) std::abort();
    if (s.family != AF_INET && s.family != AF_INET6) std::abort();
    if (s.local.IP.Is4In6() || s.remote.IP.Is4In6()) std::abort();
  };
  auto r = decodeDiag(std::span<const uint8_t>(data, size), each);
  if (!r && !errs::Is(r.error(), ErrMalformedTable)) std::abort();
  return 0;
}
