/*
 * Runs the client's side of the handshake. Initiate builds message 1 and returns it with an
 * Initiator that holds the Noise state. Complete feeds the node's reply to that same state and
 * yields the Welcome and the record keys. The Initiator also keeps the offered ciphers and the
 * transport, because the reply is judged against them.
 */
#include "engine/internal/handshake/payload.h"

namespace vrx::handshake {

// Code 0 and codes past the table fall back to the number: 5 gives "SESSION_UNKNOWN", 7 gives
// "REFUSAL_7".
std::string RefusalCode::String() const {
  static constexpr std::string_view names[] = {"",       "VERSION",         "REVOKED",   "LOCKED",
                                               "DEVICE_LIMIT", "SESSION_UNKNOWN", "OVERLOADED"};
  if (value >= 1 && value < std::size(names)) return std::string(names[value]);
  return "REFUSAL_" + std::to_string(value);
}

std::string RefusedError::Message() const {
  std::string s = "handshake: refused: " + Code.String();
  if (!Msg.empty()) s += ": " + Msg;
  return s;
}

Result<std::pair<Initiator, std::vector<uint8_t>>> Initiate(const Config& cfg) {
  auto pad = padding(cfg.Rand);
  if (!pad) return pad.error();

  Hello hello;
  hello.Version = Version;
  hello.Timestamp = cfg.Timestamp;
  hello.Ciphers = cfg.Ciphers;
  hello.Intent = cfg.Intent;
  hello.Session = cfg.Session;
  hello.StreamWindow = cfg.StreamWindow;
  hello.SessionWindow = cfg.SessionWindow;
  hello.DeviceName = deviceName(cfg.DeviceName);
  hello.Transport = cfg.Transport;
  std::vector<uint8_t> payload;
  if (auto r = hello.appendTo(payload, *pad); !r) return r.error();

  // A zero key counts as unset and ends the call before any Noise state exists.
  if (cfg.Secret.IsZero() || cfg.Device.Private.IsZero()) return ErrKey;
  noise::Config nc;
  nc.Initiator = true;
  nc.Prologue = bytesOf(prologue);
  nc.PSK = cfg.Secret.Reveal();
  nc.Static = cfg.Device.dh();
  nc.RemoteStatic = cfg.NodeKey;
  nc.Random = cfg.Rand;
  auto state = noise::HandshakeState::New(nc);
  if (!state) return state.error();
  std::vector<uint8_t> msg;
  if (auto r = state->WriteMessage(payload, msg); !r) return r.error();
  // Checked on the finished message, since Noise adds its own bytes to the payload.
  if (msg.size() > MaxMessageLen) return ErrMessageLen;
  return std::pair{Initiator(std::move(*state), cfg.Ciphers, cfg.Transport), std::move(msg)};
}

Result<std::pair<Welcome, Keys>> Initiator::Complete(std::span<const uint8_t> message) {
  if (message.size() > MaxMessageLen) return ErrMessageLen;
  // Checked before the Noise state sees the message: a low-order ephemeral
  // key would make "ee" and "se" independent of the node's secrets.
  if (message.size() < noise::DHLen || lowOrder(message.first<noise::DHLen>())) return ErrHandshake;
  auto payload = state_.ReadMessage(message);
  // Failed reads and an unfinished pattern share one error. Split below needs the pattern to be
  // finished.
  if (!payload || !state_.Finished()) return ErrHandshake;

  // A refusal arrives as an error here, so no keys are derived for it.
  auto welcome = decodeReply(*payload, offered_, transport_ == TransportUDP);
  if (!welcome) return welcome.error();
  auto [c2s, s2c] = state_.Split();
  auto keys = deriveKeys(welcome->Cipher, state_.HandshakeHash(), c2s, s2c, true);
  if (!keys) return keys.error();
  return std::pair{std::move(*welcome), std::move(*keys)};
}

}  // namespace vrx::handshake
