// Arbitrary bytes as an IP packet: the header, extension-header and TCP
// option parsers never read out of bounds, and a segment that parses is
// written again and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/internal/tcpip/packet.h"

using namespace vrx::tcpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Options o;
  (void)ParseOptions(in.first(std::min<size_t>(size, 40)), o);
  auto ip = ParseIP(in);
  if (!ip) return 0;
  if (ip->end > size || ip->l4 > ip->end) std::abort();
  auto seg = ParseTCP(*ip, in);
  if (!seg) return 0;
  // Write it again (options the writer knows only) and read it back.
  Segment w = *seg;
  std::swap(w.tuple.local, w.tuple.remote);
  std::swap(w.tuple.localPort, w.tuple.remotePort);
  if (w.opt.nsack > (w.opt.ts ? 3 : 4)) w.opt.nsack = w.opt.ts ? 3 : 4;
  if (OptionsLen(w.opt) > 40) return 0;
  std::vector<uint8_t> out(HeaderLen(w.tuple.local.v6, w.opt) + seg->payload.size());
  std::span<const uint8_t> parts[1] = {seg->payload};
  out.resize(BuildSegment(out, w, parts, 1));
  auto back = ParseSegment(out);
  if (!back) std::abort();
  if (back->seq != seg->seq || back->ack != seg->ack || back->flags != seg->flags || back->window != seg->window ||
      back->payload.size() != seg->payload.size() || back->opt.mss != w.opt.mss || back->opt.ts != w.opt.ts ||
      back->opt.nsack != w.opt.nsack || !(back->tuple.local == seg->tuple.local))
    std::abort();
  return 0;
}
