// The node's control protocol: one request and one answer per connection on
// a local stream socket, each a length-prefixed JSON object. Frames, strict
// decoding and answer codes, free of I/O so both ends and the fuzzer share
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/jsonx/record.h"
#include "engine/internal/node/errors.h"

namespace vrx::node {

inline constexpr size_t controlHeaderLen = 4;
inline constexpr size_t controlMaxMessage = 65536;
inline constexpr std::chrono::seconds controlRetry{10};
inline constexpr size_t controlMaxConns = 4;
inline constexpr std::chrono::seconds controlExchange{5};
inline constexpr std::chrono::milliseconds controlReplyReserve{500};
inline constexpr std::chrono::seconds controlLogEvery{60};
inline constexpr std::chrono::seconds acceptLogEvery{1};
inline constexpr std::chrono::milliseconds acceptBackoff{50};
inline constexpr std::chrono::seconds staleProbeLimit{1};

// The error of an answer: its text is the message, and it tests as the
// node's error that its code stands for.
struct ControlError {
  std::string Code;
  std::string MessageText;
  std::string Message() const { return MessageText; }
  Error Unwrap() const;
};

// Deepest nesting of objects and arrays in a request.
inline constexpr size_t controlMaxNesting = 32;

struct controlRequest {
  uint64_t ID = 0;
  std::string Method;
  jsonx::RawJSON Params;  // as written; empty when absent

  static constexpr auto Fields() {
    return std::tuple{jsonx::Member("id", &controlRequest::ID), jsonx::Member("method", &controlRequest::Method),
                      jsonx::Member("params", &controlRequest::Params)};
  }
};

// The payload's length from a frame header, or the frame error.
Result<uint32_t> controlFrameLength(std::span<const uint8_t, controlHeaderLen> header);
// A whole frame: the value as compact JSON behind its length.
Result<std::string> encodeControlFrame(const boost::json::value& v);

// The shape a request and its parameters must have: an object from the
// first byte to the last.
Result<void> controlObjectShape(std::string_view payload, bool whole);

// Exactly one JSON object, nothing after its closing brace, read strictly
// into dst: keys given twice in some letter case and members dst does not
// have are refused.
template <class T>
Result<void> decodeStrict(std::string_view payload, T& dst) {
  if (auto r = controlObjectShape(payload, false); !r) return r;
  if (auto r = jsonx::DecodeStrict(payload, dst, controlMaxNesting); !r)
    return errs::Errorf("%w: %w", ErrControlRequest, r.error());
  return controlObjectShape(payload, true);
}

// The request, or the error with the id that could be read (0 when none).
std::pair<controlRequest, Error> decodeControlRequest(std::string_view payload);

std::string controlCode(const Error& err);
boost::json::value failure(uint64_t id, const Error& err);
boost::json::value success(uint64_t id, boost::json::value result);

// Where the control socket lives: explicit, else $RUNTIME_DIRECTORY's first
// directory, else /run/vrx-node.
std::string ControlPath(std::string_view explicitPath);

// Log records of a recurring failure, at most one per interval.
struct logThrottle {
  std::optional<std::chrono::steady_clock::time_point> last;
  int64_t suppressed = 0;
  std::pair<int64_t, bool> allow(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration every);
};

// The answer's checks as the client makes them: shape, error member, id and
// (when one is expected) a result.
Result<boost::json::value> decodeAnswer(std::string_view payload, bool wantResult);

}  // namespace vrx::node
