/*
 * Makes a node's TLS identity and turns it into what the two ends need. A fresh P-256 key and a
 * self-signed certificate leave as PEM text; from that text one path computes the pin, a SHA-256
 * over the public key, and another builds the server's TLS context. The functions share no state
 * of their own beyond OpenSSL's per-thread error queue, which failing paths clear so that an old
 * error is not blamed on a later call.
 */
#include "engine/internal/carrier/nodecert.h"

#include <algorithm>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/internal/carrier/tlspin.h"
#include "engine/internal/gofmt/gofmt.h"

namespace vrx::carrier {

namespace {

// Taking the free function as a template argument keeps the deleter empty, so these pointers are
// normally no larger than raw ones. unique_ptr does not call it for null.
template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;
using x509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;

// The most recent OpenSSL error as an error value, clearing the queue.
Error sslError(std::string_view what) {
  // Takes the earliest queued error and drops the rest. With an empty queue the code is 0 and the
  // text stays "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return errs::Errorf("%s: %s", what, buf);
}

// The BIO reads straight from s without copying, so the text must outlive it. The length is
// passed, so no terminating zero is needed.
bioPtr memoryBIO(std::string_view s) { return bioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// cert is given as both issuer and subject because it signs itself. X509_add_ext stores a copy, so
// ext is freed here whether or not adding it worked.
Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return sslError("carrier: certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return sslError("carrier: certificate extension");
  return {};
}

}  // namespace

// Hashes the DER of the whole public key structure, algorithm included, so a new certificate for
// the same key keeps its hash. i2d allocates der, which is freed here. On false the caller clears
// the error queue.
bool spkiHash(X509* cert, std::array<uint8_t, 32>& out) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return false;
  unsigned int len = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
  OPENSSL_free(der);
  return ok;
}

// An empty fill means OpenSSL's own random source; a given one replaces it.
Result<std::array<uint8_t, 16>> drawSerial(const SerialFill& fill) {
  // Drawn again when zero, which keeps the rest uniform; a source that gives
  // zero time after time is broken.
  for (int i = 0; i < 4; i++) {
    std::array<uint8_t, 16> serial{};
    bool ok = fill ? fill(serial) : RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1;
    if (!ok) return sslError("carrier: serial number");
    // Clearing the top bit keeps the number within 127 bits, so its DER form needs no extra
    // leading byte. It comes before the zero test: a draw of 0x80 followed by zeros becomes zero
    // and is drawn again.
    serial[0] &= 0x7f;
    if (std::any_of(serial.begin(), serial.end(), [](uint8_t b) { return b != 0; })) return serial;
  }
  return errs::New("carrier: serial number: the random source gave only zeros");
}

Result<NodeCertificate> GenerateCertificate(std::string_view name) {
  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("carrier: generate key");

  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  x509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return sslError("carrier: new certificate");

  auto serial = drawSerial();
  if (!serial) return serial.error();
  // The serial is read as big-endian and written into the certificate's own field. BN_free accepts
  // null, so one call covers both outcomes.
  BIGNUM* bn = BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return sslError("carrier: serial number");

  // This pointer refers to the name inside the certificate, so the entry lands there directly. The
  // issuer is a copy of it and must be set after the entry is added.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return sslError("carrier: certificate name");
  }

  // Ten calendar years from now; timegm carries a 29 February into March.
  time_t now = time(nullptr);
  struct tm until;
  gmtime_r(&now, &until);
  until.tm_year += 10;
  // Validity starts an hour before now, so a client whose clock runs somewhat behind does not find
  // the certificate not yet valid.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&until)) == nullptr) {
    return sslError("carrier: certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return sslError("carrier: certificate key");
  if (Error err = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return err;
  if (Error err = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature")) return err;
  if (Error err = addExtension(cert.get(), NID_ext_key_usage, "serverAuth")) return err;
  // Comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, so failure is 0 and success is not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("carrier: sign certificate");

  // The key is written without a cipher, so its PEM text is the plain private key.
  bioPtr certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("carrier: encode certificate");
  }
  return NodeCertificate{drain(certOut.get()), drain(keyOut.get())};
}

// Looks at the first PEM block alone: text that starts with the private key gives ErrCertificate
// even if a certificate follows.
Result<std::array<uint8_t, 32>> Pin(std::string_view certificatePEM) {
  bioPtr in = memoryBIO(certificatePEM);
  char* blockName = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &blockName, &header, &data, &len) != 1) {
    ERR_clear_error();
    return ErrCertificate;
  }
  x509Ptr cert;
  if (std::string_view(blockName) == PEM_STRING_X509) {
    const unsigned char* p = data;
    cert.reset(d2i_X509(nullptr, &p, len));
    // d2i moves p past what it parsed; bytes left over inside the block make the certificate count
    // as unreadable.
    if (p != data + len) cert.reset();
  }
  OPENSSL_free(blockName);
  OPENSSL_free(header);
  OPENSSL_free(data);
  std::array<uint8_t, 32> pin{};
  if (!cert || !spkiHash(cert.get(), pin)) {
    ERR_clear_error();
    return ErrCertificate;
  }
  return pin;
}

// Failures to read or match the pair carry ErrCertificate joined with OpenSSL's reason, so callers
// can test for the one and print the other.
Result<TLSConfig> ServerTLS(std::string_view certificatePEM, std::string_view keyPEM) {
  TLSConfig ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return sslError("carrier: tls context");

  bioPtr certIn = memoryBIO(certificatePEM), keyIn = memoryBIO(keyPEM);
  x509Ptr cert(certIn ? PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr) : nullptr);
  pkeyPtr key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return errs::Join({ErrCertificate, sslError("carrier: read certificate")});
  if (!key) return errs::Join({ErrCertificate, sslError("carrier: read private key")});
  // The context takes its own references to both, so the local pointers may free theirs on return.
  // The last check fails when the key does not belong to the certificate.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return errs::Join({ErrCertificate, sslError("carrier: certificate and key")});
  }

  // A maximum of 0 means the highest version the library supports; the floor is TLS 1.2.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), 0) != 1) {
    return sslError("carrier: tls versions");
  }
  // Set, not left to the library: a newer OpenSSL puts its post-quantum
  // hybrid first by default, and the node must pick what every client of
  // ours finishes the same way.
  if (SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1) return sslError("carrier: tls groups");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Only http/1.1 is served; a client offering protocols without it is
  // refused with no_application_protocol, one offering none gets none.
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // ALPN's wire form: a length byte, 8, then the 8 characters of the name. Static, because
        // OpenSSL reads the chosen name after the callback has returned.
        static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        // Without a common protocol the function still fills selected with a fallback, so the
        // return value decides, not the pointer.
        if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace vrx::carrier
