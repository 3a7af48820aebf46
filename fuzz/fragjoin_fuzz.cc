// Arbitrary DATAGRAM_FRAG frames on four carriers, with time passing in
// between, fed to the joiner as a session's receiver feeds it: no crash, at
// most 64 partial datagrams, every joined buffer within the limit, and the
// budget back at its start once everything is freed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/session/fragjoin.h"
#include "engine/internal/wire/frame.h"

using namespace vrx;

// Input: a budget byte, then entries of one control byte each. A control
// byte with its high bit set lets (its low bits × 16 ms) pass and sweeps;
// otherwise its low two bits name the carrier of the frame that follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // From a budget that holds a few partials to one that holds them all.
  auto budget = bufpool::NewBudget(int64_t{32768} << (data[0] % 8));
  session::fragJoiner j;
  j.ready(budget.get());
  rt::TimePoint now(std::chrono::hours(1));
  std::span<const uint8_t> in(data + 1, size - 1);
  while (!in.empty()) {
    uint8_t ctl = in[0];
    in = in.subspan(1);
    if (ctl & 0x80) {
      now += std::chrono::milliseconds(16) * (ctl & 0x7f);
      j.sweep(now);
      continue;
    }
    auto f = wire::ParseFrame(in, wire::FromNode);
    if (!f) break;
    in = in.subspan(f->Len);
    const wire::Frame& fr = f->Value;
    if (fr.Type != wire::FrameDatagramFrag) continue;
    auto r = j.add(ctl & 3, fr.ID, static_cast<int>(fr.Index), static_cast<int>(fr.Count), fr.Data, now);
    if (j.partials() > session::maxFragPartials) std::abort();
    if (r && r->capacity() > 0) {
      if (r->size() > session::maxJoined) std::abort();
      (void)wire::ParseJoined(r->Span(), wire::FromNode);
      j.free(std::move(*r));
    }
  }
  j.close();
  if (budget->Used() != 0) std::abort();
  return 0;
}
