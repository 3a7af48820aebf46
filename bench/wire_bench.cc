// Frame codec speed on the shapes records carry: a record of stream data with
// acknowledgements, and datagrams to a named destination.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "engine/internal/wire/frame.h"

using namespace vrx;
using namespace vrx::wire;

namespace {

constexpr size_t recordSize = 16448;

// A full stream record: ACK, ACK_FOR, then STREAM frames of 1200 bytes.
std::vector<uint8_t> streamRecord() {
  // b wraps rec itself, so rec.size() grows with every header appended through b, and payload
  // bytes can be added to rec directly.
  std::vector<uint8_t> rec;
  Buf b(rec);
  Check(AppendAck(b, 123456, 250).error());
  Check(AppendAckFor(b, 3, 99999, 40).error());
  std::vector<uint8_t> chunk(1200, 0x42);
  uint64_t off = 1 << 20;
  // The room is worked out afresh on each pass because both the header and the payload enlarge
  // rec. The loop stops as soon as a whole 1200-byte payload no longer fits, so no short frame
  // ends the record; 14 payloads would take 16800 bytes, so there are at most 13.
  while (StreamRoom(4, off, static_cast<int64_t>(recordSize - 2 - rec.size())) >= 1200) {
    Check(AppendStreamHeader(b, 4, off, 1200, false).error());
    rec.insert(rec.end(), chunk.begin(), chunk.end());
    off += 1200;
  }
  return rec;
}

void BM_ParseStreamRecord(benchmark::State& state) {
  auto rec = streamRecord();
  for (auto _ : state) {
    std::span<const uint8_t> rest(rec);
    uint64_t sum = 0;
    while (!rest.empty()) {
      auto f = ParseFrame(rest, FromNode);
      if (!f) {
        // SkipWithError only marks the run as failed; the return is what leaves the loop.
        state.SkipWithError("parse failed");
        return;
      }
      sum += f->Value.Data.size();
      // Len covers the whole frame, header and payload, so this lands on the first byte of the
      // next one.
      rest = rest.subspan(f->Len);
    }
    benchmark::DoNotOptimize(sum);
  }
  // Counts the full record, acknowledgements and frame headers included, not just the payload
  // added up in sum.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}
BENCHMARK(BM_ParseStreamRecord);

void BM_BuildStreamRecord(benchmark::State& state) {
  std::vector<uint8_t> storage(recordSize);
  std::vector<uint8_t> chunk(1200, 0x42);
  for (auto _ : state) {
    // A new Buf over the same storage restarts the record on each iteration, so the vector is
    // allocated once, outside the timed loop.
    Buf b(std::span<uint8_t>(storage), 2);
    Check(AppendAck(b, 123456, 250).error());
    uint64_t off = 1 << 20;
    for (;;) {
      int64_t n = StreamRoom(4, off, static_cast<int64_t>(b.Spare()));
      if (n < 1200) break;
      Check(AppendStreamHeader(b, 4, off, 1200, false).error());
      std::copy(chunk.begin(), chunk.end(), b.Grow(chunk.size()));
      off += 1200;
    }
    benchmark::DoNotOptimize(storage.data());
  }
}
BENCHMARK(BM_BuildStreamRecord);

void BM_DatagramRoundTrip(benchmark::State& state) {
  const Addr dst{{}, "updates.example.net", 443};
  std::vector<uint8_t> payload(1200, 7), storage(recordSize);
  for (auto _ : state) {
    Buf b(std::span<uint8_t>(storage), 0);
    Check(AppendDatagram(b, 17, dst, payload).error());
    auto f = ParseFrame(b.Bytes(), FromClient);
    benchmark::DoNotOptimize(f->Value.Data.data());
  }
}
BENCHMARK(BM_DatagramRoundTrip);

}  // namespace

BENCHMARK_MAIN();
