// Session records from a peer: every frame that parses must encode again to a
// frame that parses the same. Also reads the input as a destination address
// and as host text.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/frame.h"
#include "engine/internal/wire/frame_testing.h"

using namespace vrx;
using namespace vrx::wire;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool carriesAddr(FrameType t) { return t == FrameOpen || t == FrameDatagram || t == FrameDatagramSeq; }

// The raw span holds exactly the bytes ParseFrame consumed for f, and from must be the side they
// were parsed with, as both are used again for the second parse.
void checkFrame(std::span<const uint8_t> raw, const Frame& f, Side from) {
  std::vector<uint8_t> enc;
  Buf b(enc);
  // Padding has its own writer, which takes a length instead of a frame. A padding frame of 5
  // bytes has to come back as the same 5 bytes.
  if (f.Type == FramePadding) {
    AppendPadding(b, static_cast<int64_t>(raw.size()));
    require(std::equal(enc.begin(), enc.end(), raw.begin(), raw.end()));
    return;
  }
  if (f.Type == FrameAckRanges) {
    uint64_t n = 0;
    auto it = f.AckRanges();
    while (it.Next()) ++n;
    // Count leaves out one range, so a frame with Count 0 still yields one range and Count 2
    // yields three.
    require(n == f.Count + 1);
  }
  auto r = AppendFrame(b, f);
  if (!r) {
    // The decoder leaves these to the session; our encoders refuse them.
    bool badAddr = carriesAddr(f.Type) && !f.Addr.Validate() && r.error() == ErrInvalidAddr;
    // Subtracting on the right keeps the test from overflowing. With 10 bytes of data, offset
    // MaxVarint - 10 must still encode, while MaxVarint - 9 may be refused.
    bool streamEnd = (f.Type == FrameStream || f.Type == FrameStreamFin) && f.Offset > MaxVarint - f.Data.size() &&
                     r.error() == ErrVarintRange;
    require(badAddr || streamEnd);
    // A refused frame must leave no partial bytes behind in the buffer.
    require(enc.empty());
    return;
  }
  require(!carriesAddr(f.Type) || f.Addr.Validate());
  auto again = ParseFrame(enc, from);
  // The frames are compared, not their bytes: enc is never held against raw here.
  require(again && again->Len == enc.size() && SameFrame(again->Value, f));
  if (f.Type == FrameDatagram || f.Type == FrameDatagramSeq) require(bool(ParseJoined(raw, from)));
}

void checkAddr(std::span<const uint8_t> in) {
  auto a = ReadAddr(in);
  if (!a) return;
  require(a->Len <= in.size());
  if (!a->Value.Validate()) return;
  std::vector<uint8_t> enc;
  Buf b(enc);
  require(bool(AppendAddr(b, a->Value.Addr())));
  auto again = ReadAddr(enc);
  require(again && again->Len == enc.size() && again->Value.Addr() == a->Value.Addr());
}

void checkHost(std::string_view host) {
  if (auto ip = IP::Parse(host)) require(IP::Parse(ip->String()) == ip);
  auto a = HostAddr(host, 443);
  if (!a) return;
  require(bool(a->Validate()));
  if (a->IP.IsValid()) require(!a->IP.Is4In6());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Side from = (data[0] & 1) ? FromNode : FromClient;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    auto r = ParseFrame(rest, from);
    if (!r) break;
    // A length above zero is what makes this loop end, and the upper bound keeps first and subspan
    // inside the input.
    require(r->Len > 0 && r->Len <= rest.size());
    checkFrame(rest.first(r->Len), r->Value, from);
    rest = rest.subspan(r->Len);
  }
  // Both readers start over at the first byte after the side byte, however far the frame loop got.
  checkAddr({data + 1, size - 1});
  checkHost({reinterpret_cast<const char*>(data + 1), size - 1});
  return 0;
}
