// Record protection of one direction of a TLS 1.3 connection and the key
// schedule that feeds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/errs/errs.h"

namespace vrx::tls13 {

inline constexpr uint8_t ContentChangeCipherSpec = 20;
inline constexpr uint8_t ContentAlert = 21;
inline constexpr uint8_t ContentHandshake = 22;
inline constexpr uint8_t ContentApplicationData = 23;

inline constexpr size_t RecordHeaderLen = 5;
// The body length a record header announces.
inline size_t RecordBodyLen(const uint8_t* header) { return static_cast<size_t>(header[3]) << 8 | header[4]; }
// Largest plaintext of one record.
inline constexpr size_t MaxPlaintext = 16384;
// What sealing adds behind the plaintext: the inner content type and the tag.
inline constexpr size_t SealOverhead = 1 + 16;
// Largest protected record body a peer may send.
inline constexpr size_t MaxCiphertext = MaxPlaintext + 256;

struct Suite {
  uint16_t ID;
  const EVP_MD* (*Hash)();
  const EVP_CIPHER* (*Cipher)();
  size_t KeyLen;
};

// The TLS 1.3 suite with this codepoint, or null.
const Suite* FindSuite(uint16_t id);

// A secret of the key schedule; wiped when dropped.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret& o) : len_(o.len_) { bytes_ = o.bytes_; }
  Secret& operator=(const Secret& o);
  ~Secret();

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  std::span<uint8_t> Resize(size_t n) {
    len_ = n;
    return {bytes_.data(), len_};
  }

 private:
  std::array<uint8_t, EVP_MAX_MD_SIZE> bytes_{};
  size_t len_ = 0;
};

Secret HKDFExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label of RFC 8446 into out.
void HKDFExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out);
// Derive-Secret with a transcript hash that is already computed.
Secret DeriveSecret(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                    std::span<const uint8_t> transcriptHash);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Seals or opens the records of one direction. Not safe for concurrent use;
// the two directions of a connection are separate objects.
class RecordCipher {
 public:
  // Keys the cipher from a traffic secret and restarts the sequence at 0.
  Result<void> Init(const Suite& suite, std::span<const uint8_t> trafficSecret, bool seal);
  // Moves to the next traffic secret (KeyUpdate).
  Result<void> Update();
  bool Ready() const { return ctx_ != nullptr || gcm_ != nullptr; }
  uint64_t Sequence() const { return seq_; }
  // Carries on where another writer with the same keys stopped: its records
  // took the numbers before seq.
  void ContinueAt(uint64_t seq) { seq_ = seq; }

  // Seals body[0, n) in place: body[n] receives the content type and the 16
  // bytes behind it the tag, so body needs n + SealOverhead bytes. header
  // receives the record header. Returns the body's sealed length.
  Result<size_t> Seal(uint8_t contentType, std::span<uint8_t, RecordHeaderLen> header, std::span<uint8_t> body,
                      size_t n);
  // Seals data as records of contentType, each of at most MaxPlaintext
  // bytes (empty data as one empty record), behind what out holds.
  Result<void> SealTo(uint8_t contentType, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Opens a protected record in place. On success the plaintext is
  // body[0, result) and contentType the inner type. A record that does not
  // authenticate leaves zeros where its plaintext would be.
  Result<size_t> Open(std::span<const uint8_t, RecordHeaderLen> header, std::span<uint8_t> body,
                      uint8_t& contentType);

 private:
  void nonce(uint8_t out[12]) const;

  const Suite* suite_ = nullptr;
  Secret secret_;
  std::array<uint8_t, 12> iv_{};
  // AES-GCM on a faster engine where the processor has one; otherwise, and
  // for ChaCha20-Poly1305, the library's context.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
  std::unique_ptr<aesgcm::Engine> gcm_;
  uint64_t seq_ = 0;
  bool seal_ = true;
  // Opening with AES-GCM: the nonce goes in through record::GCMOpenNonce.
  bool gcmOpen_ = false;
};

}  // namespace vrx::tls13
