// Record sealing and opening against a bare OpenSSL loop doing the same work
// on the same buffers: one keyed context, a new nonce per record, the 2 length
// bytes as additional data, the tag behind the ciphertext.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "engine/internal/record/stream.h"

namespace {

using namespace vrx;
using namespace vrx::record;

constexpr size_t recordBuffer = 16448;
// Opening consumes a record, so both sides open batches of pre-sealed records
// and restore them, untimed, between batches.
constexpr size_t batchBytes = 512 * 1024;

const std::array<uint8_t, 32> rawKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

Cipher CipherOf(const benchmark::State& state) { return Cipher{static_cast<uint8_t>(state.range(0))}; }
size_t SizeOf(const benchmark::State& state) { return static_cast<size_t>(state.range(1)); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx BareContext(Cipher c, bool sealing) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = c == AES256GCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  EVP_CipherInit_ex(ctx.get(), cipher, nullptr, rawKey.data(), nullptr, sealing ? 1 : 0);
  return ctx;
}

void Nonce(uint8_t* nonce, uint64_t n) {
  std::memset(nonce, 0, 4);
  for (int i = 11; i >= 4; --i, n >>= 8) nonce[i] = static_cast<uint8_t>(n);
}

bool BareSeal(EVP_CIPHER_CTX* ctx, uint64_t num, uint8_t* rec, size_t n) {
  uint8_t nonce[12];
  Nonce(nonce, num);
  size_t l = n + TagLen;
  rec[0] = static_cast<uint8_t>(l >> 8);
  rec[1] = static_cast<uint8_t>(l);
  int len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, rec, 2) == 1 &&
         EVP_EncryptUpdate(ctx, rec + 2, &len, rec + 2, static_cast<int>(n)) == 1 &&
         EVP_EncryptFinal_ex(ctx, rec + 2 + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, rec + 2 + n) == 1;
}

bool BareOpen(EVP_CIPHER_CTX* ctx, uint64_t num, uint8_t* rec, size_t n) {
  uint8_t nonce[12];
  Nonce(nonce, num);
  int len = 0;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, rec, 2) == 1 &&
         EVP_DecryptUpdate(ctx, rec + 2, &len, rec + 2, static_cast<int>(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, rec + 2 + n) == 1 &&
         EVP_DecryptFinal_ex(ctx, rec + 2 + len, &len) == 1;
}

// Seals records of n plaintext bytes in buf until the state stops; before
// each, pieces() names what the record's plaintext leaves elsewhere.
template <class Pieces>
void SealLoop(benchmark::State& state, Cipher c, std::vector<uint8_t>& buf, size_t n, Pieces&& pieces) {
  secret::Key key = secret::KeyFromArray(rawKey);
  Sealer s = NewSealer(c, key).value();
  for (auto _ : state) {
    auto r = s.Seal(buf, HeaderLen + n, pieces());
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
    if (s.Sealed() == RotateAt) s = NewSealer(c, key).value();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void RecordSeal(benchmark::State& state) {
  std::vector<uint8_t> buf(recordBuffer, 0x5a);
  SealLoop(state, CipherOf(state), buf, SizeOf(state), [] { return std::span<const Piece>(); });
}

// A full record as a session builds it for a stream carrier: 11 bytes of
// frame header in the record buffer, then the stream data, which lies in a
// send-buffer chunk of its own. copied: the data is copied into the record
// and sealed in place; else it is sealed from the chunk where it lies.
void RecordSealStreamData(benchmark::State& state) {
  const bool copied = state.range(1) != 0;
  constexpr size_t header = 11, n = 16366, at = HeaderLen + header;
  std::vector<uint8_t> buf(recordBuffer, 0x5a), chunk(16384, 0xa5);
  const Piece data[1] = {{at, chunk.data(), n - header}};
  SealLoop(state, CipherOf(state), buf, n, [&] {
    if (!copied) return std::span<const Piece>(data);
    std::memcpy(buf.data() + at, chunk.data(), n - header);
    return std::span<const Piece>();
  });
}

void BareSealLoop(benchmark::State& state) {
  Cipher c = CipherOf(state);
  size_t n = SizeOf(state);
  Ctx ctx = BareContext(c, true);
  std::vector<uint8_t> buf(recordBuffer, 0x5a);
  uint64_t num = 0;
  for (auto _ : state) {
    if (!BareSeal(ctx.get(), num++, buf.data(), n)) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A batch of records numbered 0, 1, 2, ... as the opener expects them, with a
// pristine copy to restore them from.
struct Batch {
  std::vector<std::vector<uint8_t>> records, pristine;

  Batch(Cipher c, size_t n) {
    size_t count = std::max<size_t>(8, batchBytes / (n + 18));
    Ctx ctx = BareContext(c, true);
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t> rec(recordBuffer, static_cast<uint8_t>(i));
      BareSeal(ctx.get(), i, rec.data(), n);
      rec.resize(HeaderLen + n + TagLen);
      pristine.push_back(rec);
    }
    records = pristine;
  }
  void Restore() {
    for (size_t i = 0; i < records.size(); ++i) std::memcpy(records[i].data(), pristine[i].data(), records[i].size());
  }
};

void RecordOpen(benchmark::State& state) {
  Cipher c = CipherOf(state);
  size_t n = SizeOf(state);
  secret::Key key = secret::KeyFromArray(rawKey);
  Batch batch(c, n);
  Opener o = NewOpener(c, key).value();
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch.records.size()) {
      state.PauseTiming();
      batch.Restore();
      o = NewOpener(c, key).value();
      i = 0;
      state.ResumeTiming();
    }
    auto r = o.Open(batch.records[i++]);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BareOpenLoop(benchmark::State& state) {
  Cipher c = CipherOf(state);
  size_t n = SizeOf(state);
  Batch batch(c, n);
  Ctx ctx = BareContext(c, false);
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch.records.size()) {
      state.PauseTiming();
      batch.Restore();
      i = 0;
      state.ResumeTiming();
    }
    if (!BareOpen(ctx.get(), i, batch.records[i].data(), n)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(batch.records[i++].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int c : {1, 2}) {
    for (int n : {16366, 1350}) b->Args({c, n});
  }
  b->ArgNames({"cipher", "bytes"});
}

BENCHMARK(RecordSeal)->Apply(Sizes);
BENCHMARK(BareSealLoop)->Apply(Sizes);
BENCHMARK(RecordSealStreamData)->ArgsProduct({{1, 2}, {1, 0}})->ArgNames({"cipher", "copied"});
BENCHMARK(RecordOpen)->Apply(Sizes);
BENCHMARK(BareOpenLoop)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
