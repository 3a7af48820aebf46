// SOCKS5 UDP headers from arbitrary bytes, read through one name table as an
// association reads them. An accepted datagram must name a destination that
// validates, with its payload inside the datagram; writing that destination
// back as a source header must give a header that reads back the same.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/internal/inbound/socks.h"

using namespace vrx;
using namespace vrx::inbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NameTable names;
  std::span<const uint8_t> in(data, size);
  auto d = ParseUDPHeader(in, names);
  if (!d) return 0;
  if (!d->Dst.Validate()) abort();
  if (d->Payload.data() < in.data() || d->Payload.data() + d->Payload.size() != in.data() + in.size()) abort();

  wire::RawAddr src;
  src.Port = d->Dst.Port;
  if (d->Dst.Domain.empty()) {
    src.Type = d->Dst.IP.Is4() ? wire::AddrIPv4 : wire::AddrIPv6;
    src.IP = d->Dst.IP;
  } else {
    src.Type = wire::AddrDomain;
    src.Domain = d->Dst.Domain;
  }
  std::array<uint8_t, 300> buf{};
  auto n = AppendUDPHeader(buf, src);
  if (!n) abort();
  NameTable fresh;
  auto back = ParseUDPHeader(std::span(buf).first(*n), fresh);
  if (!back || !(back->Dst == d->Dst) || !back->Payload.empty()) abort();
  return 0;
}
