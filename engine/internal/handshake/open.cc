#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

Result<Opened> open(std::span<const uint8_t> message, std::span<const secret::Key> secrets, const KeyPair& key,
                    const Rand& rand) {
  if (message.size() > MaxMessageLen) return ErrSilence;
  noise::Config nc;
  nc.Prologue = bytesOf(prologue);
  nc.Static = key.dh();
  nc.Random = rand;
  Result<Opened> result = ErrSilence;
  for (size_t i = 0; i < secrets.size() && i < MaxSecrets; i++) {
    if (secrets[i].IsZero()) continue;
    nc.PSK = secrets[i].Reveal();
    auto state = noise::HandshakeState::New(nc);
    if (!state) break;
    auto payload = state->ReadMessage(message);
    if (payload) {
      result = Opened{std::move(*state), std::move(*payload), i};
      break;
    }
  }
  return result;
}

}  // namespace vrx::handshake
