// Arbitrary server bytes against the TLS client after a real ClientHello.
// The first input byte picks where they land:
//   0: raw records straight after the ClientHello;
//   1: handshake messages sealed with the real server handshake keys behind
//      a valid ServerHello, so the encrypted part of the handshake is reached;
//   2-7: one message parser on its own;
//   8: a connected client: the rest is a script of server records sealed
//      with the server's application keys (data, KeyUpdate, alerts, any
//      inner type), raw bytes, and the client's own reads, writes, close
//      and end of input, so the record layer after the handshake is reached.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/record.h"
#include "engine/internal/tls13/testserver.h"
#include "fuzz/script.h"

using namespace vrx::tls13;
using fuzzscript::next;
using fuzzscript::take;

namespace {

std::unique_ptr<Client> newClient() {
  auto c = Client::Start({"fuzz.example", [](auto) { return vrx::Error{}; }});
  return c ? std::move(*c) : nullptr;
}

void connected(std::span<const uint8_t> in) {
  static PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  static const std::vector<uint8_t> der = SelfSigned(key.get());
  auto c = newClient();
  if (!c) return;
  auto server = TestServer::Answer(c->Output());
  if (!server) return;
  TestServer& s = **server;
  c->Consume(c->Output().size());
  (void)c->Feed(s.HelloRecord());
  const uint8_t noExtensions[] = {0, 0};
  s.Add(HandshakeMessage(MsgEncryptedExtensions, noExtensions));
  s.Add(HandshakeMessage(MsgCertificate, CertificateBody(der)));
  s.Add(s.CertificateVerify(key.get(), 0x0403));
  s.Add(s.Finished());
  (void)c->Feed(s.Flight());
  // Anything else is a fault of the harness, not a finding.
  if (!c->HandshakeComplete()) __builtin_trap();
  s.StartApplication();
  c->Consume(c->Output().size());

  std::vector<uint8_t> buf(MaxPlaintext + SealOverhead);
  while (!in.empty()) {
    const uint8_t op = next(in);
    // Lengths up to a little over a full record.
    const size_t len = static_cast<size_t>(next(in)) * 72;
    switch (op % 10) {
      case 0: (void)c->Feed(s.Seal(ContentApplicationData, take(in, len))); break;
      case 1: {
        const uint8_t update[] = {MsgKeyUpdate, 0, 0, 1, static_cast<uint8_t>(op >> 4 & 1)};
        (void)c->Feed(s.Seal(ContentHandshake, update));
        s.UpdateKeys();
        break;
      }
      case 2: (void)c->Feed(s.Seal(op >> 4, take(in, len))); break;
      case 3: (void)c->Feed(s.Seal(ContentAlert, take(in, 2))); break;
      case 4: (void)c->Feed(take(in, len)); break;
      case 5: (void)c->Read(std::span<uint8_t>(buf).first(std::min(len + 1, buf.size()))); break;
      case 6: {
        auto data = take(in, len);
        (void)c->Write(data);
        c->Consume(c->Output().size());
        break;
      }
      case 7: {
        const size_t n = std::min(len, MaxPlaintext);
        std::array<uint8_t, RecordHeaderLen> header;
        (void)c->SealInPlace(header, buf, n);
        c->Consume(c->Output().size());
        break;
      }
      case 8: (void)c->CloseNotify(); break;
      case 9: (void)c->EndOfInput(); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // VRX_TLSCLIENT_MODE pins every input to one mode, for long runs of it;
  // the whole input is then that mode's.
  static const int pinned = [] {
    const char* m = std::getenv("VRX_TLSCLIENT_MODE");
    return m ? std::atoi(m) : -1;
  }();
  if (size < 2) return 0;
  const uint8_t mode = pinned >= 0 ? static_cast<uint8_t>(pinned) : data[0];
  std::span<const uint8_t> in(data, size);
  if (pinned < 0) in = in.subspan(1);
  switch (mode % 9) {
    case 0: {
      auto c = newClient();
      // Two pieces, cut where the second byte says, to exercise reassembly.
      size_t cut = std::min<size_t>(in[0] * 8u, in.size());
      if (c && c->Feed(in.first(cut))) (void)c->Feed(in.subspan(cut));
      break;
    }
    case 1: {
      auto c = newClient();
      if (!c) break;
      auto server = TestServer::Answer(c->Output());
      if (!server || !c->Feed((*server)->HelloRecord())) break;
      // The input is the plaintext of the server's encrypted flight.
      (*server)->Add(in);
      (void)c->Feed((*server)->Flight(2000));
      break;
    }
    case 2: (void)ParseServerHello(in); break;
    case 3: (void)ParseEncryptedExtensions(in); break;
    case 4: (void)ParseCertificate(in); break;
    case 5: (void)ParseCertificateVerify(in); break;
    case 6: (void)ParseKeyUpdate(in); break;
    case 7: (void)DecompressCertificate(in); break;
    case 8: connected(in); break;
  }
  return 0;
}
