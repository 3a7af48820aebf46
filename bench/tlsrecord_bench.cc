// Sealing and opening full session records with the TLS client's record
// layer, beside a bare AES-256-GCM loop over the same sizes: the difference
// is what the record layer costs on top of the cipher.
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "engine/internal/tls13/record.h"

namespace {

using namespace vrx::tls13;

constexpr size_t fullRecord = 16384;

void BM_RecordSealOpen(benchmark::State& state) {
  const Suite* suite = FindSuite(static_cast<uint16_t>(state.range(0)));
  std::vector<uint8_t> secret(static_cast<size_t>(EVP_MD_get_size(suite->Hash())), 1);
  RecordCipher sealer, opener;
  if (!sealer.Init(*suite, secret, true) || !opener.Init(*suite, secret, false)) {
    state.SkipWithError("init");
    return;
  }
  std::vector<uint8_t> body(fullRecord + SealOverhead, 0x5a);
  std::array<uint8_t, RecordHeaderLen> header;
  uint8_t type;
  for (auto _ : state) {
    auto sealed = sealer.Seal(ContentApplicationData, header, body, fullRecord);
    auto opened = opener.Open(header, std::span<uint8_t>(body).first(*sealed), type);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fullRecord));
}
BENCHMARK(BM_RecordSealOpen)->Arg(0x1301)->Arg(0x1302)->Arg(0x1303);

// One record sealed in place with a fresh nonce, as the record layer does.
void sealOnce(EVP_CIPHER_CTX* enc, const uint8_t* iv, const uint8_t (&aad)[5], std::vector<uint8_t>& buf,
              uint8_t* tag) {
  int n = 0;
  EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
  EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof aad);
  EVP_EncryptUpdate(enc, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
  EVP_EncryptFinal_ex(enc, buf.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
}

// The same work with nothing but the cipher: one EVP context each way,
// nonce set per record, tag written and checked. Each byte is sealed and
// opened, so compare it with half of openssl speed's figure.
void BM_BareAES256GCM(benchmark::State& state) {
  uint8_t key[32] = {1}, iv[12] = {2}, aad[5] = {23, 3, 3, 0x40, 0x11}, tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::vector<uint8_t> buf(fullRecord + 1, 0x5a);
  int n = 0;
  for (auto _ : state) {
    ++iv[11];
    sealOnce(enc, iv, aad, buf, tag);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof aad);
    EVP_DecryptUpdate(dec, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(dec, buf.data() + n, &n));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fullRecord));
}
BENCHMARK(BM_BareAES256GCM);

// What openssl speed measures: sealing alone, each byte once. The loop above
// seals and opens every record yet counts its bytes once, so it reads half
// of openssl speed's figure when the cipher runs at the same rate.
void BM_SealOnly(benchmark::State& state) {
  uint8_t key[32] = {1}, iv[12] = {2}, aad[5] = {23, 3, 3, 0x40, 0x11}, tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::vector<uint8_t> buf(fullRecord, 0x5a);
  for (auto _ : state) {
    ++iv[11];
    sealOnce(enc, iv, aad, buf, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(enc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fullRecord));
}
BENCHMARK(BM_SealOnly);

}  // namespace

BENCHMARK_MAIN();
