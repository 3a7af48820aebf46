/*
 * Converts between a message's size and its length prefix, holding both directions to
 * MaxMessageLen.
 */
#include "engine/internal/handshake/message.h"

namespace vrx::handshake {

Result<std::vector<uint8_t>> frameMessage(std::span<const uint8_t> message) {
  if (message.size() > MaxMessageLen) return ErrMessageLen;
  std::vector<uint8_t> out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<uint8_t>(message.size() >> 8));
  out.push_back(static_cast<uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Result<size_t> messageLength(std::span<const uint8_t, 2> head) {
  // The shift binds tighter than the OR: head {0x01, 0x02} gives 256 | 2 = 258.
  const size_t n = size_t{head[0]} << 8 | head[1];
  if (n > MaxMessageLen) return ErrMessageLen;
  return n;
}

}  // namespace vrx::handshake
