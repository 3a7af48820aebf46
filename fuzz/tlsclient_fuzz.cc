// Arbitrary server bytes against the TLS client after a real ClientHello.
// The first input byte picks where they land:
//   0: raw records straight after the ClientHello;
//   1: handshake messages sealed with the real server handshake keys behind
//      a valid ServerHello, so the encrypted part of the handshake is reached;
//   2-7: one message parser on its own.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/record.h"
#include "engine/internal/tls13/testserver.h"

using namespace vrx::tls13;

namespace {

std::unique_ptr<Client> newClient() {
  auto c = Client::Start({"fuzz.example", [](auto) { return vrx::Error{}; }});
  return c ? std::move(*c) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (mode % 8) {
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
  }
  return 0;
}
