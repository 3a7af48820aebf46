// Handshakes the node's responder completes on one core, from message 1 to
// message 2 and the record keys, beside one X25519 operation measured in the
// same run: a handshake costs about four of them (es, ss, ee, se) plus one
// key generation.
#include <benchmark/benchmark.h>

#include "engine/internal/handshake/responder.h"

namespace {

using namespace vrx;
namespace hs = vrx::handshake;

secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

void BM_X25519(benchmark::State& state) {
  noise::Bytes32 priv{}, pub{};
  priv.fill(0x42);
  pub = *noise::PublicKey(keyOf(0x22).Reveal());
  for (auto _ : state) benchmark::DoNotOptimize(noise::DH(priv, pub));
}
BENCHMARK(BM_X25519);

void BM_Respond(benchmark::State& state) {
  hs::Responder r;
  r.Key = *hs::KeyPairFrom(keyOf(0x22));
  const std::vector<secret::Key> secrets{keyOf(0x33)};
  r.Secrets = [&] { return secrets; };
  hs::Config c;
  c.Device = *hs::KeyPairFrom(keyOf(0x11));
  c.NodeKey = r.Key.Public;
  c.Secret = secrets[0];
  c.Timestamp = 1;
  c.Ciphers = {record::ChaCha20Poly1305};
  auto msg1 = hs::Initiate(c)->second;
  for (auto _ : state) {
    hs::Exchange x = r.Begin(msg1, 0);
    // A fresh filter each time lets the one message 1 through again.
    x.DeviceFound(hs::DeviceRecord{hs::DeviceEnrolled, hs::NewReplayFilter()});
    x.Attached(hs::Attachment{{}, true, false, 1});
    hs::Answer a = x.Finish();
    if (!a.Accepted) state.SkipWithError("not accepted");
    benchmark::DoNotOptimize(a);
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Respond)->UseRealTime();

// Message 1 that no secret opens: what a flood of forged handshakes costs.
void BM_RespondForged(benchmark::State& state) {
  hs::Responder r;
  r.Key = *hs::KeyPairFrom(keyOf(0x22));
  const std::vector<secret::Key> secrets{keyOf(0x33), keyOf(0x34), keyOf(0x35), keyOf(0x36)};
  r.Secrets = [&] { return secrets; };
  hs::Config c;
  c.Device = *hs::KeyPairFrom(keyOf(0x11));
  c.NodeKey = r.Key.Public;
  c.Secret = keyOf(0x77);
  c.Timestamp = 1;
  c.Ciphers = {record::ChaCha20Poly1305};
  auto msg1 = hs::Initiate(c)->second;
  for (auto _ : state) {
    hs::Exchange x = r.Begin(msg1, 0);
    benchmark::DoNotOptimize(x.Next());
  }
  state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RespondForged)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
