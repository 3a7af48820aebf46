// Sealing and opening one record at a time with each engine path beside the
// library's AES-256-GCM (Engine: the one New gives the record layers here),
// in the same loop: the record's nonce, 13 bytes of
// additional data, its bytes, its tag. The second argument splits the bytes
// as a record layer hands them over: a 3-byte frame header, the data, a
// 2-byte tail.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/internal/aesgcm/aesgcm.h"
#include "engine/internal/aesgcm/wide.h"

namespace {

using namespace vrx::aesgcm;

const std::array<uint8_t, 32> rawKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::array<uint8_t, 13> aad = {23, 3, 3, 0x40, 0x11, 1, 2, 3, 4, 5, 6, 7, 8};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx LibraryContext(bool sealing) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, rawKey.data(), nullptr, sealing ? 1 : 0);
  return ctx;
}

// The parts of a record of n bytes: all in one, or header, data and tail.
std::array<size_t, 3> Parts(size_t n, bool split) {
  if (!split) return {n, 0, 0};
  return {3, n - 5, 2};
}

void Nonce(uint8_t* nonce, uint64_t n) {
  std::memset(nonce, 0, 4);
  for (int i = 11; i >= 4; --i, n >>= 8) nonce[i] = static_cast<uint8_t>(n);
}

// The library's cipher over the record's bytes, part by part (a GCM
// context keeps its own partial block between updates).
bool LibraryUpdate(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, std::array<size_t, 3> parts) {
  int len = 0;
  for (size_t p : parts) {
    if (EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(p)) != 1) return false;
    in += p, out += p;
  }
  return true;
}

bool LibrarySeal(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, uint8_t* buf, std::array<size_t, 3> parts,
                 uint8_t* tag) {
  int len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), aad.size()) == 1 && LibraryUpdate(ctx, buf, buf, parts) &&
         EVP_EncryptFinal_ex(ctx, buf, &len) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, TagLen, tag) == 1;
}

bool LibraryOpen(EVP_CIPHER_CTX* ctx, const uint8_t* nonce, const uint8_t* in, uint8_t* out,
                 std::array<size_t, 3> parts, const uint8_t* tag) {
  int len = 0;
  return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), aad.size()) == 1 && LibraryUpdate(ctx, in, out, parts) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, TagLen, const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out, &len) == 1;
}

bool EngineSeal(Engine& e, const uint8_t* nonce, uint8_t* buf, std::array<size_t, 3> parts, uint8_t* tag) {
  e.Start(nonce, aad);
  bool ok = true;
  for (size_t p : parts) ok &= e.Encrypt(buf, buf, p), buf += p;
  return e.Tag(tag) && ok;
}

bool EngineOpen(Engine& e, const uint8_t* nonce, const uint8_t* in, uint8_t* out, std::array<size_t, 3> parts,
                const uint8_t* tag) {
  e.Start(nonce, aad);
  bool ok = true;
  for (size_t p : parts) ok &= e.Decrypt(in, out, p), in += p, out += p;
  return e.Finish(tag) && ok;
}

using Factory = std::unique_ptr<Engine> (*)(std::span<const uint8_t> key);

std::unique_ptr<Engine> EngineOrSkip(benchmark::State& state, Factory make) {
  auto e = make(rawKey);
  if (!e) state.SkipWithError("no such engine on this processor");
  return e;
}

// Sealing works in place, record after record, as a sealer does.
void BM_SealLibrary(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto parts = Parts(n, state.range(1) != 0);
  std::vector<uint8_t> buf(n, 7);
  uint8_t nonce[12], tag[TagLen];
  Ctx ctx = LibraryContext(true);
  uint64_t num = 0;
  for (auto _ : state) {
    Nonce(nonce, num++);
    if (!LibrarySeal(ctx.get(), nonce, buf.data(), parts, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void SealOn(benchmark::State& state, Factory make) {
  size_t n = static_cast<size_t>(state.range(0));
  auto parts = Parts(n, state.range(1) != 0);
  std::vector<uint8_t> buf(n, 7);
  uint8_t nonce[12], tag[TagLen];
  auto e = EngineOrSkip(state, make);
  if (!e) return;
  uint64_t num = 0;
  for (auto _ : state) {
    Nonce(nonce, num++);
    if (!EngineSeal(*e, nonce, buf.data(), parts, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

// Opening reads one sealed record over and over into another buffer, so that
// every open checks a good tag.
struct Record {
  explicit Record(size_t n) : ct(n, 7), pt(n) {
    Nonce(nonce, 1);
    LibrarySeal(LibraryContext(true).get(), nonce, ct.data(), Parts(n, false), tag);
  }
  std::vector<uint8_t> ct, pt;
  uint8_t nonce[12], tag[TagLen];
};

void BM_OpenLibrary(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto parts = Parts(n, state.range(1) != 0);
  Record r(n);
  Ctx ctx = LibraryContext(false);
  for (auto _ : state) {
    if (!LibraryOpen(ctx.get(), r.nonce, r.ct.data(), r.pt.data(), parts, r.tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.pt.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void OpenOn(benchmark::State& state, Factory make) {
  size_t n = static_cast<size_t>(state.range(0));
  auto parts = Parts(n, state.range(1) != 0);
  Record r(n);
  auto e = EngineOrSkip(state, make);
  if (!e) return;
  for (auto _ : state) {
    if (!EngineOpen(*e, r.nonce, r.ct.data(), r.pt.data(), parts, r.tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r.pt.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

std::unique_ptr<Engine> NewOf(std::span<const uint8_t> key) { return New(key); }

void BM_SealEngine(benchmark::State& state) { SealOn(state, NewOf); }
void BM_SealWide512(benchmark::State& state) { SealOn(state, NewWide512); }
void BM_SealWide(benchmark::State& state) { SealOn(state, NewWide); }
void BM_OpenEngine(benchmark::State& state) { OpenOn(state, NewOf); }
void BM_OpenWide512(benchmark::State& state) { OpenOn(state, NewWide512); }
void BM_OpenWide(benchmark::State& state) { OpenOn(state, NewWide); }

// A full TLS record, a TLS record of one full-sized packet, a UDP carrier's
// datagram, and a short write's record, where the set-up of each record
// weighs more.
const std::vector<std::vector<int64_t>> sizes = {{16384, 1350, 1200, 64}, {0, 1}};
BENCHMARK(BM_SealLibrary)->ArgsProduct(sizes);
BENCHMARK(BM_SealEngine)->ArgsProduct(sizes);
BENCHMARK(BM_SealWide512)->ArgsProduct(sizes);
BENCHMARK(BM_SealWide)->ArgsProduct(sizes);
BENCHMARK(BM_OpenLibrary)->ArgsProduct(sizes);
BENCHMARK(BM_OpenEngine)->ArgsProduct(sizes);
BENCHMARK(BM_OpenWide512)->ArgsProduct(sizes);
BENCHMARK(BM_OpenWide)->ArgsProduct(sizes);

}  // namespace

BENCHMARK_MAIN();
