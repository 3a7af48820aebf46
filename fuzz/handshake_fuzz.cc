// The handshake's readers of outside input: the node's opening of message 1
// and reading of the Hello, and the client's reading of message 2 and of the
// Welcome or refusal inside it. The first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/internal/handshake/payload.h"

namespace hs = vrx::handshake;

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool ok) {
  if (!ok) std::abort();
}

// Keys made of one repeated byte are the same in each process, so a saved input meets the same
// keys when it is replayed.
vrx::secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return vrx::secret::KeyFromArray(b);
}

// The member initializers run in order before the constructor body, so the keys and ciphers exist
// by the time the body copies them into the config.
struct Setup {
  hs::KeyPair device = *hs::KeyPairFrom(keyOf(0x11));
  hs::KeyPair node = *hs::KeyPairFrom(keyOf(0x22));
  vrx::secret::Key secrets[2] = {keyOf(0x33), keyOf(0x34)};
  std::vector<vrx::record::Cipher> offered = {vrx::record::AES256GCM, vrx::record::ChaCha20Poly1305};
  std::optional<hs::Initiator> initiator;

  Setup() {
    hs::Config c;
    c.Device = device;
    c.NodeKey = node.Public;
    c.Secret = secrets[0];
    c.Ciphers = offered;
    // The lambda keeps n between calls and counts 0, 1, 2 up to 255 before wrapping to 0. That
    // makes the initiator's random bytes repeatable from one process to the next.
    c.Rand = [n = uint8_t{0}](std::span<uint8_t> out) mutable -> vrx::Error {
      for (auto& b : out) b = n++;
      return {};
    };
    initiator = Initiate(c)->first;
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

// A Hello that the node accepts must survive being written again.
void hello(std::span<const uint8_t> payload) {
  // A Hello can decode and still be marked unacceptable, so d alone is not enough. Input that
  // fails any of the checks below is dropped without a round trip.
  auto d = hs::decodeHello(payload);
  if (!d || d->Invalid || !d->Ciphers || !d->Intent || !d->Windows) return;
  Bytes again;
  require(bool(d->Hello.appendTo(again, {})));
  auto e = hs::decodeHello(again);
  require(e && !e->Invalid);
  const hs::Hello &a = d->Hello, &b = e->Hello;
  require(a.Version == b.Version && a.Timestamp == b.Timestamp && a.Ciphers == b.Ciphers && a.Intent == b.Intent &&
          a.Session == b.Session && a.StreamWindow == b.StreamWindow && a.SessionWindow == b.SessionWindow &&
          a.DeviceName == b.DeviceName && a.Transport == b.Transport);
}

// The same offered ciphers and udp flag go into both decodes, since the second has to read under
// the conditions of the first.
void reply(std::span<const uint8_t> payload, bool udp) {
  const auto& s = setup();
  auto w = hs::decodeReply(payload, s.offered, udp);
  Bytes again;
  if (!w) {
    // A refusal arrives as an error of its own type. Any other error means the payload was not
    // readable, and there is nothing to write back.
    const auto* r = vrx::errs::As<hs::RefusedError>(w.error());
    if (r == nullptr) return;
    require(bool(hs::appendRefusal(again, r->Version, r->Code, r->Msg, Bytes{})));
    auto back = hs::decodeReply(again, s.offered, udp);
    const auto* r2 = vrx::errs::As<hs::RefusedError>(back.error());
    // The refusal must come back as a refusal too, with its code, text and version unchanged.
    require(r2 != nullptr && r2->Code == r->Code && r2->Msg == r->Msg && r2->Version == r->Version);
    return;
  }
  require(bool(w->appendTo(again, Bytes{})));
  auto back = hs::decodeReply(again, s.offered, udp);
  require(back && back->Session == w->Session && back->Created == w->Created && back->Replaced == w->Replaced &&
          back->Carrier == w->Carrier && back->CarrierID == w->CarrierID && back->Time == w->Time &&
          back->Transports == w->Transports && back->AccessSecret.Equal(w->AccessSecret) &&
          back->MaxDatagram == w->MaxDatagram && back->Grace == w->Grace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto& s = setup();
  // Any first byte picks a reader through the remainder: 7 gives 2, a reply with udp off, and 255
  // gives 0, a bare Hello.
  switch (mode % 5) {
    case 0: hello(in); break;
    case 1: {
      // The payload of an opened message goes through the same check as case 0, which reaches the
      // Hello reader without any decryption.
      auto opened = hs::open(in, s.secrets, s.node, {});
      if (opened) hello(opened->Payload);
      break;
    }
    case 2: reply(in, false); break;
    case 3: reply(in, true); break;
    case 4: {
      // Complete runs on a copy because the initiator in setup() is const and shared by all runs,
      // so each input starts from the same handshake state.
      hs::Initiator i = *s.initiator;
      auto done = i.Complete(in);
      (void)done;
      break;
    }
  }
  return 0;
}
