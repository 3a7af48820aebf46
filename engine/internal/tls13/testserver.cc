/*
 * Plays the server side of a TLS 1.3 handshake in memory, from the client's first flight to sealed
 * records. Answer picks the client's key share, builds the ServerHello and derives the handshake
 * keys; Add then collects messages and Flight seals them. Traffic secrets, CertificateVerify and
 * Finished all depend on the hash of transcript_, so a message must be added before one that
 * covers it is made. The caller carries the bytes both ways.
 */
#include "engine/internal/tls13/testserver.h"

#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/clienthello.h"
#include "engine/internal/tls13/hybrid.h"
#include "engine/internal/tls13/messages.h"
#include "engine/internal/tls13/verify.h"

namespace vrx::tls13 {

// The scheme only picks digest and padding and is not matched against the key. An empty result
// means that signing failed.
std::vector<uint8_t> SignAs(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case SchemeECDSAP256SHA256: md = EVP_sha256(); break;
    case SchemeECDSAP384SHA384: md = EVP_sha384(); break;
    case SchemeRSAPSSRSAESHA256: md = EVP_sha256(); pss = true; break;
    case SchemeRSAPSSRSAESHA384: md = EVP_sha384(); pss = true; break;
    case SchemeRSAPSSRSAESHA512: md = EVP_sha512(); pss = true; break;
    case 0x0401: md = EVP_sha256(); break;  // PKCS #1, which TLS 1.3 forbids here
    default: break;                         // Ed25519
  }
  std::vector<uint8_t> sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1 &&
      (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)) &&
      EVP_DigestSign(ctx, nullptr, &n, content.data(), content.size()) == 1) {
    // The first call gives an upper bound. An ECDSA signature is DER and varies in length, so the
    // n of the second call cuts the buffer to size.
    sig.resize(n);
    if (EVP_DigestSign(ctx, sig.data(), &n, content.data(), content.size()) == 1) {
      sig.resize(n);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::vector<uint8_t> SelfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  bool noDigest = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  X509_sign(x, key, noDigest ? nullptr : EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, hence the free below. On an error n is negative
  // and the result is empty.
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

std::vector<uint8_t> HandshakeMessage(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> m;
  PutU8(m, type);
  PutU24(m, static_cast<uint32_t>(body.size()));
  PutBytes(m, body);
  return m;
}

std::vector<uint8_t> CertificateBody(std::span<const uint8_t> der) {
  std::vector<uint8_t> b;
  PutU8(b, 0);
  LengthPrefix list(b, 3);
  // An entry is a 3-byte length, the DER and an empty extension list: a 500-byte certificate gives
  // a list of 505 bytes and a body of 509.
  if (!der.empty()) {
    PutU24(b, static_cast<uint32_t>(der.size()));
    PutBytes(b, der);
    PutU16(b, 0);
  }
  list.Close();
  return b;
}

Result<std::unique_ptr<TestServer>> TestServer::Answer(std::span<const uint8_t> clientFlight, uint16_t suiteID,
                                                       uint16_t group) {
  auto s = std::make_unique<TestServer>();
  s->suite_ = FindSuite(suiteID);
  if (!s->suite_ || clientFlight.size() < RecordHeaderLen) return errs::New("testserver: bad arguments");
  // All that follows the first record header counts as the ClientHello, for parsing and for the
  // transcript, so the flight must be exactly one record.
  auto clientHello = clientFlight.subspan(RecordHeaderLen);

  ByteReader r(clientHello.subspan(std::min<size_t>(4, clientHello.size())));
  r.U16();
  r.Bytes(32);
  auto sessionID = r.Vec8();
  r.Vec16();
  r.Vec8();
  ByteReader exts(r.Vec16());
  std::span<const uint8_t> peer;
  while (exts.Ok() && !exts.Empty()) {
    uint16_t type = exts.U16();
    ByteReader body(exts.Vec16());
    if (type != ExtKeyShare) continue;
    ByteReader list(body.Vec16());
    while (list.Ok() && !list.Empty()) {
      uint16_t g = list.U16();
      auto key = list.Vec16();
      // Of two shares for the same group the later one wins, and an empty one counts as absent
      // below.
      if (g == group) peer = key;
    }
  }
  if (!r.Ok() || peer.empty()) return errs::New("testserver: no share of the group");

  std::vector<uint8_t> pub;
  Secret shared;
  if (group == GroupX25519MLKEM768) {
    auto h = HybridServerShare(peer);
    if (!h) return h.error();
    pub = std::move(h->Share);
    shared = h->Shared;
  } else {
    pub.resize(X25519KeyLen);
    auto mine = NewX25519(std::span<uint8_t, X25519KeyLen>(pub.data(), X25519KeyLen));
    if (!mine) return mine.error();
    if (auto x = X25519Shared(mine->get(), peer, shared.Resize(X25519KeyLen).first<X25519KeyLen>()); !x) {
      return x.error();
    }
  }

  std::vector<uint8_t> sh;
  PutU8(sh, MsgServerHello);
  {
    LengthPrefix body(sh, 3);
    PutU16(sh, VersionTLS12);
    sh.insert(sh.end(), 32, 0x5e);
    // A TLS 1.3 client compares this with the session id it sent, so it is echoed unchanged.
    PutU8(sh, static_cast<uint8_t>(sessionID.size()));
    PutBytes(sh, sessionID);
    PutU16(sh, suiteID);
    PutU8(sh, 0);
    LengthPrefix list(sh, 2);
    PutU16(sh, ExtSupportedVersions);
    PutU16(sh, 2);
    PutU16(sh, VersionTLS13);
    PutU16(sh, ExtKeyShare);
    // The 4 covers the group and the key's own length field: 36 in all for a 32-byte X25519 share.
    PutU16(sh, static_cast<uint16_t>(4 + pub.size()));
    PutU16(sh, group);
    PutU16(sh, static_cast<uint16_t>(pub.size()));
    PutBytes(sh, pub);
    list.Close();
    body.Close();
  }
  s->helloRecord_ = {ContentHandshake, 3, 3};
  PutU16(s->helloRecord_, static_cast<uint16_t>(sh.size()));
  PutBytes(s->helloRecord_, sh);
  PutBytes(s->transcript_, clientHello);
  PutBytes(s->transcript_, sh);

  const EVP_MD* md = s->suite_->Hash();
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  std::vector<uint8_t> zeros(hashLen, 0), empty(hashLen);
  unsigned int hn = 0;
  EVP_Digest(nullptr, 0, empty.data(), &hn, md, nullptr);
  // No PSK is in play, so the first extract runs on zeros of the hash's length; the shared secret
  // enters only at the second.
  Secret early = HKDFExtract(md, zeros, zeros);
  Secret derived = DeriveSecret(md, early.Bytes(), "derived", empty);
  s->handshakeSecret_ = HKDFExtract(md, derived.Bytes(), shared.Bytes());
  // Both traffic secrets cover ClientHello and ServerHello and nothing later, so they are derived
  // before any Add.
  s->serverHandshake_ = DeriveSecret(md, s->handshakeSecret_.Bytes(), "s hs traffic", s->transcriptHash());
  Secret clientHandshake = DeriveSecret(md, s->handshakeSecret_.Bytes(), "c hs traffic", s->transcriptHash());
  if (!s->sealer_.Init(*s->suite_, s->serverHandshake_.Bytes(), true) ||
      !s->opener_.Init(*s->suite_, clientHandshake.Bytes(), false)) {
    return errs::New("testserver: keys");
  }
  return s;
}

// Hashes all the bytes kept so far at each call. The suite's hash sets the length, 32 bytes for
// SHA-256.
std::vector<uint8_t> TestServer::transcriptHash() const {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(transcript_.data(), transcript_.size(), out.data(), &n, suite_->Hash(), nullptr);
  out.resize(n);
  return out;
}

void TestServer::Add(std::span<const uint8_t> message) {
  PutBytes(transcript_, message);
  PutBytes(pending_, message);
}

// Certificate must be added before this call. The message is only returned: the caller passes it
// to Add before asking for Finished.
std::vector<uint8_t> TestServer::CertificateVerify(EVP_PKEY* key, uint16_t scheme) const {
  auto sig = SignAs(key, scheme, ServerVerifyContent(transcriptHash()));
  std::vector<uint8_t> m;
  PutU8(m, MsgCertificateVerify);
  PutU24(m, static_cast<uint32_t>(4 + sig.size()));
  PutU16(m, scheme);
  PutU16(m, static_cast<uint16_t>(sig.size()));
  PutBytes(m, sig);
  return m;
}

std::vector<uint8_t> TestServer::Finished() const {
  const EVP_MD* md = suite_->Hash();
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  Secret key;
  HKDFExpandLabel(md, serverHandshake_.Bytes(), "finished", {}, key.Resize(hashLen));
  auto h = transcriptHash();
  std::vector<uint8_t> m;
  PutU8(m, MsgFinished);
  PutU24(m, static_cast<uint32_t>(hashLen));
  // The HMAC is written straight in behind the 4-byte header, so the space must exist first; with
  // SHA-256 the message is 36 bytes.
  m.resize(4 + hashLen);
  unsigned int n = 0;
  HMAC(md, key.Bytes().data(), static_cast<int>(hashLen), h.data(), h.size(), m.data() + 4, &n);
  return m;
}

// The secret must cover the transcript through the server's Finished and no further. Call Flight
// first, or pending messages go out under the new keys. opener_ keeps the client's handshake keys,
// so ReadClient can still open the client's Finished.
void TestServer::StartApplication() {
  const EVP_MD* md = suite_->Hash();
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  std::vector<uint8_t> zeros(hashLen, 0), empty(hashLen);
  unsigned int n = 0;
  EVP_Digest(nullptr, 0, empty.data(), &n, md, nullptr);
  Secret derived = DeriveSecret(md, handshakeSecret_.Bytes(), "derived", empty);
  Secret master = HKDFExtract(md, derived.Bytes(), zeros);
  Secret app = DeriveSecret(md, master.Bytes(), "s ap traffic", transcriptHash());
  (void)sealer_.Init(*suite_, app.Bytes(), true);
}

std::vector<uint8_t> TestServer::Seal(uint8_t contentType, std::span<const uint8_t> data) {
  const size_t n = std::min(data.size(), MaxPlaintext);
  std::vector<uint8_t> out(RecordHeaderLen + n + SealOverhead);
  // The record is sealed in place, so the plaintext goes right behind the header. Data beyond
  // MaxPlaintext is left out.
  std::copy_n(data.begin(), n, out.begin() + RecordHeaderLen);
  if (!sealer_.Seal(contentType, std::span<uint8_t, RecordHeaderLen>(out.data(), RecordHeaderLen),
                    {out.data() + RecordHeaderLen, n + SealOverhead}, n)) {
    return {};
  }
  return out;
}

std::vector<TestServer::ClientRecord> TestServer::ReadClient(std::span<const uint8_t> output) {
  std::vector<ClientRecord> out;
  ByteReader r(output);
  while (r.Ok() && !r.Empty()) {
    uint8_t type = r.U8();
    auto header = output.subspan(output.size() - r.Left() - 1, RecordHeaderLen);
    r.U16();
    auto body = r.Vec16();
    if (!r.Ok()) break;
    std::vector<uint8_t> b(body.begin(), body.end());
    if (type == ContentApplicationData) {
      // Works on the copy b, which then shrinks to the plaintext. TLS nonces count records, so
      // client output has to be passed in order and only once.
      auto n = opener_.Open(std::span<const uint8_t, RecordHeaderLen>(header.data(), RecordHeaderLen), b, type);
      if (!n) break;
      b.resize(*n);
    }
    out.push_back({type, std::move(b)});
  }
  return out;
}

// Cuts the pending bytes without regard to message boundaries: 100 bytes at a recordSize of 40
// give records of 40, 40 and 20.
std::vector<uint8_t> TestServer::Flight(size_t recordSize) {
  std::vector<uint8_t> out;
  std::span<const uint8_t> rest = pending_;
  while (!rest.empty()) {
    size_t n = std::min({rest.size(), recordSize, MaxPlaintext});
    auto record = Seal(ContentHandshake, rest.first(n));
    if (record.empty()) return {};
    PutBytes(out, record);
    rest = rest.subspan(n);
  }
  // rest looks into pending_, so the clearing waits for the end of the loop; a failed seal returns
  // earlier and leaves pending_ as it was.
  pending_.clear();
  return out;
}

}  // namespace vrx::tls13
