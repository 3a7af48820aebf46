// A peer's arbitrary ACK_RANGES frames against a sender's records, with
// sends, refusals, shrinking record limits and time passing in between: no
// crash, and the bytes in flight always equal the records still awaiting
// their fate.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/congestion/loss.h"
#include "engine/internal/wire/frame.h"

using namespace vrx;
using namespace vrx::congestion;

namespace {

struct host final : lossHost {
  int64_t limit = 1400;
  int64_t maxRecord() const override { return limit; }
};

int64_t liveBytes(const udpCore& c) {
  int64_t n = 0;
  for (const udpRecord* r = c.live.head; r; r = r->next) n += r->size;
  return n;
}

}  // namespace

// Input: control bytes. High bits 00: send (low bits + 1) records; 01: let
// (low bits × 4 ms) pass and run the timers and the keeper's check; 10: the
// carrier refuses the record (low bits) below the next number, or the path
// limit shrinks when the low bits are 63; 11: an ACK_RANGES frame follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host h;
  rt::TimePoint now(std::chrono::hours(1));
  udpCore c(h, now);
  c.init(std::chrono::milliseconds(30), 1, now);
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    uint8_t ctl = in[0];
    in = in.subspan(1);
    uint8_t low = ctl & 0x3f;
    switch (ctl >> 6) {
      case 0:
        for (int i = 0; i <= low && c.outstandingCount() < maxTracked; i++) {
          udpRecord* r = c.newRecord();
          r->num = c.takeNum();
          r->size = 100 + (r->num * 37) % (h.limit + 18 - 99);
          r->probe = r->num % 29 == 28;
          c.track(r, now);
        }
        break;
      case 1:
        now += std::chrono::milliseconds(4) * low;
        c.timers(now);
        c.check(now);
        break;
      case 2:
        if (low == 63) {
          h.limit = h.limit > 600 ? h.limit - 100 : 1400;
        } else if (c.nextNum() > low) {
          c.refused(c.nextNum() - 1 - low, now);
        }
        break;
      default: {
        auto f = wire::ParseFrame(in, wire::FromNode);
        if (!f) return 0;
        in = in.subspan(f->Len);
        if (f->Value.Type == wire::FrameAckRanges) (void)c.onAckRanges(f->Value, now);
        break;
      }
    }
    if (c.flight.inFlight != liveBytes(c) || c.flight.inFlight < 0) std::abort();
  }
  c.dropAll();
  if (c.flight.inFlight != 0 || c.outstandingCount() != 0) std::abort();
  return 0;
}
