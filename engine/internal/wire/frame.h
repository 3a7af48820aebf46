// Session frames: the byte format of everything inside a session record.
// Records are frames laid end to end; each frame's extent follows from its
// fields, except PADDING, which runs to the end of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/buf.h"
#include "engine/internal/wire/varint.h"

namespace vrx::wire {

enum FrameType : uint8_t {
  FramePadding = 0,
  FramePing = 1,
  FrameAck = 2,
  FrameOpen = 3,
  FrameEstablished = 4,
  FrameStream = 5,
  FrameStreamFin = 6,
  FrameReset = 7,
  FrameMaxStreamData = 8,
  FrameMaxData = 9,
  FrameStreamBlocked = 10,
  FrameDataBlocked = 11,
  FrameDatagram = 12,
  FrameFlowClose = 13,
  FrameNodeStatus = 14,
  FrameDrain = 15,
  FrameGoaway = 16,
  FrameClose = 17,
  FrameAckFor = 18,
  FrameAckRanges = 19,
  FrameDatagramSeq = 20,
  FrameDatagramFrag = 21,
};

// False for PADDING and the three acknowledgement frames.
constexpr bool AckEliciting(FrameType t) noexcept {
  return t != FramePadding && t != FrameAck && t != FrameAckFor && t != FrameAckRanges;
}

// Who sent a frame.
enum Side : uint8_t {
  FromClient = 1,
  FromNode = 2,
};

// A session error code, carried in RESET, GOAWAY and CLOSE.
class ErrorCode {
 public:
  constexpr ErrorCode() noexcept = default;
  constexpr explicit ErrorCode(uint64_t v) noexcept : v_(v) {}
  constexpr uint64_t Value() const noexcept { return v_; }
  constexpr bool Known() const noexcept { return v_ <= 16; }
  // The code's name, or "ERROR_" and the number for unknown codes.
  std::string String() const;
  friend constexpr bool operator==(ErrorCode, ErrorCode) noexcept = default;

 private:
  uint64_t v_ = 0;
};

inline constexpr ErrorCode CodeNoError{0};
inline constexpr ErrorCode CodeInternal{1};
inline constexpr ErrorCode CodeProtocol{2};
inline constexpr ErrorCode CodeFlowControl{3};
inline constexpr ErrorCode CodeLimit{4};
inline constexpr ErrorCode CodeCancelled{5};
inline constexpr ErrorCode CodeDialRefused{6};
inline constexpr ErrorCode CodeDialTimeout{7};
inline constexpr ErrorCode CodeDialUnreachable{8};
inline constexpr ErrorCode CodeDNSFailed{9};
inline constexpr ErrorCode CodeForbidden{10};
inline constexpr ErrorCode CodeConnectionReset{11};
inline constexpr ErrorCode CodeSessionClosed{12};
inline constexpr ErrorCode CodeShutdown{13};
inline constexpr ErrorCode CodeReplaced{14};
inline constexpr ErrorCode CodeRevoked{15};
inline constexpr ErrorCode CodeIdle{16};

inline constexpr uint64_t MaxLoad = 1000;
inline constexpr size_t SeqLen = 2;
inline constexpr int MinFragPieces = 2;
inline constexpr int MaxFragPieces = 16;
inline constexpr int MaxAckRangePairs = 32;
// The largest ACK_RANGES frame without pairs: the room record building keeps
// for one.
inline constexpr int MinAckRangesLen = 26;
inline constexpr size_t MaxCloseReason = 256;

// A closed range of record numbers.
struct AckRange {
  uint64_t Lo = 0;
  uint64_t Hi = 0;
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

// Walks the ranges of a parsed ACK_RANGES frame, highest first, decoding the
// pairs lazily; it allocates nothing.
class AckRangeIter {
 public:
  AckRangeIter() = default;  // already done
  AckRangeIter(uint64_t largest, uint64_t first, std::span<const uint8_t> pairs, uint64_t count) noexcept
      : largest_(largest), first_(first), pairs_(pairs), left_(count), done_(false) {}

  std::optional<AckRange> Next() noexcept;

 private:
  std::optional<AckRange> finish() noexcept {
    done_ = true;
    return std::nullopt;
  }

  uint64_t largest_ = 0;
  uint64_t first_ = 0;
  std::span<const uint8_t> pairs_;
  uint64_t left_ = 0;
  uint64_t low_ = 0;
  bool started_ = false;
  bool done_ = true;
};

// One decoded frame. Only the fields its type carries are set. Data and the
// domain of Addr are views into the record that was parsed: they live as long
// as that buffer does.
struct Frame {
  FrameType Type = FramePadding;
  uint64_t ID = 0;
  uint64_t Carrier = 0;
  uint64_t Offset = 0;
  uint64_t Largest = 0;
  uint64_t Delay = 0;
  uint64_t Flags = 0;
  ErrorCode Code;
  uint64_t FinalSize = 0;
  uint64_t Max = 0;
  uint64_t At = 0;
  uint64_t Load = 0;
  uint64_t Streams = 0;
  uint64_t First = 0;
  uint64_t Count = 0;
  uint64_t Index = 0;
  uint64_t RateDatagram = 0;
  uint64_t RateStream = 0;
  uint16_t Seq = 0;
  // The payload of STREAM, STREAM_FIN, DATAGRAM and DATAGRAM_SEQ, the piece
  // of DATAGRAM_FRAG, the reason of CLOSE, the raw pairs of ACK_RANGES.
  std::span<const uint8_t> Data;
  RawAddr Addr;

  // The ranges of an ACK_RANGES frame; a done iterator for other types.
  AckRangeIter AckRanges() const noexcept;
};

// Encoders. Each appends one frame. Numbers above MaxVarint give
// ErrVarintRange and addresses are validated (ErrInvalidAddr) before
// anything is written; on an error the buffer is left as it came.
void AppendPing(Buf& b);
void AppendDrain(Buf& b);
// A PADDING frame of n bytes in all; nothing for n <= 0.
void AppendPadding(Buf& b, int64_t n);
Result<void> AppendAck(Buf& b, uint64_t largest, uint64_t delay);
Result<void> AppendAckFor(Buf& b, uint64_t carrier, uint64_t largest, uint64_t delay);
// ranges must be largest first with at least one number missing between
// two; writes as many as fit in room bytes (at most 33) and returns how many.
Result<int> AppendAckRanges(Buf& b, uint64_t delay, std::span<const AckRange> ranges, int64_t room);
Result<void> AppendOpen(Buf& b, uint64_t id, uint64_t flags, const Addr& addr);
Result<void> AppendEstablished(Buf& b, uint64_t id);
// The head of a STREAM (or STREAM_FIN) frame announcing n data bytes, which
// the caller appends itself.
Result<void> AppendStreamHeader(Buf& b, uint64_t id, uint64_t offset, int64_t n, bool fin);
Result<void> AppendReset(Buf& b, uint64_t id, ErrorCode code, uint64_t finalSize);
Result<void> AppendMaxStreamData(Buf& b, uint64_t id, uint64_t max);
Result<void> AppendMaxData(Buf& b, uint64_t max);
Result<void> AppendStreamBlocked(Buf& b, uint64_t id, uint64_t at);
Result<void> AppendDataBlocked(Buf& b, uint64_t at);
Result<void> AppendDatagram(Buf& b, uint64_t flow, const Addr& addr, std::span<const uint8_t> data);
Result<void> AppendFlowClose(Buf& b, uint64_t flow);
// The values go out unchanged; limiting load to MaxLoad is the caller's.
Result<void> AppendNodeStatus(Buf& b, uint64_t load, uint64_t streams, uint64_t flags, uint64_t rateDatagram,
                              uint64_t rateStream);
Result<void> AppendGoaway(Buf& b, ErrorCode code);
// The reason is made valid UTF-8 and cut to MaxCloseReason bytes at a
// character boundary.
Result<void> AppendClose(Buf& b, ErrorCode code, std::string_view reason);
// ErrFrag unless 2 <= count <= 16 and 0 <= index < count.
Result<void> AppendDatagramFrag(Buf& b, uint64_t id, int index, int count, std::span<const uint8_t> piece);

// Datagram numbering. AppendNumbered appends the DATAGRAM_SEQ form of an
// encoded DATAGRAM frame; it appends nothing and returns false when frame is
// not a DATAGRAM frame with a complete flow ID.
bool AppendNumbered(Buf& b, std::span<const uint8_t> frame, uint16_t seq);
// Turns the DATAGRAM frame that fills frame into DATAGRAM_SEQ in place,
// two bytes longer: ErrFrameType when it is no DATAGRAM frame with a complete
// flow ID, ErrTruncated without 2 bytes of spare capacity.
Result<void> NumberInPlace(Buf& frame, uint16_t seq);

// Sizes, so that records are filled without trial encoding.
// The largest n whose STREAM frame fits in room bytes; -1 when not even an
// empty one fits.
int64_t StreamRoom(uint64_t id, uint64_t offset, int64_t room) noexcept;
int64_t DatagramLen(uint64_t flow, const Addr& addr, int64_t n) noexcept;
int64_t FragHeaderLen(uint64_t id, int index, int64_t n) noexcept;

// Decodes the frame at the start of b as sent by from (a reader passes its
// peer's side). Len is the number of bytes the frame took: all of b for
// PADDING.
Result<Decoded<Frame>> ParseFrame(std::span<const uint8_t> b, Side from);
// Parses the joined pieces of a fragment set, which must be exactly one
// DATAGRAM or DATAGRAM_SEQ frame using every byte; else ErrJoined, wrapping
// the parse error when there was one.
Result<Frame> ParseJoined(std::span<const uint8_t> frame, Side from);

}  // namespace vrx::wire
