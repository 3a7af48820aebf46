// A live stack driven by the input: segments from a few peers (flags,
// sequence and acknowledgement numbers near the connection's own, options,
// payload), time passing, and the owner accepting, refusing, reading,
// writing and closing. No crash, no leak, and a closed stack keeps no
// connection and no buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/internal/tcpip/stack.h"

using namespace vrx::tcpip;

namespace {

// Addresses are from the stack's side, so a segment the peer sends carries them swapped.
struct peerState {
  Tuple t;
  uint32_t seq = 1000;
  uint32_t ack = 0;  // last sequence number the stack sent, plus its length
};

Tuple tupleOf(int i) {
  Tuple t;
  t.local.b[0] = 192, t.local.b[3] = 1;
  t.remote.b[0] = 10, t.remote.b[3] = uint8_t(2 + i);
  t.localPort = 443;
  t.remotePort = uint16_t(40000 + i);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg;
  cfg.isnSecret[0] = 1;
  // Fewer than the three peers, so their opening segments can compete for room.
  cfg.maxPending = 2;
  Time now(std::chrono::hours(1));
  std::vector<peerState> peers(3);
  for (int i = 0; i < 3; i++) peers[i].t = tupleOf(i);
  std::vector<Tuple> requests;
  std::vector<std::shared_ptr<Endpoint>> eps;
  // Declared after the vectors its callbacks capture by reference, so it is destroyed before them.
  auto stack = std::make_unique<Stack>(
      cfg,
      [&](std::span<const uint8_t> p) {
        auto s = ParseSegment(p);
        if (!s) std::abort();  // the stack only writes what it can read
        // A parsed tuple is seen from the receiver, so its local port is the peer's own, which the
        // stack's tuple calls remote.
        for (auto& pr : peers)
          if (pr.t.remotePort == s->tuple.localPort) pr.ack = s->seq + s->Len();
      },
      [&](const Tuple& t) { requests.push_back(t); }, now);

  std::vector<uint8_t> buf(4096);
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    // Reads up to n bytes, high byte first; once the input runs out it returns what it has, or 0.
    auto arg = [&](size_t n) {
      uint32_t v = 0;
      for (size_t k = 0; k < n && i < size; k++) v = v << 8 | data[i++];
      return v;
    };
    peerState& pr = peers[op % 3];
    // One byte picks both peer and action: 0x90 is peer 0 and case 4, with its top bit choosing
    // refusal.
    switch ((op >> 2) % 8) {
      case 0:
      case 1:
      case 2: {  // a segment from a peer
        uint8_t flags = uint8_t(arg(1));
        // Steps of 64 from -8192 to 8128, so segments land before, at or past the expected number.
        int32_t dseq = int8_t(arg(1)) * 64;
        int32_t dack = int8_t(arg(1));
        uint8_t opts = uint8_t(arg(1));
        size_t len = arg(1) * 8;
        Segment s;
        s.tuple.local = pr.t.remote;
        s.tuple.remote = pr.t.local;
        s.tuple.localPort = pr.t.remotePort;
        s.tuple.remotePort = pr.t.localPort;
        s.seq = pr.seq + uint32_t(dseq);
        s.ack = pr.ack + uint32_t(dack);
        s.flags = flags;
        s.window = uint16_t(arg(2));
        if (opts & 1) s.opt.mss = uint16_t(536 + (opts << 3));
        if (opts & 2) s.opt.wscale = int8_t(opts >> 4);
        if (opts & 4) s.opt.sackPermitted = true;
        if (opts & 8) s.opt.ts = true, s.opt.tsVal = uint32_t(i), s.opt.tsEcr = 1;
        if (opts & 16) {
          s.opt.nsack = 1;
          // The block is empty at dack 20 and has its start past its end above that, so malformed
          // ranges are covered too.
          s.opt.sack[0] = {pr.ack - 3000 + uint32_t(dack) * 100, pr.ack - 1000};
        }
        std::vector<uint8_t> payload(len, uint8_t(op));
        std::vector<uint8_t> pkt(HeaderLen(false, s.opt) + len);
        std::span<const uint8_t> parts[1] = {payload};
        pkt.resize(BuildSegment(pkt, s, parts, 1));
        stack->Input(pkt, now);
        if (dseq == 0) pr.seq += s.Len();
        break;
      }
      case 3:
        now += std::chrono::milliseconds(arg(2));
        stack->Advance(now);
        break;
      case 4:
        for (auto& t : requests) {
          if (op & 0x80) {
            stack->Refuse(t, now);
          } else if (auto ep = stack->Accept(t, now)) {
            eps.push_back(*ep);
          }
        }
        requests.clear();
        break;
      case 5:
        for (auto& ep : eps) {
          size_t n = arg(2) % buf.size();
          ep->Write({buf.data(), n}, now);
          auto v = ep->Peek();
          // Takes about half, 51 of 100 bytes, and asks for one byte even when nothing is there to
          // read.
          ep->Consume(v.size() / 2 + 1, now);
        }
        break;
      case 6:
        if (!eps.empty()) {
          auto& ep = eps[op % eps.size()];
          switch (op >> 6) {
            case 0: ep->CloseWrite(now); break;
            case 1: ep->Close(now); break;
            case 2: ep->Abort(now); break;
            // Linger must be set before the close it is meant to affect.
            default: ep->SetLinger(0), ep->Close(now); break;
          }
        }
        break;
      default:
        // The loop goes on, so later operations also run against a closed stack and its endpoints.
        stack->Close(now);
        break;
    }
  }
  stack->Close(now);
  // eps still holds its endpoints here, so the counts must reach zero through Close itself, not
  // through their destruction.
  if (stack->Endpoints() != 0 || stack->Pending() != 0) std::abort();
  if (stack->MemoryHeld() != 0) std::abort();
  return 0;
}
