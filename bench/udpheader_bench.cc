// The per-packet cost of header masking against a bare OpenSSL AES-256-ECB
// context doing the same block encryption, and the cost of opening and
// sealing handshake envelopes.
#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "engine/internal/carrier/udpkeys.h"

namespace {

using namespace vrx;
using namespace vrx::carrier;

const std::array<uint8_t, 32> nodeKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void BM_MaskC2S(benchmark::State& state) {
  // Keys are derived once, outside the loop, so only the masking is timed.
  UDPKeys keys = DeriveUDPKeys(nodeKey).value();
  std::vector<uint8_t> pkt(1400, 0x5A);
  HeaderMask m;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys.MaskC2S(pkt, m));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MaskC2S);

void BM_BareECBMask(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The key schedule is set up once here; each pass then pays for one block encryption and the
  // XOR.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, nodeKey.data(), nullptr);
  std::vector<uint8_t> pkt(1400, 0x5A);
  std::array<uint8_t, 32> block{};
  for (auto _ : state) {
    int n = 0;
    // The 16 bytes sampled start right after the header. The XOR below changes only the header, so
    // every pass encrypts the same input, and two passes restore the header.
    EVP_EncryptUpdate(ctx.get(), block.data(), &n, pkt.data() + HeaderC2S, 16);
    for (size_t i = 0; i < HeaderC2S; i++) pkt[i] ^= block[i];
    // Makes the compiler treat the masked bytes as read, so the writes are not dropped.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareECBMask);

void BM_SealInit(benchmark::State& state) {
  UDPKeys keys = DeriveUDPKeys(nodeKey).value();
  std::vector<uint8_t> msg(200, 7), out;
  // Room is reserved up front, and clear keeps the capacity, so the loop need not allocate for the
  // output.
  out.reserve(InitMax);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(keys.SealInit(out, msg, {}, InitMax));
  }
}
BENCHMARK(BM_SealInit);

void BM_OpenInit(benchmark::State& state) {
  UDPKeys keys = DeriveUDPKeys(nodeKey).value();
  std::vector<uint8_t> msg(200, 7), sealed, work;
  (void)keys.SealInit(sealed, msg, {}, InitMax);
  // The scratch buffer is allocated once, and every pass is given the same sealed envelope, so
  // neither allocating nor sealing is timed.
  std::vector<uint8_t> scratch(InitMax);
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys.OpenEnvelope(sealed, scratch));
  }
}
BENCHMARK(BM_OpenInit);

}  // namespace

BENCHMARK_MAIN();
