// Fragments of a few datagrams, built from the input, fed to the
// reassembler: no crash, the bytes held stay within the limit, and every
// datagram it completes is a whole packet again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/internal/tcpip/reassembly.h"

using namespace vrx::tcpip;

// Each fragment: control byte (bit 0 IPv6, bits 1-2 datagram id, bit 3 more
// fragments, bit 4 time passes), offset in 8-byte units (one byte), length
// (one byte) and then that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler r;
  Reassembler::Time now(std::chrono::hours(1));
  std::vector<uint8_t> pkt, out;
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t ctl = data[i], off = data[i + 1];
    size_t len = std::min<size_t>(data[i + 2], size - i - 3);
    const uint8_t* body = data + i + 3;
    i += 3 + len;
    if (ctl & 0x10) now += std::chrono::seconds(10);
    bool v6 = ctl & 1;
    bool more = ctl & 8;
    uint32_t id = (ctl >> 1) & 3;
    size_t hl = v6 ? 48 : 20;
    pkt.assign(hl + len, 0);
    std::memcpy(pkt.data() + hl, body, len);
    if (v6) {
      pkt[0] = 0x60;
      pkt[4] = uint8_t((len + 8) >> 8), pkt[5] = uint8_t(len + 8);
      pkt[6] = 44;
      pkt[40] = protoTCP;
      uint16_t fo = uint16_t(off << 3) | (more ? 1 : 0);
      pkt[42] = uint8_t(fo >> 8), pkt[43] = uint8_t(fo);
      pkt[47] = uint8_t(id);
    } else {
      pkt[0] = 0x45;
      pkt[2] = uint8_t((hl + len) >> 8), pkt[3] = uint8_t(hl + len);
      pkt[5] = uint8_t(id);
      uint16_t fo = uint16_t(off) | (more ? 0x2000 : 0);
      pkt[6] = uint8_t(fo >> 8), pkt[7] = uint8_t(fo);
      pkt[9] = protoTCP;
    }
    auto ip = ParseIP(pkt);
    if (!ip || !ip->fragment) continue;
    r.Expire(now);
    if (r.Add(*ip, pkt, now, out)) {
      auto whole = ParseIP(out);
      if (!whole || whole->fragment || whole->end != out.size()) std::abort();
    }
    if (r.Held() > Reassembler::maxTotal) std::abort();
  }
  return 0;
}
