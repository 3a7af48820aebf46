// The three envelopes of the control protocol and its error record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/codec.h"

namespace vrx::api {

// A method's failure as the response carries it. Its error value (Err)
// reads "code: message" and is found again with errs::As<CallError>.
struct Error {
  std::string Code;
  std::string Message;

  std::string Text() const { return Code + ": " + Message; }
  vrx::Error Err() const;

  static constexpr auto Fields() {
    return std::tuple{api::Member("code", &Error::Code), api::Member("message", &Error::Message)};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

// The typed error value of an Error.
struct CallError {
  api::Error Value;
  std::string Message() const { return Value.Text(); }
};

inline vrx::Error Error::Err() const { return errs::Make(CallError{*this}); }

struct Request {
  uint64_t ID = 0;     // chosen by the client, echoed in the response
  std::string Method;  // e.g. "status.get"
  RawJSON Params;      // decoded by the method with Decode

  static constexpr auto Fields() {
    return std::tuple{Member("id", &Request::ID), Member("method", &Request::Method),
                      Member("params", &Request::Params, omitEmpty)};
  }
};

// Either Result or Error, never both. ID is 0 when the request's could not
// be read.
struct Response {
  uint64_t ID = 0;
  RawJSON Result;
  std::optional<api::Error> Error;

  static constexpr auto Fields() {
    return std::tuple{Member("id", &Response::ID), Member("result", &Response::Result, omitEmpty),
                      Member("error", &Response::Error, omitEmpty)};
  }
};

// A pushed event. A client takes any frame with a non-empty "event" as one.
// (The members are named for their JSON keys' meaning: a C++ member cannot
// share its record's name.)
struct Event {
  std::string Topic;  // "status" or "stats"
  RawJSON Data;

  static constexpr auto Fields() { return std::tuple{Member("event", &Event::Topic), Member("data", &Event::Data)}; }
};

// The parameters of "events.subscribe" and "events.unsubscribe".
struct Topics {
  std::vector<std::string> List;

  static constexpr auto Fields() { return std::tuple{Member("topics", &Topics::List)}; }
};

}  // namespace vrx::api
