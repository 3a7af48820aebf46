// Reading the two ends' frames: the server's requests, strictly, and the
// client's answers and events, leniently (unknown keys are skipped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/envelope.h"

namespace vrx::api {

// A request envelope, or the id to refuse it with: the frame's "id" read
// leniently (0 when it cannot be read) and whether the request is
// malformed ("not a request object") or has no method ("no method").
struct DecodedRequest {
  Request Req;
  std::optional<api::Error> Refusal;
};
DecodedRequest decodeRequest(std::string_view frame);

// A frame the client received: an answer (ID set) or an event (Event not
// empty).
struct Incoming {
  std::optional<uint64_t> ID;
  RawJSON Result;
  std::optional<api::Error> Error;
  std::string Event;
  RawJSON Data;
};
// ErrInvalid when the frame is not one JSON object of that shape.
Result<Incoming> decodeIncoming(std::string_view frame);

}  // namespace vrx::api
