// Values of the carrier package made at start: the node's fixed answers to
// peers that speak HTTP instead of the handshake (probe.h), and the send
// errors of the node's UDP carriers. The client's UDP values live beside its UDP carrier
// (udpconn.h, udpdial.h).
#pragma once

#include <string>
#include <string_view>

#include "engine/internal/carrier/probe.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/record/record.h"

namespace vrx::carrier {


inline const Error errNodeClosed = errs::Errorf("carrier: node UDP carrier closed: %w", netconn::ErrClosed);
inline const Error errNodeWouldBlock = errs::Errorf("carrier: node UDP send would block: %w", record::ErrWouldBlock);
inline const Error errNodeTooLarge =
    errs::Errorf("carrier: node UDP record above the path's size: %w", record::ErrTooLarge);
inline const Error errNodeHeldBack =
    errs::Errorf("carrier: node UDP probe held back by the 3x limit: %w", record::ErrWouldBlock);

}  // namespace vrx::carrier
