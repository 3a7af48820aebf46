// One ML-KEM-768 exchange (key generation, encapsulation, decapsulation) and
// its steps, beside one X25519 exchange from OpenSSL: the hybrid key share
// costs a handshake both.
#include <memory>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "engine/internal/mlkem/mlkem.h"

namespace {

using namespace vrx::mlkem;

// Each pass makes a fresh key pair, so the time covers both parties' work and no key is reused
// between passes.
void BM_MLKEM768Exchange(benchmark::State& state) {
  for (auto _ : state) {
    auto dk = DecapsulationKey::Generate().value();
    auto enc = Encapsulate(dk.EncapsulationKey()).value();
    auto key = dk.Decapsulate(enc.Ciphertext).value();
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_MLKEM768Exchange);

void BM_MLKEM768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecapsulationKey::Generate().value());
}
BENCHMARK(BM_MLKEM768KeyGen);

void BM_MLKEM768Encapsulate(benchmark::State& state) {
  // The key is made once, before timing starts; the loop still counts the EncapsulationKey() call
  // along with the encapsulation.
  auto dk = DecapsulationKey::Generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(Encapsulate(dk.EncapsulationKey()).value());
}
BENCHMARK(BM_MLKEM768Encapsulate);

void BM_MLKEM768Decapsulate(benchmark::State& state) {
  auto dk = DecapsulationKey::Generate().value();
  // One ciphertext, made for this same key, serves every pass, so the loop times decapsulation
  // alone.
  auto enc = Encapsulate(dk.EncapsulationKey()).value();
  for (auto _ : state) benchmark::DoNotOptimize(dk.Decapsulate(enc.Ciphertext).value());
}
BENCHMARK(BM_MLKEM768Decapsulate);

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Writes the 32-byte X25519 shared secret to out; both keys are only borrowed and stay with the
// caller.
void derive(EVP_PKEY* mine, EVP_PKEY* theirs, uint8_t out[32]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  // In and out: the room in out on entry, the bytes written on return.
  size_t len = 32;
  // OpenSSL needs this order: init, then the peer's key, then derive.
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, theirs);
  EVP_PKEY_derive(ctx, out, &len);
  EVP_PKEY_CTX_free(ctx);
}

// Both sides' key generation and derivation, as a TLS exchange does it.
void BM_X25519Exchange(benchmark::State& state) {
  uint8_t a[32], b[32];
  for (auto _ : state) {
    // Both keys are freed at the end of each pass, so their release is timed too.
    PKey client(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    PKey server(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    derive(server.get(), client.get(), a);
    derive(client.get(), server.get(), b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_X25519Exchange);

}  // namespace

BENCHMARK_MAIN();
