// The received-number set lives with the acknowledgement machinery of
// datagram carriers; the session reaches it under its own names.
#pragma once

#include "engine/internal/congestion/recvset.h"

namespace vrx::session {

using congestion::maxRecvRanges;
using congestion::numRange;
using congestion::recvSet;

}  // namespace vrx::session
