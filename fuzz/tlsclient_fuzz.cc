// Arbitrary server bytes against the TLS client after a real ClientHello.
// The first input byte picks where they land:
//   0: raw records straight after the ClientHello;
//   1: handshake messages sealed with the real server handshake keys behind
//      a valid ServerHello, so the encrypted part of the handshake is reached;
//   2-6: one message parser on its own.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/client.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/record.h"

using namespace vrx::tls13;

namespace {

std::unique_ptr<Client> newClient() {
  auto c = Client::Start({"fuzz.example", [](auto) { return vrx::Error{}; }});
  return c ? std::move(*c) : nullptr;
}

// The X25519 share in the client's first flight.
std::vector<uint8_t> clientShare(std::span<const uint8_t> flight) {
  ByteReader r(flight.subspan(RecordHeaderLen + 4));
  r.U16();
  r.Bytes(32);
  r.Vec8();
  r.Vec16();
  r.Vec8();
  ByteReader exts(r.Vec16());
  while (exts.Ok() && !exts.Empty()) {
    uint16_t type = exts.U16();
    ByteReader body(exts.Vec16());
    if (type != ExtKeyShare) continue;
    ByteReader list(body.Vec16());
    while (list.Ok() && !list.Empty()) {
      uint16_t group = list.U16();
      auto key = list.Vec16();
      if (group == GroupX25519) return {key.begin(), key.end()};
    }
  }
  return {};
}

// Sends a valid ServerHello and returns the server's handshake write key.
bool serverHello(Client& c, RecordCipher& sealer) {
  auto flight = c.Output();
  std::vector<uint8_t> clientHello(flight.begin() + RecordHeaderLen, flight.end());
  auto peer = clientShare(flight);
  if (peer.size() != 32) return false;
  EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  uint8_t pub[32], shared[32];
  size_t n = 32, sn = 32;
  EVP_PKEY_get_raw_public_key(mine, pub, &n);
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(mine, nullptr);
  bool ok = EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_derive_set_peer(d, theirs) == 1 &&
            EVP_PKEY_derive(d, shared, &sn) == 1;
  EVP_PKEY_CTX_free(d);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(theirs);
  if (!ok) return false;

  std::vector<uint8_t> sh;
  PutU8(sh, MsgServerHello);
  {
    LengthPrefix body(sh, 3);
    PutU16(sh, VersionTLS12);
    sh.insert(sh.end(), 32, 7);
    PutU8(sh, 32);
    PutBytes(sh, std::span<const uint8_t>(clientHello).subspan(4 + 2 + 32 + 1, 32));
    PutU16(sh, 0x1301);
    PutU8(sh, 0);
    LengthPrefix exts(sh, 2);
    PutU16(sh, ExtSupportedVersions);
    PutU16(sh, 2);
    PutU16(sh, VersionTLS13);
    PutU16(sh, ExtKeyShare);
    PutU16(sh, 36);
    PutU16(sh, GroupX25519);
    PutU16(sh, 32);
    PutBytes(sh, pub);
    exts.Close();
    body.Close();
  }
  std::vector<uint8_t> rec = {ContentHandshake, 3, 3};
  PutU16(rec, static_cast<uint16_t>(sh.size()));
  PutBytes(rec, sh);
  if (!c.Feed(rec)) return false;

  const EVP_MD* md = EVP_sha256();
  uint8_t hash[32], empty[32];
  unsigned int hn = 0;
  EVP_MD_CTX* t = EVP_MD_CTX_new();
  EVP_DigestInit_ex(t, md, nullptr);
  EVP_DigestUpdate(t, clientHello.data(), clientHello.size());
  EVP_DigestUpdate(t, sh.data(), sh.size());
  EVP_DigestFinal_ex(t, hash, &hn);
  EVP_MD_CTX_free(t);
  EVP_Digest(nullptr, 0, empty, &hn, md, nullptr);
  std::vector<uint8_t> zeros(32, 0);
  Secret early = HKDFExtract(md, zeros, zeros);
  Secret derived = DeriveSecret(md, early.Bytes(), "derived", empty);
  Secret hs = HKDFExtract(md, derived.Bytes(), {shared, 32});
  Secret server = DeriveSecret(md, hs.Bytes(), "s hs traffic", hash);
  return bool(sealer.Init(*FindSuite(0x1301), server.Bytes(), true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (mode % 7) {
    case 0: {
      auto c = newClient();
      // Two pieces, cut where the second byte says, to exercise reassembly.
      size_t cut = std::min<size_t>(in[0] * 8u, in.size());
      if (c && c->Feed(in.first(cut))) (void)c->Feed(in.subspan(cut));
      break;
    }
    case 1: {
      auto c = newClient();
      RecordCipher sealer;
      if (!c || !serverHello(*c, sealer)) break;
      // The input is the plaintext of the server's encrypted flight.
      while (!in.empty()) {
        size_t n = std::min<size_t>(in.size(), 2000);
        std::vector<uint8_t> rec(RecordHeaderLen + n + SealOverhead);
        std::memcpy(rec.data() + RecordHeaderLen, in.data(), n);
        if (!sealer.Seal(ContentHandshake, std::span<uint8_t, RecordHeaderLen>(rec.data(), RecordHeaderLen),
                         std::span<uint8_t>(rec).subspan(RecordHeaderLen), n)) {
          break;
        }
        if (!c->Feed(rec)) break;
        in = in.subspan(n);
      }
      break;
    }
    case 2: (void)ParseServerHello(in); break;
    case 3: (void)ParseEncryptedExtensions(in); break;
    case 4: (void)ParseCertificate(in); break;
    case 5: (void)ParseCertificateVerify(in); break;
    case 6: (void)ParseKeyUpdate(in); break;
  }
  return 0;
}
