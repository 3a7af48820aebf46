#include "engine/internal/aesgcm/gcrypt.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <gcrypt.h>

namespace vrx::aesgcm {
namespace {

// Once per process, whichever thread comes first. Another component of the
// process may have initialised libgcrypt already; then its settings stand.
// Secure memory stays off: it is a small locked pool meant for long-lived
// private keys, too small for a handle per carrier, and it warns on stderr
// when it cannot lock. The handles' key schedules are wiped when closed.
bool started() noexcept {
  static const bool ok = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return gcry_fips_mode_active() == 0;
  }();
  return ok;
}

// The calls below fail only when a handle is used out of order (bytes after
// the tag, a tag before a nonce), which the record layers never do. Going on
// would send a record under a wrong tag or hand out bytes that were never
// authenticated, so such a fault ends the process.
void must(gcry_error_t err) noexcept {
  if (err != 0) std::abort();
}

class gcryptEngine final : public Engine {
 public:
  explicit gcryptEngine(gcry_cipher_hd_t h) : h_(h) {}
  ~gcryptEngine() override { gcry_cipher_close(h_); }
  gcryptEngine(const gcryptEngine&) = delete;
  gcryptEngine& operator=(const gcryptEngine&) = delete;

  void Start(const uint8_t nonce[NonceLen]) noexcept override { must(gcry_cipher_setiv(h_, nonce, NonceLen)); }

  void AddAAD(std::span<const uint8_t> ad) noexcept override {
    if (!ad.empty()) must(gcry_cipher_authenticate(h_, ad.data(), ad.size()));
  }

  // libgcrypt keeps the counter block's unused key stream and the
  // authenticator's partial block between calls, so parts of any length
  // continue one another. In place is asked for with a null input.
  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override {
    if (n != 0) must(gcry_cipher_encrypt(h_, out, n, in == out ? nullptr : in, in == out ? 0 : n));
  }

  void Decrypt(const uint8_t* in, uint8_t* out, size_t n) noexcept override {
    if (n != 0) must(gcry_cipher_decrypt(h_, out, n, in == out ? nullptr : in, in == out ? 0 : n));
  }

  void Tag(uint8_t out[TagLen]) noexcept override { must(gcry_cipher_gettag(h_, out, TagLen)); }

 private:
  gcry_cipher_hd_t h_;
};

}  // namespace

std::unique_ptr<Engine> NewGcrypt(std::span<const uint8_t> key) {
  const int algo = key.size() == 16 ? GCRY_CIPHER_AES128 : key.size() == 32 ? GCRY_CIPHER_AES256 : 0;
  if (algo == 0 || !started()) return nullptr;
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM, 0) != 0) return nullptr;
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    gcry_cipher_close(h);
    return nullptr;
  }
  return std::make_unique<gcryptEngine>(h);
}

bool GcryptWide() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // The wide registers are usable only when the system saves them.
  if ((ecx & bit_OSXSAVE) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
#else
  return false;
#endif
}

}  // namespace vrx::aesgcm
