#include "engine/internal/tls13/clienthello.h"

#include <openssl/rand.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/bytes.h"

namespace vrx::tls13 {

namespace {

// The browser's cipher suites in its order, after the leading GREASE value.
constexpr uint16_t cipherSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};

constexpr uint16_t signatureAlgorithms[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Sizes of the GREASE encrypted_client_hello payload: a 128 to 224 byte
// inner hello in steps of 32, plus the AEAD tag.
constexpr uint16_t echPayloadLens[] = {144, 176, 208, 240};

uint16_t grease(uint8_t seed) {
  uint16_t v = static_cast<uint16_t>((seed & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

struct extension {
  uint16_t type;
  std::vector<uint8_t> body;
};

// A fresh X25519 key pair; its public key goes to pub.
PKey newX25519(uint8_t pub[32]) {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) return nullptr;
  return key;
}

void putASCII(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  // A failing system random source leaves no safe way to go on.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("tls: random source failed");
}

uint32_t RandomBelow(uint32_t n) {
  // Rejection sampling keeps the choice uniform for every n.
  uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v;
    RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v < limit) return v % n;
  }
}

void RandomMLKEMKey(std::span<uint8_t, MLKEMEncapsulationKeyLen> key) {
  uint8_t pool[256];
  size_t used = sizeof pool;
  auto coefficient = [&]() -> uint16_t {
    for (;;) {
      if (used + 2 > sizeof pool) {
        RandomBytes(pool);
        used = 0;
      }
      uint16_t c = static_cast<uint16_t>((pool[used] | pool[used + 1] << 8) & 0x0fff);
      used += 2;
      if (c < MLKEMQ) return c;
    }
  };
  // ByteEncode12: two coefficients fill three bytes, low bits first.
  for (size_t i = 0; i < 384 * 3; i += 3) {
    uint16_t a = coefficient(), b = coefficient();
    key[i] = static_cast<uint8_t>(a);
    key[i + 1] = static_cast<uint8_t>(a >> 8 | (b & 0x0f) << 4);
    key[i + 2] = static_cast<uint8_t>(b >> 4);
  }
  RandomBytes(key.subspan(384 * 3));
}

Result<ClientHello> BuildClientHello(std::string_view serverName) {
  if (serverName.size() > maxServerName) {
    return errs::Errorf("tls: server name of %d bytes is longer than %d", serverName.size(), maxServerName);
  }
  ClientHello hello;

  // The hybrid share carries an X25519 key of its own, as the browser's does;
  // repeating the plain share's key there would set the greeting apart. Its
  // private half is dropped: a server choosing the hybrid group is refused.
  uint8_t x25519Public[32], hybridPublic[32];
  hello.X25519 = newX25519(x25519Public);
  if (!hello.X25519 || !newX25519(hybridPublic)) return errs::New("tls: X25519 key generation failed");

  uint8_t seeds[8];
  RandomBytes(seeds);
  const uint16_t greaseCipher = grease(seeds[0]);
  const uint16_t greaseGroup = grease(seeds[1]);
  const uint16_t greaseVersion = grease(seeds[2]);
  const uint16_t greaseFirst = grease(seeds[3]);
  uint16_t greaseLast = grease(seeds[4]);
  // Two equal extension types would make the hello invalid.
  if (greaseLast == greaseFirst) greaseLast ^= 0x1010;

  std::vector<extension> exts;
  auto add = [&](uint16_t type) -> std::vector<uint8_t>& {
    exts.push_back({type, {}});
    return exts.back().body;
  };

  if (!serverName.empty()) {
    auto& b = add(ExtServerName);
    LengthPrefix list(b, 2);
    PutU8(b, 0);  // host_name
    LengthPrefix name(b, 2);
    putASCII(b, serverName);
    name.Close();
    list.Close();
  }
  add(ExtExtendedMasterSecret);
  PutU8(add(ExtRenegotiationInfo), 0);
  {
    auto& b = add(ExtSupportedGroups);
    LengthPrefix list(b, 2);
    for (uint16_t g : {greaseGroup, GroupX25519MLKEM768, GroupX25519, GroupP256, GroupP384}) PutU16(b, g);
    list.Close();
  }
  {
    auto& b = add(ExtECPointFormats);
    PutU8(b, 1);
    PutU8(b, 0);  // uncompressed
  }
  add(ExtSessionTicket);
  {
    auto& b = add(ExtALPN);
    LengthPrefix list(b, 2);
    for (std::string_view p : {"h2", "http/1.1"}) {
      PutU8(b, static_cast<uint8_t>(p.size()));
      putASCII(b, p);
    }
    list.Close();
  }
  {
    auto& b = add(ExtStatusRequest);
    PutU8(b, 1);  // ocsp
    PutU16(b, 0);
    PutU16(b, 0);
  }
  {
    auto& b = add(ExtSignatureAlgorithms);
    LengthPrefix list(b, 2);
    for (uint16_t s : signatureAlgorithms) PutU16(b, s);
    list.Close();
  }
  add(ExtSCT);
  {
    auto& b = add(ExtKeyShare);
    LengthPrefix list(b, 2);
    PutU16(b, greaseGroup);
    PutU16(b, 1);
    PutU8(b, 0);
    PutU16(b, GroupX25519MLKEM768);
    PutU16(b, static_cast<uint16_t>(HybridShareLen));
    size_t at = b.size();
    b.resize(at + MLKEMEncapsulationKeyLen);
    RandomMLKEMKey(std::span<uint8_t, MLKEMEncapsulationKeyLen>(b.data() + at, MLKEMEncapsulationKeyLen));
    PutBytes(b, hybridPublic);
    PutU16(b, GroupX25519);
    PutU16(b, 32);
    PutBytes(b, x25519Public);
    list.Close();
  }
  {
    auto& b = add(ExtPSKModes);
    PutU8(b, 1);
    PutU8(b, 1);  // psk_dhe_ke
  }
  {
    auto& b = add(ExtSupportedVersions);
    PutU8(b, 6);
    PutU16(b, greaseVersion);
    PutU16(b, VersionTLS13);
    PutU16(b, VersionTLS12);
  }
  {
    auto& b = add(ExtCompressCertificate);
    PutU8(b, 2);
    PutU16(b, 2);  // brotli
  }
  {
    auto& b = add(ExtApplicationSettings);
    LengthPrefix list(b, 2);
    PutU8(b, 2);
    putASCII(b, "h2");
    list.Close();
  }
  {
    auto& b = add(ExtECH);
    PutU8(b, 0);  // outer
    PutU16(b, 0x0001);  // HKDF-SHA256
    PutU16(b, 0x0001);  // AES-128-GCM
    uint8_t configID;
    RandomBytes({&configID, 1});
    PutU8(b, configID);
    PutU16(b, 32);
    size_t at = b.size();
    uint16_t payload = echPayloadLens[RandomBelow(std::size(echPayloadLens))];
    b.resize(at + 32 + 2 + payload);
    RandomBytes({b.data() + at, 32});
    b[at + 32] = static_cast<uint8_t>(payload >> 8);
    b[at + 33] = static_cast<uint8_t>(payload);
    RandomBytes({b.data() + at + 34, payload});
  }

  // The browser shuffles every extension but its two GREASE ones, which stay
  // first and last.
  for (size_t i = exts.size(); i > 1; --i) std::swap(exts[i - 1], exts[RandomBelow(static_cast<uint32_t>(i))]);

  std::vector<uint8_t>& m = hello.Message;
  m.reserve(2048);
  PutU8(m, 1);  // client_hello
  LengthPrefix body(m, 3);
  PutU16(m, VersionTLS12);
  size_t at = m.size();
  m.resize(at + 32);
  RandomBytes({m.data() + at, 32});
  RandomBytes(hello.SessionID);
  PutU8(m, 32);
  PutBytes(m, hello.SessionID);
  {
    LengthPrefix list(m, 2);
    PutU16(m, greaseCipher);
    for (uint16_t c : cipherSuites) PutU16(m, c);
    list.Close();
  }
  PutU8(m, 1);
  PutU8(m, 0);  // null compression
  {
    LengthPrefix list(m, 2);
    PutU16(m, greaseFirst);
    PutU16(m, 0);
    for (const auto& e : exts) {
      PutU16(m, e.type);
      PutU16(m, static_cast<uint16_t>(e.body.size()));
      PutBytes(m, e.body);
    }
    PutU16(m, greaseLast);
    PutU16(m, 1);
    PutU8(m, 0);
    list.Close();
  }
  body.Close();
  return hello;
}

}  // namespace vrx::tls13
