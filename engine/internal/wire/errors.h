// The errors of the frame codec and of destination addresses. Callers test
// them by identity (errs::Is), never by text.
#pragma once

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::wire {

inline const Error ErrTruncated = errs::New("wire: truncated");
inline const Error ErrFrameType = errs::New("wire: unknown frame type");
inline const Error ErrDirection = errs::New("wire: frame not allowed in this direction");
inline const Error ErrPadding = errs::New("wire: non-zero byte after padding");
inline const Error ErrAckRanges = errs::New("wire: ACK_RANGES with more than 32 pairs or a range below 0");
inline const Error ErrFrag =
    errs::New("wire: DATAGRAM_FRAG with a count outside 2-16 or an index at or above it");
inline const Error ErrJoined = errs::New("wire: joined pieces are not exactly one datagram frame");
inline const Error ErrVarintRange = errs::New("wire: value above 2^62-1");
inline const Error ErrAddrType = errs::New("wire: unknown address type");
inline const Error ErrInvalidAddr = errs::New("wire: invalid address");

// The two ways a list handed to AppendAckRanges can be unusable; both count
// as ErrAckRanges.
inline const Error errAckOrder = errs::Errorf("%w: ranges not largest first, ordered and apart", ErrAckRanges);
inline const Error errAckRoom = errs::Errorf("%w: no room for its first range", ErrAckRanges);

}  // namespace vrx::wire
