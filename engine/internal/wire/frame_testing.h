// Encodes a decoded frame again with the package's encoders: the other half
// of round trips in tests and in the frame fuzzer.
#pragma once

#include <vector>

#include "engine/internal/wire/frame.h"

namespace vrx::wire {

// Turns a decoded frame back into wire bytes and compares two decoded frames. AppendFrame picks
// the encoder from the frame's type and hands it the fields that type uses, so an encoder's error
// goes straight to the caller. A type without a case falls out of the switch and reports success
// with nothing appended. SameFrame is the check for after those bytes are parsed again.
inline Result<void> AppendFrame(Buf& b, const Frame& f) {
  switch (f.Type) {
    case FramePadding:
      // A decoded PADDING frame knows nothing of its length; callers append
      // padding themselves.
      return {};
    case FramePing:
      AppendPing(b);
      return {};
    case FrameDrain:
      AppendDrain(b);
      return {};
    case FrameAck:
      return AppendAck(b, f.Largest, f.Delay);
    case FrameAckFor:
      return AppendAckFor(b, f.Carrier, f.Largest, f.Delay);
    case FrameAckRanges: {
      std::vector<AckRange> ranges;
      auto it = f.AckRanges();
      while (auto r = it.Next()) ranges.push_back(*r);
      // The encoder works from whole ranges, so Largest, First and Count are not passed on. Its
      // result value is dropped, since this function reports only success or an error.
      auto n = AppendAckRanges(b, f.Delay, ranges, 1 << 20);
      if (!n) return n.error();
      return {};
    }
    case FrameOpen:
      return AppendOpen(b, f.ID, f.Flags, f.Addr.Addr());
    case FrameEstablished:
      return AppendEstablished(b, f.ID);
    case FrameStream:
    case FrameStreamFin: {
      // The header carries the payload length and the fin mark but not the payload, so the bytes
      // must follow it directly. If the header fails, no payload is written.
      auto r = AppendStreamHeader(b, f.ID, f.Offset, static_cast<int64_t>(f.Data.size()), f.Type == FrameStreamFin);
      if (!r) return r;
      auto* p = b.Grow(f.Data.size());
      std::copy(f.Data.begin(), f.Data.end(), p);
      return {};
    }
    case FrameReset:
      return AppendReset(b, f.ID, f.Code, f.FinalSize);
    case FrameMaxStreamData:
      return AppendMaxStreamData(b, f.ID, f.Max);
    case FrameMaxData:
      return AppendMaxData(b, f.Max);
    case FrameStreamBlocked:
      return AppendStreamBlocked(b, f.ID, f.At);
    case FrameDataBlocked:
      return AppendDataBlocked(b, f.At);
    case FrameDatagram:
      return AppendDatagram(b, f.ID, f.Addr.Addr(), f.Data);
    case FrameDatagramSeq: {
      // A numbered datagram takes two steps: it is encoded as a plain datagram into a scratch
      // buffer, then AppendNumbered writes it to b together with Seq.
      std::vector<uint8_t> plain;
      Buf pb(plain);
      if (auto r = AppendDatagram(pb, f.ID, f.Addr.Addr(), f.Data); !r) return r;
      AppendNumbered(b, plain, f.Seq);
      return {};
    }
    case FrameFlowClose:
      return AppendFlowClose(b, f.ID);
    case FrameNodeStatus:
      return AppendNodeStatus(b, f.Load, f.Streams, f.Flags, f.RateDatagram, f.RateStream);
    case FrameGoaway:
      return AppendGoaway(b, f.Code);
    case FrameClose:
      // A reason that ParseFrame dropped is an empty Data here, so the new frame can be shorter
      // than the one it was decoded from.
      return AppendClose(b, f.Code, {reinterpret_cast<const char*>(f.Data.data()), f.Data.size()});
    case FrameDatagramFrag:
      // The casts lose nothing for a parsed frame: ParseFrame reads Index and Count from single
      // bytes and requires Index < Count.
      return AppendDatagramFrag(b, f.ID, static_cast<int>(f.Index), static_cast<int>(f.Count), f.Data);
  }
  return {};
}

// Field-by-field equality of two decoded frames, comparing views by content.
// ACK_RANGES compare by their ranges: a peer may encode pairs in longer forms
// than ours.
inline bool SameFrame(const Frame& a, const Frame& b) {
  auto same = [](std::span<const uint8_t> x, std::span<const uint8_t> y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  // If only one side is ACK_RANGES, the raw Data is compared instead, and the Type test at the end
  // still makes the frames unequal.
  if (a.Type == FrameAckRanges && b.Type == FrameAckRanges) {
    auto ia = a.AckRanges(), ib = b.AckRanges();
    for (;;) {
      auto ra = ia.Next(), rb = ib.Next();
      // An ended iterator differs from one that still has a range, so lists of unequal length fail
      // here and the loop is left only when both end together.
      if (ra != rb) return false;
      if (!ra) break;
    }
  } else if (!same(a.Data, b.Data)) {
    return false;
  }
  return a.Type == b.Type && a.ID == b.ID && a.Carrier == b.Carrier && a.Offset == b.Offset &&
         a.Largest == b.Largest && a.Delay == b.Delay && a.Flags == b.Flags && a.Code == b.Code &&
         a.FinalSize == b.FinalSize && a.Max == b.Max && a.At == b.At && a.Load == b.Load &&
         a.Streams == b.Streams && a.First == b.First && a.Count == b.Count && a.Index == b.Index &&
         a.RateDatagram == b.RateDatagram && a.RateStream == b.RateStream && a.Seq == b.Seq &&
         a.Addr.Type == b.Addr.Type && a.Addr.IP == b.Addr.IP && a.Addr.Domain == b.Addr.Domain &&
         a.Addr.Port == b.Addr.Port;
}

}  // namespace vrx::wire
