// Netlink answers come from the kernel, but the decoder must hold against any
// bytes: every message it hands out lies inside the input, and a walk ends.
#include <cstdio>
#include <cstdlib>

#include "engine/internal/tun/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t seen = 0;
  auto r = vrx::tun::ParseNetlink(in, [&](const vrx::tun::NetlinkMessage& m) {
    if (!m.Payload.empty() && (m.Payload.data() < data || m.Payload.data() + m.Payload.size() > data + size)) {
      std::fprintf(stderr, "netlinkreply fuzz: payload outside the input\n");
      std::abort();
    }
    if (m.Errno < 0 || m.Errno > 4095) std::abort();
    seen++;
    return true;
  });
  // Every message takes at least a header.
  if (seen * 16 > size) std::abort();
  if (!r && r.error() != vrx::tun::ErrMalformedReply) std::abort();
  return 0;
}
