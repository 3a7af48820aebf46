#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

Result<Opened> open(std::span<const uint8_t> message, std::span<const secret::Key> secrets, const KeyPair& key,
                    const Rand& rand) {
  if (message.size() > MaxMessageLen) return ErrSilence;
  noise::Config nc;
  nc.Prologue = bytesOf(prologue);
  nc.Static = key.dh();
  nc.Random = rand;
  auto base = noise::HandshakeState::New(nc);
  if (!base) return ErrSilence;
  // Every DH comes before the secret is mixed in: a forged message costs
  // them once, whatever the number of secrets tried.
  auto before = base->ReadBeforePSK(message);
  if (!before) return ErrSilence;
  auto& [shared, rest] = *before;
  for (size_t i = 0; i < secrets.size() && i < MaxSecrets; i++) {
    if (secrets[i].IsZero()) continue;
    noise::HandshakeState state = shared;
    state.SetPSK(secrets[i].Reveal());
    auto payload = state.ReadMessage(rest);
    if (payload) return Opened{std::move(state), std::move(*payload), i};
  }
  return ErrSilence;
}

}  // namespace vrx::handshake
