#include "engine/internal/mlkem/hash.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>

namespace vrx::mlkem {

namespace {

struct MDFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: an implicit fetch per call would cost more than the hash.
struct Algorithms {
  std::unique_ptr<EVP_MD, MDFree> SHA3_256{fetch("SHA3-256")}, SHA3_512{fetch("SHA3-512")},
      SHAKE128{fetch("SHAKE128")}, SHAKE256{fetch("SHAKE256")};

  static EVP_MD* fetch(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error(std::string("mlkem: OpenSSL has no ") + name);
    return md;
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// One context per thread, reset by each init: allocating one per hash
// would show in a handshake's dozens of calls.
EVP_MD_CTX* context() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("mlkem: out of memory");
  return ctx.get();
}

// A failing hash leaves no result to go on with; OpenSSL fails here only when
// it is out of memory or broken.
void digest(const EVP_MD* md, bool xof, Parts in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = context();
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : in) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
  }
  if (!ok) throw std::runtime_error("mlkem: hash failed");
}

}  // namespace

void HashH(Parts in, std::span<uint8_t, 32> out) { digest(algorithms().SHA3_256.get(), false, in, out); }
void HashG(Parts in, std::span<uint8_t, 64> out) { digest(algorithms().SHA3_512.get(), false, in, out); }
void HashJ(Parts in, std::span<uint8_t, 32> out) { digest(algorithms().SHAKE256.get(), true, in, out); }

void PRF(std::span<const uint8_t, 32> s, uint8_t b, std::span<uint8_t> out) {
  digest(algorithms().SHAKE256.get(), true, {s, std::span<const uint8_t>(&b, 1)}, out);
}

void XOF(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, std::span<uint8_t> out) {
  const uint8_t ji[2] = {j, i};
  digest(algorithms().SHAKE128.get(), true, {rho, ji}, out);
}

}  // namespace vrx::mlkem
