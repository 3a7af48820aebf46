/*
 * Renders a failed direct dial as text: its cause, then the underlying error.
 */
#include "engine/internal/inbound/errors.h"

namespace vrx::inbound {

std::string DialError::Message() const {
  return std::string("inbound: direct dial ") + outbound::String(Cause) + ": " + Err.Message();
}

}  // namespace vrx::inbound
