/*
 * Streams any Secret as the redacted text, without reading its content.
 */
#include "engine/api/secret.h"

#include <ostream>

namespace vrx::api {

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << secret::redacted; }

}  // namespace vrx::api
