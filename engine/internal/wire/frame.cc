/*
 * Writes session frames into a Buf and computes how many bytes they take. An encoder that can
 * refuse its arguments does so first, then works out the exact size, grows the buffer once and
 * fills the new bytes through a writer, so a refused frame leaves nothing behind. Frames that are
 * only a type byte and varints share appendVarints; those with an address, a payload or
 * single-byte fields size themselves. AckRangeIter reads back the pairs that AppendAckRanges lays
 * down, and the numbering functions rework a DATAGRAM that is already encoded.
 */
#include "engine/internal/wire/frame.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>

#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::wire {
namespace {

// Indexed by the code's value, so the order is fixed. There must be a name for each value Known()
// accepts (0 to 16), because String() indexes without a further check.
constexpr std::string_view codeNames[] = {
    "NO_ERROR",      "INTERNAL",       "PROTOCOL",         "FLOW_CONTROL", "LIMIT",
    "CANCELLED",     "DIAL_REFUSED",   "DIAL_TIMEOUT",     "DIAL_UNREACHABLE",
    "DNS_FAILED",    "FORBIDDEN",      "CONNECTION_RESET", "SESSION_CLOSED",
    "SHUTDOWN",      "REPLACED",       "REVOKED",          "IDLE",
};

bool inRange(std::initializer_list<uint64_t> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](uint64_t v) { return v <= MaxVarint; });
}

// Must agree with what PutVarint writes: encoders pass this sum to Grow and then write unchecked.
int varintsLen(std::initializer_list<uint64_t> values) noexcept {
  int n = 0;
  for (uint64_t v : values) n += VarintLen(v);
  return n;
}

// Sequential writes into bytes that were grown for exactly this frame.
struct writer {
  // The next byte to write. Nothing here checks an end, so the size given to Grow has to equal the
  // bytes written.
  uint8_t* p;
  void U8(uint8_t v) noexcept { *p++ = v; }
  void V(uint64_t v) noexcept { p = PutVarint(p, v); }
  void Bytes(std::span<const uint8_t> d) noexcept {
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!d.empty()) std::memcpy(p, d.data(), d.size());
    p += d.size();
  }
  void Addr(const wire::Addr& a) noexcept { p = PutAddr(p, a); }
};

// Frames made of the type byte and varints only.
Result<void> appendVarints(Buf& b, FrameType t, std::initializer_list<uint64_t> values) {
  // Checked before Grow, since bytes already grown would stay in the buffer after an error. For
  // ACK with largest 64 and delay 1 the size is 1 + 2 + 1 = 4.
  if (!inRange(values)) return ErrVarintRange;
  writer w{b.Grow(1 + varintsLen(values))};
  w.U8(t);
  for (uint64_t v : values) w.V(v);
  return {};
}

// The reason as CLOSE carries it: each run of invalid UTF-8 bytes replaced by
// U+FFFD, then cut to MaxCloseReason bytes without splitting a character.
// scratch holds the text only when it had to change.
std::string_view closeReason(std::string_view reason, std::string& scratch) {
  if (!ValidUTF8(reason)) {
    bool inBad = false;
    for (size_t i = 0; i < reason.size();) {
      size_t n = RuneLen(reason.substr(i));
      if (n == 0) {
        // Only the first bad byte of a run adds a replacement: "a", FF, FE, 80, "b" becomes "a",
        // one U+FFFD, "b".
        if (!inBad) scratch += "\xEF\xBF\xBD";
        inBad = true;
        ++i;
        continue;
      }
      inBad = false;
      scratch.append(reason.substr(i, n));
      i += n;
    }
    // The result may now view scratch, which is why the caller owns it and must keep it until the
    // frame is written.
    reason = scratch;
  }
  // Cutting comes last because a replacement takes 3 bytes and can lengthen the text: 255 letters
  // and one bad byte grow to 258, then are cut to 255.
  return CutUTF8(reason, MaxCloseReason);
}

// The flow ID's extent in an encoded DATAGRAM frame; 0 when frame is not one.
size_t datagramHead(std::span<const uint8_t> frame) {
  if (frame.empty() || frame[0] != FrameDatagram) return 0;
  auto id = ReadVarint(frame.subspan(1));
  if (!id) return 0;
  // The type byte plus the ID: flow 300 takes a 2-byte varint, so the head is 3. A real head is at
  // least 2, which leaves 0 free to mean none.
  return 1 + id->Len;
}

}  // namespace

std::string ErrorCode::String() const {
  if (Known()) return std::string(codeNames[v_]);
  return "ERROR_" + std::to_string(v_);
}

// The first call answers from Largest and First alone; each later call decodes one gap and length
// pair relative to low_. Running out of pairs, a cut varint or a range that would fall below 0 all
// end the walk for good.
std::optional<AckRange> AckRangeIter::Next() noexcept {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    if (largest_ < first_) return finish();
    low_ = largest_ - first_;
    return AckRange{low_, largest_};
  }
  if (left_ == 0) return finish();
  auto gap = ReadVarint(pairs_);
  if (!gap) return finish();
  auto length = ReadVarint(pairs_.subspan(gap->Len));
  if (!length) return finish();
  // Testing low_ < 2 first keeps low_ - 2 from wrapping around.
  if (low_ < 2 || gap->Value > low_ - 2) return finish();
  // A gap of 0 still means one missing number, hence the 2. After range 5-10, gap 3 and length 0
  // give hi = 5 - 3 - 2 = 0, the range 0-0.
  uint64_t hi = low_ - gap->Value - 2;
  if (hi < length->Value) return finish();
  pairs_ = pairs_.subspan(gap->Len + length->Len);
  --left_;
  low_ = hi - length->Value;
  return AckRange{low_, hi};
}

AckRangeIter Frame::AckRanges() const noexcept {
  if (Type != FrameAckRanges) return {};
  return AckRangeIter(Largest, First, Data, Count);
}

void AppendPing(Buf& b) { *b.Grow(1) = FramePing; }

void AppendDrain(Buf& b) { *b.Grow(1) = FrameDrain; }

void AppendPadding(Buf& b, int64_t n) {
  if (n <= 0) return;
  // The type byte of PADDING is 0 too, so one fill writes the whole frame.
  std::memset(b.Grow(static_cast<size_t>(n)), 0, static_cast<size_t>(n));
}

Result<void> AppendAck(Buf& b, uint64_t largest, uint64_t delay) {
  return appendVarints(b, FrameAck, {largest, delay});
}

Result<void> AppendAckFor(Buf& b, uint64_t carrier, uint64_t largest, uint64_t delay) {
  return appendVarints(b, FrameAckFor, {carrier, largest, delay});
}

// The whole list is checked before any of it is measured, so a bad range is refused even if it
// would not have fitted.
Result<int> AppendAckRanges(Buf& b, uint64_t delay, std::span<const AckRange> ranges, int64_t room) {
  if (ranges.empty()) return errAckOrder;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const AckRange& r = ranges[i];
    if (r.Hi > MaxVarint) return ErrVarintRange;
    if (r.Hi < r.Lo) return errAckOrder;
    if (i > 0) {
      uint64_t prevLo = ranges[i - 1].Lo;
      // After this check the gaps computed below cannot wrap. With 10-20 before it, a range may
      // reach 8 at most; 9 would touch its neighbour.
      if (prevLo < 2 || r.Hi > prevLo - 2) return errAckOrder;
    }
  }
  if (delay > MaxVarint) return ErrVarintRange;

  uint64_t largest = ranges[0].Hi, first = ranges[0].Hi - ranges[0].Lo;
  // The fixed 1 after the delay is the pair count, at most 32 and so always a 1-byte varint.
  int64_t size = 1 + VarintLen(largest) + VarintLen(delay) + 1 + VarintLen(first);
  if (room < size) return errAckRoom;
  size_t n = 1;
  // n counts ranges including the first, which is not a pair, so it can reach 33.
  while (n < ranges.size() && n <= static_cast<size_t>(MaxAckRangePairs)) {
    const AckRange& r = ranges[n];
    int64_t cost = VarintLen(ranges[n - 1].Lo - r.Hi - 2) + VarintLen(r.Hi - r.Lo);
    // Stops instead of trying a later, smaller range: each gap is measured from the range directly
    // before it.
    if (size + cost > room) break;
    size += cost;
    ++n;
  }

  writer w{b.Grow(static_cast<size_t>(size))};
  w.U8(FrameAckRanges);
  w.V(largest);
  w.V(delay);
  w.V(n - 1);
  w.V(first);
  for (size_t i = 1; i < n; ++i) {
    w.V(ranges[i - 1].Lo - ranges[i].Hi - 2);
    w.V(ranges[i].Hi - ranges[i].Lo);
  }
  return static_cast<int>(n);
}

Result<void> AppendOpen(Buf& b, uint64_t id, uint64_t flags, const Addr& addr) {
  if (!inRange({id, flags})) return ErrVarintRange;
  if (auto r = addr.Validate(); !r) return r;
  writer w{b.Grow(1 + varintsLen({id, flags}) + AddrLen(addr))};
  w.U8(FrameOpen);
  w.V(id);
  w.V(flags);
  w.Addr(addr);
  return {};
}

Result<void> AppendEstablished(Buf& b, uint64_t id) { return appendVarints(b, FrameEstablished, {id}); }

Result<void> AppendStreamHeader(Buf& b, uint64_t id, uint64_t offset, int64_t n, bool fin) {
  // The data must end at or below MaxVarint. The first two tests keep the cast and the subtraction
  // valid; offset MaxVarint passes with n = 0 and fails with n = 1.
  if (n < 0 || offset > MaxVarint || static_cast<uint64_t>(n) > MaxVarint - offset) return ErrVarintRange;
  return appendVarints(b, fin ? FrameStreamFin : FrameStream, {id, offset, static_cast<uint64_t>(n)});
}

Result<void> AppendReset(Buf& b, uint64_t id, ErrorCode code, uint64_t finalSize) {
  return appendVarints(b, FrameReset, {id, code.Value(), finalSize});
}

Result<void> AppendMaxStreamData(Buf& b, uint64_t id, uint64_t max) {
  return appendVarints(b, FrameMaxStreamData, {id, max});
}

Result<void> AppendMaxData(Buf& b, uint64_t max) { return appendVarints(b, FrameMaxData, {max}); }

Result<void> AppendStreamBlocked(Buf& b, uint64_t id, uint64_t at) {
  return appendVarints(b, FrameStreamBlocked, {id, at});
}

Result<void> AppendDataBlocked(Buf& b, uint64_t at) { return appendVarints(b, FrameDataBlocked, {at}); }

Result<void> AppendDatagram(Buf& b, uint64_t flow, const Addr& addr, std::span<const uint8_t> data) {
  // Also bounds the data length to 2^62-1, so the conversion to int64_t below stays positive.
  if (!inRange({flow, data.size()})) return ErrVarintRange;
  if (auto r = addr.Validate(); !r) return r;
  writer w{b.Grow(static_cast<size_t>(DatagramLen(flow, addr, static_cast<int64_t>(data.size()))))};
  w.U8(FrameDatagram);
  w.V(flow);
  w.Addr(addr);
  w.V(data.size());
  w.Bytes(data);
  return {};
}

Result<void> AppendFlowClose(Buf& b, uint64_t flow) { return appendVarints(b, FrameFlowClose, {flow}); }

Result<void> AppendNodeStatus(Buf& b, uint64_t load, uint64_t streams, uint64_t flags, uint64_t rateDatagram,
                              uint64_t rateStream) {
  return appendVarints(b, FrameNodeStatus, {load, streams, flags, rateDatagram, rateStream});
}

Result<void> AppendGoaway(Buf& b, ErrorCode code) { return appendVarints(b, FrameGoaway, {code.Value()}); }

Result<void> AppendClose(Buf& b, ErrorCode code, std::string_view reason) {
  if (code.Value() > MaxVarint) return ErrVarintRange;
  std::string scratch;
  // Cleaned before sizing, because both the length field and Grow count the text as sent.
  std::string_view r = closeReason(reason, scratch);
  writer w{b.Grow(1 + VarintLen(code.Value()) + VarintLen(r.size()) + r.size())};
  w.U8(FrameClose);
  w.V(code.Value());
  w.V(r.size());
  w.Bytes({reinterpret_cast<const uint8_t*>(r.data()), r.size()});
  return {};
}

Result<void> AppendDatagramFrag(Buf& b, uint64_t id, int index, int count, std::span<const uint8_t> piece) {
  if (!inRange({id, piece.size()})) return ErrVarintRange;
  // The upper limit of 16 also makes the single-byte casts of index and count lossless.
  if (count < MinFragPieces || count > MaxFragPieces || index < 0 || index >= count) return ErrFrag;
  writer w{b.Grow(static_cast<size_t>(FragHeaderLen(id, index, static_cast<int64_t>(piece.size()))) +
                  piece.size())};
  w.U8(FrameDatagramFrag);
  w.V(id);
  w.U8(static_cast<uint8_t>(index));
  w.U8(static_cast<uint8_t>(count));
  w.V(piece.size());
  w.Bytes(piece);
  return {};
}

bool AppendNumbered(Buf& b, std::span<const uint8_t> frame, uint16_t seq) {
  size_t head = datagramHead(frame);
  if (head == 0) return false;
  writer w{b.Grow(frame.size() + SeqLen)};
  w.U8(FrameDatagramSeq);
  // The encoded flow ID is copied as it stands, without the old type byte; the number goes between
  // it and the address, high byte first.
  w.Bytes(frame.subspan(1, head - 1));
  w.U8(static_cast<uint8_t>(seq >> 8));
  w.U8(static_cast<uint8_t>(seq));
  w.Bytes(frame.subspan(head));
  return true;
}

Result<void> NumberInPlace(Buf& frame, uint16_t seq) {
  size_t head = datagramHead(frame.Bytes());
  if (head == 0) return ErrFrameType;
  // Tested before growing, so a vector is refused as well when it would have to reallocate.
  if (frame.Spare() < SeqLen) return ErrTruncated;
  size_t rest = frame.Len() - head;
  frame.Grow(SeqLen);
  uint8_t* p = frame.Bytes().data();
  // The tail moves before the number is written over its old start; source and target overlap,
  // hence memmove.
  std::memmove(p + head + SeqLen, p + head, rest);
  p[0] = FrameDatagramSeq;
  p[head] = static_cast<uint8_t>(seq >> 8);
  p[head + 1] = static_cast<uint8_t>(seq);
  return {};
}

int64_t StreamRoom(uint64_t id, uint64_t offset, int64_t room) noexcept {
  const int64_t head = VarintLen(id) + VarintLen(offset) + 1;
  // Needs one byte beyond the head for the length field. Returning here also keeps very negative
  // rooms out of the subtraction.
  if (room <= head) return -1;
  const int64_t avail = room - head;
  // A shorter length field can only help, so this settles within a few
  // steps; no length beyond what a varint holds can be written at all.
  for (int64_t n = std::min<int64_t>(avail - 1, static_cast<int64_t>(MaxVarint));; --n) {
    if (n <= avail - VarintLen(static_cast<uint64_t>(n))) return n;
  }
}

int64_t DatagramLen(uint64_t flow, const Addr& addr, int64_t n) noexcept {
  // A negative length counts as none, and a size past the type's range
  // saturates, so that a caller's check against a limit stays right.
  const uint64_t len = n < 0 ? 0 : static_cast<uint64_t>(n);
  const uint64_t head = 1 + static_cast<uint64_t>(VarintLen(flow)) + AddrLen(addr) + static_cast<uint64_t>(VarintLen(len));
  // Compares against the limit minus head, so the sum is never formed when it would overflow.
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - head) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(head + len);
}

int64_t FragHeaderLen(uint64_t id, int index, int64_t n) noexcept {
  // The 3 is the type, index and count, one byte each whatever the index is.
  return 3 + VarintLen(id) + VarintLen(static_cast<uint64_t>(n));
}

}  // namespace vrx::wire
