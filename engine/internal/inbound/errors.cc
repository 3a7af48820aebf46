#include "engine/internal/inbound/errors.h"

namespace vrx::inbound {

std::string CauseName(Cause c) {
  switch (c) {
    case Cause::Refused:
      return "refused";
    case Cause::HostUnreachable:
      return "host unreachable";
    case Cause::NetUnreachable:
      return "network unreachable";
    case Cause::TimedOut:
      return "timed out";
    default:
      return "failed";
  }
}

std::string DialError::Message() const { return "inbound: direct dial " + CauseName(Cause) + ": " + Err.Message(); }

}  // namespace vrx::inbound
