/*
 * Decodes the server's handshake messages and refuses any whose framing does not fit. Each parser
 * reads the body through a ByteReader, checks Ok() after a group of reads and then requires that
 * nothing is left over. Extension blocks pass through forEachExtension, which hands each entry to
 * a lambda that knows what the message permits. Apart from the ALPN string and the decompressed
 * certificate, variable-length results are spans into the body, which must therefore outlive them.
 * Most refusals carry the alert to send along with the error.
 */
#include "engine/internal/tls13/messages.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <brotli/decode.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/clienthello.h"
#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {

namespace {

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
constexpr uint8_t helloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error malformed(const char* what) {
  return WithAlert(alert::DecodeError, errs::Errorf("%w: malformed %s", ErrProtocol, what));
}

// Whether the greeting carries the extension, so that a server may answer it.
bool offered(uint16_t type) {
  // The answer only selects the alert in misplaced. An extension added to the greeting belongs in
  // this list too, or a misplaced one would be reported as unsupported_extension.
  switch (type) {
    case ExtServerName: case ExtStatusRequest: case ExtSupportedGroups: case ExtECPointFormats:
    case ExtSignatureAlgorithms: case ExtALPN: case ExtSCT: case ExtExtendedMasterSecret:
    case ExtCompressCertificate: case ExtSessionTicket: case ExtSupportedVersions: case ExtPSKModes:
    case ExtKeyShare: case ExtApplicationSettings: case ExtECH: case ExtRenegotiationInfo:
      return true;
    default:
      return false;
  }
}

// An extension a server may not send in this message: one never offered
// gets unsupported_extension, one offered but out of place illegal_parameter.
Error misplaced(uint16_t type, const char* what) {
  return WithAlert(offered(type) ? alert::IllegalParameter : alert::UnsupportedExtension,
                   errs::Errorf("%w: extension %d in %s", ErrProtocol, type, what));
}

// Walks an extension block, refusing duplicates as RFC 8446 requires.
template <class F>
Result<void> forEachExtension(std::span<const uint8_t> block, const char* what, F&& f) {
  ByteReader r(block);
  // Every type is recorded before its handler runs, so a repeat is caught even for extensions the
  // handler ignores.
  std::vector<uint16_t> seen;
  while (r.Ok() && !r.Empty()) {
    uint16_t type = r.U16();
    auto data = r.Vec16();
    if (!r.Ok()) break;
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) {
      return WithAlert(alert::DecodeError, errs::Errorf("%w: extension %d twice in %s", ErrProtocol, type, what));
    }
    seen.push_back(type);
    // The first error from the handler ends the walk and is returned unchanged. An empty block
    // never calls the handler and succeeds.
    if (auto res = f(type, data); !res) return res.error();
  }
  if (!r.Ok()) return malformed(what);
  return {};
}

}  // namespace

Result<ServerHello> ParseServerHello(std::span<const uint8_t> body) {
  ServerHello sh;
  ByteReader r(body);
  uint16_t legacyVersion = r.U16();
  auto random = r.Bytes(32);
  sh.SessionID = r.Vec8();
  sh.CipherSuite = r.U16();
  uint8_t compression = r.U8();
  // A TLS 1.2 hello may end without an extension block.
  std::span<const uint8_t> exts;
  if (r.Ok() && !r.Empty()) exts = r.Vec16();
  // This must precede the memcmp below, which needs all 32 bytes of random to be there.
  if (!r.Ok() || !r.Empty()) return malformed("server hello");
  if (compression != 0) return malformed("server hello compression");
  // Set before the extensions are walked, because the shape of key_share and the permission for a
  // cookie both depend on it.
  sh.HelloRetry = std::memcmp(random.data(), helloRetryRandom, 32) == 0;
  sh.LegacyVersion = sh.Version = legacyVersion;
  // The first unexpected extension is remembered rather than refused on the spot, since
  // supported_versions may come after it and only the final Version decides whether it matters.
  // With an unknown type first and supported_versions naming TLS 1.3 second, the walk completes
  // and the refusal follows below.
  std::optional<uint16_t> stray;
  auto res = forEachExtension(exts, "server hello", [&](uint16_t type, std::span<const uint8_t> data) -> Result<void> {
    ByteReader d(data);
    switch (type) {
      case ExtSupportedVersions:
        sh.Version = d.U16();
        break;
      case ExtKeyShare:
        sh.Group = d.U16();
        // A HelloRetryRequest names only the group.
        if (!sh.HelloRetry) sh.KeyShare = d.Vec16();
        break;
      case ExtCookie:
        if (!sh.HelloRetry) {
          if (!stray) stray = type;
          return {};
        }
        sh.Cookie = d.Vec16();
        if (sh.Cookie.empty()) return malformed("cookie");
        break;
      default:
        if (!stray) stray = type;
        return {};
    }
    // Bytes behind the fields just read are refused. An X25519 key_share takes 2 bytes of group, 2
    // of length and 32 of key, 36 in all; in a HelloRetryRequest it is the 2-byte group alone.
    if (!d.Empty()) return malformed("server hello extension");
    return {};
  });
  if (!res) return res.error();
  // A TLS 1.3 hello carries nothing else (pre_shared_key was not offered); a
  // TLS 1.2 one has extensions of its own, and is refused by the caller.
  if (stray && sh.Version == VersionTLS13) return misplaced(*stray, "server hello");
  return sh;
}

Result<EncryptedExtensions> ParseEncryptedExtensions(std::span<const uint8_t> body) {
  EncryptedExtensions ee;
  ByteReader r(body);
  auto exts = r.Vec16();
  if (!r.Ok() || !r.Empty()) return malformed("encrypted extensions");
  auto res = forEachExtension(exts, "encrypted extensions", [&](uint16_t type, std::span<const uint8_t> data) -> Result<void> {
    switch (type) {
      // ALPN alone leaves the switch for the decoding below it; the other cases return from
      // inside.
      case ExtALPN:
        break;
      case ExtApplicationSettings:
        // Only the presence of the extension is recorded; its data is not read.
        ee.ApplicationSettings = true;
        return {};
      case ExtServerName:
        // The server's acknowledgement of the name is empty.
        if (!data.empty()) return malformed("server name acknowledgement");
        return {};
      case ExtSupportedGroups:
        // The server's own preference, allowed here; the browser ignores it.
        return {};
      default:
        return misplaced(type, "encrypted extensions");
    }
    ByteReader d(data);
    // ALPN nests two lengths: 16 bits for the list, 8 bits for each name. "h2" arrives as 00 03 02
    // 68 32, so list holds 02 68 32 and proto the last two bytes. Requiring list to be empty
    // afterwards enforces exactly one protocol.
    ByteReader list(d.Vec16());
    auto proto = list.Vec8();
    if (!d.Empty() || !list.Empty() || proto.empty()) return malformed("alpn");
    ee.ALPN.assign(proto.begin(), proto.end());
    if (ee.ALPN != "h2" && ee.ALPN != "http/1.1") {
      return WithAlert(alert::IllegalParameter,
                       errs::Errorf("%w: server chose the protocol %q, which was not offered", ErrProtocol, ee.ALPN));
    }
    return {};
  });
  if (!res) return res.error();
  return ee;
}

Result<CertificateRequest> ParseCertificateRequest(std::span<const uint8_t> body) {
  CertificateRequest cr;
  ByteReader r(body);
  cr.Context = r.Vec8();
  auto exts = r.Vec16();
  if (!r.Ok() || !r.Empty()) return malformed("certificate request");
  bool schemes = false;
  auto res = forEachExtension(exts, "certificate request", [&](uint16_t type, std::span<const uint8_t>) -> Result<void> {
    // Other extensions pass without an error, and the scheme list itself is not decoded; only its
    // presence counts.
    schemes = schemes || type == ExtSignatureAlgorithms;
    return {};
  });
  if (!res) return res.error();
  if (!schemes) {
    return WithAlert(alert::MissingExtension, errs::Errorf("%w: certificate request without signature schemes", ErrProtocol));
  }
  return cr;
}

Result<std::vector<std::span<const uint8_t>>> ParseCertificate(std::span<const uint8_t> body) {
  std::vector<std::span<const uint8_t>> certs;
  ByteReader r(body);
  auto context = r.Vec8();
  ByteReader list(r.Vec24());
  if (!r.Ok() || !r.Empty()) return malformed("certificate");
  // A context echoes a CertificateRequest, so the server's certificate in the handshake has none.
  if (!context.empty()) return WithAlert(alert::DecodeError, errs::Errorf("%w: certificate with a request context", ErrProtocol));
  while (list.Ok() && !list.Empty()) {
    auto der = list.Vec24();
    // The extensions are unused but must still be read, or the next entry would start in the wrong
    // place.
    list.Vec16();  // per-certificate extensions (OCSP, SCT) play no part
    if (!list.Ok()) break;
    if (der.empty()) return malformed("certificate entry");
    // Tested before the push, so 16 certificates pass and the arrival of a 17th is refused.
    if (certs.size() == maxCertificates) {
      return WithAlert(alert::BadCertificate, errs::Errorf("%w: more than %d certificates", ErrTooLarge, maxCertificates));
    }
    certs.push_back(der);
  }
  if (!list.Ok()) return malformed("certificate list");
  // An empty certificate list is not an error here; the result is then an empty vector.
  return certs;
}

Result<CertificateVerify> ParseCertificateVerify(std::span<const uint8_t> body) {
  CertificateVerify cv;
  ByteReader r(body);
  cv.Scheme = r.U16();
  cv.Signature = r.Vec16();
  // Only the framing and a non-empty signature are checked. Scheme is returned as received, for
  // the caller to judge.
  if (!r.Ok() || !r.Empty() || cv.Signature.empty()) return malformed("certificate verify");
  return cv;
}

Result<std::vector<uint8_t>> DecompressCertificate(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint16_t algorithm = r.U16();
  size_t length = r.U24();
  auto compressed = r.Vec24();
  if (!r.Ok() || !r.Empty() || compressed.empty()) return malformed("compressed certificate");
  if (algorithm != CertCompressionBrotli) {
    return WithAlert(alert::IllegalParameter,
                     errs::Errorf("%w: certificate compressed with algorithm %d, which was not offered", ErrProtocol,
                                  algorithm));
  }
  // A 24-bit length can state almost 16 MiB, so it is capped at 131072 bytes before anything is
  // allocated from it.
  if (length == 0 || length > maxHandshakeMessage) {
    return WithAlert(alert::BadCertificate, errs::Errorf("%w: compressed certificate of %d bytes", ErrTooLarge, length));
  }
  // The output buffer is the stated size: a stream that would inflate beyond
  // it fails instead of growing.
  std::vector<uint8_t> out(length);
  // got goes in as the capacity of out and comes back as the bytes produced, so comparing it with
  // length also catches a stream that ends early.
  size_t got = length;
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &got, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      got != length) {
    return WithAlert(alert::BadCertificate,
                     errs::Errorf("%w: compressed certificate does not inflate to its stated %d bytes", ErrProtocol,
                                  length));
  }
  return out;
}

Result<bool> ParseKeyUpdate(std::span<const uint8_t> body) {
  ByteReader r(body);
  uint8_t v = r.U8();
  // in_place_error names the error side outright, so no conversion has to choose between an error
  // and a bool.
  if (!r.Ok() || !r.Empty()) return Result<bool>(boost::system::in_place_error, malformed("key update"));
  // A wrong size was a decode_error above; a single byte other than 0 or 1 is well framed but has
  // no meaning, hence illegal_parameter.
  if (v > 1) {
    return Result<bool>(boost::system::in_place_error,
                        WithAlert(alert::IllegalParameter, errs::Errorf("%w: key update request %d", ErrProtocol, v)));
  }
  return v == 1;
}

}  // namespace vrx::tls13
