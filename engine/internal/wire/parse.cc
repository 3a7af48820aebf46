/*
 * Decodes one frame from the front of a byte span and reports how many bytes it took, so that a
 * caller can go on with the next one. ParseFrame settles type and direction from the first byte,
 * then reads the fields through a reader. Because the reader's error is sticky, fields are read
 * without checks in between and one test at the end decides. The Data of a frame is a view into
 * the input, which must outlive it. ParseJoined builds on ParseFrame and accepts a single datagram
 * frame that fills its input.
 */
#include <cstring>

#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/frame.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::wire {
namespace {

// A cursor over one frame with a sticky first error: once a read fails, the
// later ones return zero and the error is reported once at the end.
class reader {
 public:
  explicit reader(std::span<const uint8_t> b) noexcept : b_(b) {}

  const Error& Err() const noexcept { return err_; }
  size_t Off() const noexcept { return off_; }
  // The subtraction relies on off_ staying within b_. The other reads check the length before they
  // advance; Addr relies on the Len that ReadAddr returns.
  size_t Left() const noexcept { return b_.size() - off_; }
  std::span<const uint8_t> Rest() const noexcept { return b_.subspan(off_); }

  uint8_t U8() noexcept {
    if (!need(1)) return 0;
    return b_[off_++];
  }

  uint16_t U16() noexcept {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(b_[off_] << 8 | b_[off_ + 1]);
    off_ += 2;
    return v;
  }

  uint64_t V() noexcept {
    if (err_ || !need(1)) return 0;
    // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes, and the other six
    // bits start the big-endian value. For 0x41 0x01, n is 2 and the value is 0x101, or 257.
    // Longer forms than needed are accepted: 0x40 0x05 is 5.
    size_t n = size_t{1} << (b_[off_] >> 6);
    if (!need(n)) return 0;
    uint64_t v = b_[off_] & 0x3F;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | b_[off_ + i];
    off_ += n;
    return v;
  }

  // A varint length and that many bytes.
  std::span<const uint8_t> Data() noexcept {
    uint64_t n = V();
    if (err_) return {};
    // The length is compared while still 64 bits wide and before any addition, so even 2^62-1 can
    // neither be cut short by the cast nor wrap off_.
    if (n > Left()) {
      fail(ErrTruncated);
      return {};
    }
    auto d = b_.subspan(off_, static_cast<size_t>(n));
    off_ += static_cast<size_t>(n);
    return d;
  }

  RawAddr Addr() {
    if (err_) return {};
    auto a = ReadAddr(Rest());
    if (!a) {
      fail(a.error());
      return {};
    }
    off_ += a->Len;
    return std::move(a->Value);
  }

  void fail(const Error& e) noexcept {
    if (!err_) err_ = e;
  }

 private:
  bool need(size_t n) noexcept {
    if (err_) return false;
    if (n > Left()) {
      err_ = ErrTruncated;
      return false;
    }
    return true;
  }

  std::span<const uint8_t> b_;
  size_t off_ = 0;
  Error err_;
};

// A frame type numbered above this one is refused until the constant is raised.
constexpr uint8_t maxFrameType = FrameDatagramFrag;

// An unknown code becomes CodeInternal rather than an error. After a failed read the result does
// not matter, since the sticky error discards the frame.
ErrorCode readCode(reader& r) noexcept {
  ErrorCode c(r.V());
  return c.Known() ? c : CodeInternal;
}

// Types not listed may come from both sides, so a new one-way type needs a case here. A side that
// is neither value is refused for the listed types.
bool allowed(FrameType t, Side from) noexcept {
  switch (t) {
    case FrameOpen:
      return from == FromClient;
    case FrameEstablished:
    case FrameNodeStatus:
    case FrameGoaway:
      return from == FromNode;
    default:
      return true;
  }
}

// Reads and checks the pairs of an ACK_RANGES frame once, so that the
// iterator can walk them later without failing.
void readAckPairs(reader& r, Frame& f) noexcept {
  if (r.Err()) return;
  // The first test bounds the loop below, and the second keeps Largest - First from wrapping.
  if (f.Count > static_cast<uint64_t>(MaxAckRangePairs) || f.First > f.Largest) return r.fail(ErrAckRanges);
  size_t start = r.Off();
  auto all = r.Rest();
  uint64_t low = f.Largest - f.First;
  for (uint64_t i = 0; i < f.Count; ++i) {
    uint64_t gap = r.V();
    uint64_t length = r.V();
    if (r.Err()) return;
    // The order matters: low >= 2 must hold before low - 2 is taken, and gap must fit before low -
    // gap - 2 is. With Largest 10 and First 5, low is 5; gap 3 and length 0 just fit and bring low
    // to 0, while gap 4 is refused.
    if (low < 2 || gap > low - 2 || length > low - gap - 2) return r.fail(ErrAckRanges);
    low = low - gap - length - 2;
  }
  // Data covers just the pairs and is set only once they have all passed.
  f.Data = all.first(r.Off() - start);
}

}  // namespace

Result<Decoded<Frame>> ParseFrame(std::span<const uint8_t> b, Side from) {
  if (b.empty()) return ErrTruncated;
  if (b[0] > maxFrameType) return ErrFrameType;
  Frame f;
  f.Type = static_cast<FrameType>(b[0]);
  if (!allowed(f.Type, from)) return ErrDirection;

  reader r(b.subspan(1));
  switch (f.Type) {
    case FramePadding: {
      auto rest = r.Rest();
      for (uint8_t c : rest) {
        if (c != 0) return ErrPadding;
      }
      // This returns early because r has not advanced: the common ending would count only the type
      // byte.
      return Decoded<Frame>{f, b.size()};
    }
    case FramePing:
    case FrameDrain:
      break;
    case FrameAck:
      f.Largest = r.V();
      f.Delay = r.V();
      break;
    case FrameOpen:
      f.ID = r.V();
      f.Flags = r.V();
      f.Addr = r.Addr();
      break;
    case FrameEstablished:
    case FrameFlowClose:
      f.ID = r.V();
      break;
    case FrameStream:
    case FrameStreamFin:
      f.ID = r.V();
      f.Offset = r.V();
      f.Data = r.Data();
      break;
    case FrameReset:
      f.ID = r.V();
      f.Code = readCode(r);
      f.FinalSize = r.V();
      break;
    case FrameMaxStreamData:
      f.ID = r.V();
      f.Max = r.V();
      break;
    case FrameMaxData:
      f.Max = r.V();
      break;
    case FrameStreamBlocked:
      f.ID = r.V();
      f.At = r.V();
      break;
    case FrameDataBlocked:
      f.At = r.V();
      break;
    case FrameDatagram:
      f.ID = r.V();
      f.Addr = r.Addr();
      f.Data = r.Data();
      break;
    case FrameNodeStatus:
      // A load above MaxLoad is lowered to it, not refused.
      f.Load = std::min(r.V(), MaxLoad);
      f.Streams = r.V();
      f.Flags = r.V();
      f.RateDatagram = r.V();
      f.RateStream = r.V();
      break;
    case FrameGoaway:
      f.Code = readCode(r);
      break;
    case FrameClose: {
      f.Code = readCode(r);
      // A reason we cannot show is dropped, not fatal: the peer is closing
      // either way, and the bytes are consumed so a following frame still
      // parses.
      auto reason = r.Data();
      std::string_view text(reinterpret_cast<const char*>(reason.data()), reason.size());
      if (reason.size() <= MaxCloseReason && ValidUTF8(text)) f.Data = reason;
      break;
    }
    case FrameAckFor:
      f.Carrier = r.V();
      f.Largest = r.V();
      f.Delay = r.V();
      break;
    case FrameAckRanges:
      f.Largest = r.V();
      f.Delay = r.V();
      f.Count = r.V();
      f.First = r.V();
      readAckPairs(r, f);
      break;
    case FrameDatagramSeq:
      f.ID = r.V();
      f.Seq = r.U16();
      f.Addr = r.Addr();
      f.Data = r.Data();
      break;
    case FrameDatagramFrag:
      f.ID = r.V();
      f.Index = r.U8();
      f.Count = r.U8();
      f.Data = r.Data();
      // A frame cut short keeps ErrTruncated; its index and count are judged only when all reads
      // succeeded.
      if (!r.Err() && (f.Count < static_cast<uint64_t>(MinFragPieces) ||
                       f.Count > static_cast<uint64_t>(MaxFragPieces) || f.Index >= f.Count)) {
        r.fail(ErrFrag);
      }
      break;
  }
  if (r.Err()) return r.Err();
  // The extra 1 is the type byte, which the reader never saw.
  return Decoded<Frame>{std::move(f), 1 + r.Off()};
}

Result<Frame> ParseJoined(std::span<const uint8_t> frame, Side from) {
  auto p = ParseFrame(frame, from);
  // Both errors are wrapped, so a caller can match ErrJoined as well as the parse error behind it.
  if (!p) return errs::Errorf("%w: %w", ErrJoined, p.error());
  // The length test refuses trailing bytes, so two datagrams in a row fail although the first one
  // parses.
  if ((p->Value.Type != FrameDatagram && p->Value.Type != FrameDatagramSeq) || p->Len != frame.size()) {
    return ErrJoined;
  }
  return std::move(p->Value);
}

}  // namespace vrx::wire
