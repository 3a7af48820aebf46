/*
 * Derives TLS 1.3 secrets with HKDF and uses them to seal and open records. RecordCipher::Init
 * expands a traffic secret into a key and an IV; Seal and Open then combine that IV with seq_ into
 * a nonce for each record. After a successful Init either gcm_ or ctx_ does the work, never both,
 * and Seal and Open need one of them set. seq_ advances once for each record sealed or
 * authenticated, so both peers must handle records in the same order. Update replaces the keys and
 * starts the count again.
 */
#include "engine/internal/tls13/record.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/record/aead.h"
#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/errors.h"

namespace vrx::tls13 {

namespace {

// KeyLen must not exceed 32, the size of the key buffer in RecordCipher::Init. The hash also fixes
// the length of the secrets: 32 bytes for SHA-256, 48 for SHA-384.
const Suite suites[] = {
    {0x1301, EVP_sha256, EVP_aes_128_gcm, 16},
    {0x1302, EVP_sha384, EVP_aes_256_gcm, 32},
    {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32},
};

constexpr size_t tagLen = 16;

}  // namespace

const Suite* FindSuite(uint16_t id) {
  for (const auto& s : suites) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

Secret& Secret::operator=(const Secret& o) {
  // The whole array is copied, not just len_ bytes, so nothing of a longer previous secret remains
  // behind a shorter new one.
  bytes_ = o.bytes_;
  len_ = o.len_;
  return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a dying object. It covers
// the full array, since Resize can shrink len_ without clearing the tail.
Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Secret HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Secret out;
  unsigned int n = 0;
  auto buf = out.Resize(static_cast<size_t>(EVP_MD_get_size(md)));
  // An empty span may have a null pointer, which HMAC can take as no key given; this supplies a
  // valid address while the length stays 0. HMAC pads its key with zeros, so an empty salt equals
  // one of hash-length zeros. That does not hold for ikm: a caller that means zeros must pass
  // them.
  static const uint8_t zero = 0;
  HMAC(md, salt.empty() ? &zero : salt.data(), static_cast<int>(salt.size()), ikm.empty() ? &zero : ikm.data(),
       ikm.size(), buf.data(), &n);
  return out;
}

void HKDFExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out) {
  std::vector<uint8_t> info;
  info.reserve(2 + 1 + 6 + label.size() + 1 + context.size() + 1 + EVP_MAX_MD_SIZE);
  // For a 16-byte "key" with no context, info is 00 10, 09, "tls13 key", 00. The 6 is the length
  // of "tls13 ". Label and context lengths each take one byte, so the prefixed label and the
  // context must each stay within 255 bytes.
  PutU16(info, static_cast<uint16_t>(out.size()));
  PutU8(info, static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  PutU8(info, static_cast<uint8_t>(context.size()));
  PutBytes(info, context);

  // T(i) = HMAC(secret, T(i-1) | info | i); the block is rebuilt each round.
  const size_t hashLen = static_cast<size_t>(EVP_MD_get_size(md));
  uint8_t t[EVP_MAX_MD_SIZE];
  size_t tLen = 0, done = 0;
  std::vector<uint8_t> block;
  // The counter starts at 1 and is a single byte, which limits out to 255 hash lengths. A 12-byte
  // IV under SHA-256 needs one round and takes 12 of its 32 bytes.
  for (uint8_t i = 1; done < out.size(); ++i) {
    block.assign(t, t + tLen);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    unsigned int n = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), block.data(), block.size(), t, &n);
    tLen = hashLen;
    size_t take = std::min(hashLen, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(t, sizeof t);
  // block still holds the previous round's output, which is key material like t.
  OPENSSL_cleanse(block.data(), block.size());
}

Secret DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                    std::span<const uint8_t> transcriptHash) {
  Secret out;
  HKDFExpandLabel(md, secret, label, transcriptHash, out.Resize(static_cast<size_t>(EVP_MD_get_size(md))));
  return out;
}

Result<void> RecordCipher::Init(const Suite& suite, std::span<const uint8_t> trafficSecret, bool seal) {
  // Only the address is kept, so the suite must outlive the cipher; entries returned by FindSuite
  // do.
  suite_ = &suite;
  seal_ = seal;
  auto s = secret_.Resize(trafficSecret.size());
  std::memcpy(s.data(), trafficSecret.data(), trafficSecret.size());
  uint8_t key[32];
  const EVP_MD* md = suite.Hash();
  HKDFExpandLabel(md, trafficSecret, "key", {}, {key, suite.KeyLen});
  HKDFExpandLabel(md, trafficSecret, "iv", {}, iv_);
  seq_ = 0;
  const bool gcm = EVP_CIPHER_get_mode(suite.Cipher()) == EVP_CIPH_GCM_MODE;
  ctx_.reset();
  // Without an engine, gcm_ is null and AES-GCM falls through to the library context below.
  gcm_ = gcm ? aesgcm::New({key, suite.KeyLen}) : nullptr;
  if (gcm_) {
    OPENSSL_cleanse(key, sizeof key);
    gcmOpen_ = false;
    return {};
  }
  ctx_.reset(EVP_CIPHER_CTX_new());
  bool ok = ctx_ != nullptr &&
            EVP_CipherInit_ex(ctx_.get(), suite.Cipher(), nullptr, key, nullptr, seal ? 1 : 0) == 1;
  OPENSSL_cleanse(key, sizeof key);
  // Only the last 8 bytes of the nonce change from record to record, so the IV can be set up once
  // here and Open supplies just those 8.
  gcmOpen_ = ok && !seal && gcm;
  if (gcmOpen_) ok = record::GCMOpenerFixed(ctx_.get(), iv_.data());
  if (!ok) {
    // Dropping the context makes Ready() return false after a failed setup.
    ctx_.reset();
    return errs::New("tls: cipher initialisation failed");
  }
  return {};
}

Result<void> RecordCipher::Update() {
  // The next secret needs a buffer of its own, because Init overwrites secret_ while it still
  // reads the secret passed in.
  Secret next;
  const EVP_MD* md = suite_->Hash();
  HKDFExpandLabel(md, secret_.Bytes(), "traffic upd", {}, next.Resize(secret_.Bytes().size()));
  return Init(*suite_, next.Bytes(), seal_);
}

void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The sequence number is XORed big-endian into the last 8 bytes. For 0x0102, out[11] takes 02
  // and out[10] takes 01; out[0] to out[3] keep the IV's bytes.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

Result<size_t> RecordCipher::Seal(uint8_t contentType, std::span<uint8_t, RecordHeaderLen> header,
                                  std::span<uint8_t> body, size_t n) {
  if (n > MaxPlaintext || body.size() < n + SealOverhead) return errs::Errorf("%w: %d plaintext bytes in %d", ErrTooLarge, n, body.size());
  // Stopping here keeps seq_ from wrapping to 0 and repeating a nonce under the same key.
  if (seq_ == UINT64_MAX) return ErrExhausted;
  const size_t sealed = n + SealOverhead;
  // The header is authenticated with the record, so it must be complete before encryption. The
  // real type is hidden in the body, and the length covers it and the tag: 5 plaintext bytes give
  // 22, written 00 16.
  header[0] = ContentApplicationData;
  header[1] = 0x03;
  header[2] = 0x03;
  header[3] = static_cast<uint8_t>(sealed >> 8);
  header[4] = static_cast<uint8_t>(sealed);
  body[n] = contentType;
  uint8_t iv[12];
  nonce(iv);
  if (gcm_) {
    if (!record::EngineSeal(*gcm_, iv, header, body.data(), n + 1, body.data())) {
      return errs::New("tls: record encryption failed");
    }
    ++seq_;
    return sealed;
  }
  int outl = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  // Null cipher and key keep those loaded by Init, and only the nonce changes. The update without
  // an output buffer feeds the header in as additional data; the next encrypts n + 1 bytes to
  // include the content type.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &outl, header.data(), RecordHeaderLen) == 1 &&
            EVP_EncryptUpdate(c, body.data(), &outl, body.data(), static_cast<int>(n + 1)) == 1 &&
            EVP_EncryptFinal_ex(c, body.data() + outl, &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, tagLen, body.data() + n + 1) == 1;
  if (!ok) return errs::New("tls: record encryption failed");
  ++seq_;
  return sealed;
}

Result<void> RecordCipher::SealTo(uint8_t contentType, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  // The test at the end lets empty data still produce one record. 20000 bytes become records of
  // 16384 and 3616.
  do {
    const size_t n = std::min(data.size(), MaxPlaintext);
    const size_t at = out.size();
    // This may reallocate, so data must not point into out.
    out.resize(at + RecordHeaderLen + n + SealOverhead);
    if (n > 0) std::memcpy(out.data() + at + RecordHeaderLen, data.data(), n);
    auto sealed = Seal(contentType, std::span<uint8_t, RecordHeaderLen>(out.data() + at, RecordHeaderLen),
                       {out.data() + at + RecordHeaderLen, n + SealOverhead}, n);
    if (!sealed) {
      // Only the failed record is removed; records sealed earlier in this call stay in out.
      out.resize(at);
      return sealed.error();
    }
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

Result<size_t> RecordCipher::Open(std::span<const uint8_t, RecordHeaderLen> header, std::span<uint8_t> body,
                                  uint8_t& contentType) {
  if (body.size() > MaxCiphertext) return errs::Errorf("%w: record of %d bytes", ErrTooLarge, body.size());
  if (body.size() < SealOverhead) return errs::Errorf("%w: record shorter than its tag", ErrProtocol);
  if (seq_ == UINT64_MAX) return ErrExhausted;
  // n still counts the content type and any padding; the tag sits right behind it.
  const size_t n = body.size() - tagLen;
  uint8_t iv[12];
  nonce(iv);
  bool ok;
  if (gcm_) {
    ok = record::EngineOpen(*gcm_, iv, header, body.data(), n, body.data(), body.data() + n);
  } else {
    int outl = 0;
    EVP_CIPHER_CTX* c = ctx_.get();
    // Either way the nonce and the expected tag are loaded before decryption, and the final call
    // compares the tag. GCMOpenNonce gets iv + 4 because Init already set the fixed part.
    ok = (gcmOpen_ ? record::GCMOpenNonce(c, iv + 4, body.data() + n)
                   : EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
                         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, tagLen, body.data() + n) == 1) &&
         EVP_DecryptUpdate(c, nullptr, &outl, header.data(), RecordHeaderLen) == 1 &&
         EVP_DecryptUpdate(c, body.data(), &outl, body.data(), static_cast<int>(n)) == 1 &&
         EVP_DecryptFinal_ex(c, body.data() + outl, &outl) == 1;
  }
  if (!ok) {
    // What was decrypted did not authenticate: leave none of it behind for
    // a caller that reads the buffer regardless.
    ERR_clear_error();
    OPENSSL_cleanse(body.data(), n);
    return ErrDecrypt;
  }
  // The record has authenticated and used its number, so seq_ advances even if a check below
  // refuses the content.
  ++seq_;
  // The inner type is the last non-zero byte; zeros behind it are padding.
  size_t end = n;
  while (end > 0 && body[end - 1] == 0) --end;
  // With "hi", 17 and two zeros, n is 5, end stops at 3, the type is 17 and the result is 2. A
  // body of nothing but zeros brings end to 0.
  if (end == 0) return errs::Errorf("%w: record without a content type", ErrProtocol);
  contentType = body[end - 1];
  // MaxCiphertext leaves room for padding, so up to 16623 plaintext bytes could get this far; the
  // 16384 limit has to be checked again once the padding is gone.
  if (end - 1 > MaxPlaintext) return errs::Errorf("%w: record plaintext of %d bytes", ErrTooLarge, end - 1);
  return end - 1;
}

}  // namespace vrx::tls13
