// The node's responder from message 1 to message 2. The first byte picks
// what the rest is: message 1 as it arrives, or a Hello payload that a
// genuine device seals into message 1, so that everything behind the Noise
// layer is reached too. The next byte picks the registry's answers.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/handshake/responder.h"

namespace hs = vrx::handshake;

namespace {

using Bytes = std::vector<uint8_t>;

vrx::secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return vrx::secret::KeyFromArray(b);
}

struct Setup {
  hs::KeyPair device = *hs::KeyPairFrom(keyOf(0x11));
  hs::Responder r;
  std::vector<vrx::secret::Key> secrets{keyOf(0x33), keyOf(0x34)};

  Setup() {
    r.Key = *hs::KeyPairFrom(keyOf(0x22));
    r.Secrets = [this] { return secrets; };
  }

  Bytes seal(std::span<const uint8_t> payload, bool older) const {
    vrx::noise::Config nc;
    nc.Initiator = true;
    nc.Prologue = hs::bytesOf(hs::prologue);
    nc.PSK = secrets[older ? 1 : 0].Reveal();
    nc.Static = device.dh();
    nc.RemoteStatic = r.Key.Public;
    auto st = vrx::noise::HandshakeState::New(nc);
    Bytes msg;
    if (!st || !st->WriteMessage(payload, msg)) std::abort();
    return msg;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size < 2) return 0;
  const uint8_t mode = data[0], answers = data[1];
  std::span<const uint8_t> rest(data + 2, size - 2);
  const Bytes msg1 = mode & 1 ? s.seal(rest, mode & 2) : Bytes(rest.begin(), rest.end());
  s.r.HasAES = mode & 4;

  hs::Exchange x = s.r.Begin(msg1, mode & 8 ? 7 : 0);
  const auto status = static_cast<hs::DeviceStatus>(answers % 3);
  while (x.Next() != hs::Exchange::needNothing) {
    switch (x.Next()) {
      case hs::Exchange::needDevice:
        if (answers & 0x04) {
          x.DeviceFound(hs::ErrOverloaded);
        } else {
          x.DeviceFound(hs::DeviceRecord{status, answers & 0x08 ? nullptr : hs::NewReplayFilter()});
        }
        break;
      case hs::Exchange::needEnroll:
        if (answers & 0x10) {
          x.Enrolled(hs::ErrLocked);
        } else {
          x.Enrolled(answers & 0x20 ? nullptr : hs::NewReplayFilter());
        }
        break;
      case hs::Exchange::needAttach:
        if (answers & 0x40) {
          x.Attached(answers & 0x80 ? hs::ErrReplay : hs::ErrSessionUnknown);
        } else {
          x.Attached(hs::Attachment{{}, true, false, 1});
        }
        break;
      case hs::Exchange::needNothing: break;
    }
  }
  hs::Answer a = x.Finish();
  // Outcomes the callers rely on: an admission always has a message; a
  // silence never has one.
  if (a.Accepted && (a.Message2.empty() || a.Err)) std::abort();
  if (vrx::errs::Is(a.Err, hs::ErrSilence) && !a.Message2.empty()) std::abort();
  if (a.Message2.size() > hs::MaxMessageLen) std::abort();
  return 0;
}
