#include "engine/internal/tls13/clienthello.h"

#include <openssl/rand.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/bytes.h"

namespace vrx::tls13 {

namespace {

// The browser's cipher suites in its order, after the leading GREASE value.
constexpr uint16_t cipherSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};

// Sizes of the GREASE encrypted_client_hello payload: a 128 to 224 byte
// inner hello in steps of 32, plus the AEAD tag.
constexpr uint16_t echPayloadLens[] = {144, 176, 208, 240};

uint16_t grease(uint8_t seed) {
  uint16_t v = static_cast<uint16_t>((seed & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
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

const KeyShare* ClientHello::Share(uint16_t group) const {
  for (const auto& k : shares_) {
    if (k.Group() == group) return &k;
  }
  return nullptr;
}

Result<void> ClientHello::Retry(uint16_t group, std::span<const uint8_t> cookie) {
  if (retried_) return errs::New("tls: a greeting is retried once");
  // Without a group the shares stay as they were.
  if (group != 0) {
    auto share = KeyShare::Generate(group);
    if (!share) return share.error();
    shares_.clear();
    shares_.push_back(std::move(*share));
    sharesReplaced_ = true;
  }
  for (auto& e : exts_) {
    if (e.type == ExtCookie) {
      e.body.clear();
      if (!cookie.empty()) {
        PutU16(e.body, static_cast<uint16_t>(cookie.size()));
        PutBytes(e.body, cookie);
      }
    }
  }
  retried_ = true;
  encode();
  return {};
}

void ClientHello::encode() {
  std::vector<uint8_t>& m = Message;
  m.clear();
  m.reserve(2048);
  PutU8(m, 1);  // client_hello
  LengthPrefix body(m, 3);
  PutU16(m, VersionTLS12);
  PutBytes(m, random_);
  PutU8(m, 32);
  PutBytes(m, SessionID);
  {
    LengthPrefix list(m, 2);
    PutU16(m, greaseCipher_);
    for (uint16_t c : cipherSuites) PutU16(m, c);
    list.Close();
  }
  PutU8(m, 1);
  PutU8(m, 0);  // null compression
  {
    LengthPrefix list(m, 2);
    PutU16(m, greaseFirst_);
    PutU16(m, 0);
    for (const auto& e : exts_) {
      if (e.type == ExtCookie && e.body.empty()) continue;
      PutU16(m, e.type);
      if (e.type != ExtKeyShare) {
        PutU16(m, static_cast<uint16_t>(e.body.size()));
        PutBytes(m, e.body);
        continue;
      }
      // The GREASE share goes with the first greeting only; a retry carries
      // the one share the server asked for.
      LengthPrefix ext(m, 2);
      LengthPrefix shares(m, 2);
      if (!sharesReplaced_) {
        PutU16(m, greaseGroup_);
        PutU16(m, 1);
        PutU8(m, 0);
      }
      for (const auto& k : shares_) {
        PutU16(m, k.Group());
        PutU16(m, static_cast<uint16_t>(k.Public().size()));
        PutBytes(m, k.Public());
      }
      shares.Close();
      ext.Close();
    }
    PutU16(m, greaseLast_);
    PutU16(m, 1);
    PutU8(m, 0);
    list.Close();
  }
  body.Close();
}

Result<ClientHello> BuildClientHello(std::string_view serverName) {
  if (serverName.size() > maxServerName) {
    return errs::Errorf("tls: server name of %d bytes is longer than %d", serverName.size(), maxServerName);
  }
  ClientHello hello;
  for (uint16_t group : {GroupX25519MLKEM768, GroupX25519}) {
    auto k = KeyShare::Generate(group);
    if (!k) return k.error();
    hello.shares_.push_back(std::move(*k));
  }

  uint8_t seeds[8];
  RandomBytes(seeds);
  hello.greaseCipher_ = grease(seeds[0]);
  hello.greaseGroup_ = grease(seeds[1]);
  const uint16_t greaseVersion = grease(seeds[2]);
  hello.greaseFirst_ = grease(seeds[3]);
  hello.greaseLast_ = grease(seeds[4]);
  // Two equal extension types would make the hello invalid.
  if (hello.greaseLast_ == hello.greaseFirst_) hello.greaseLast_ ^= 0x1010;
  const uint16_t greaseGroup = hello.greaseGroup_;

  auto& exts = hello.exts_;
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
    for (uint16_t s : OfferedSignatureSchemes) PutU16(b, s);
    list.Close();
  }
  add(ExtSCT);
  add(ExtKeyShare);  // filled in by encode
  add(ExtCookie);    // sent only in a retry that carries one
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

  RandomBytes(hello.random_);
  RandomBytes(hello.SessionID);
  hello.encode();
  return hello;
}

}  // namespace vrx::tls13
