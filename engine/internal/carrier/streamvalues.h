// Values of the carrier package made at start: the node's fixed answers to
// peers that speak HTTP instead of the handshake (probe.h). The send errors of
// the node's UDP carriers live beside them (nodeudp.h), the client's beside its
// UDP carrier (udpconn.h, udpdial.h).
#pragma once

#include <string>
#include <string_view>

#include "engine/internal/carrier/probe.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/record/record.h"
