// The containers under the streams: span sets, send and receive buffers and
// the received-number set, plus the padding generator's bounds.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/internal/session/padding.h"
#include "engine/internal/session/recvbuf.h"
#include "engine/internal/session/recvset.h"
#include "engine/internal/session/sendbuf.h"

namespace vrx::session {
namespace {

std::vector<span> spansOf(std::initializer_list<std::pair<uint64_t, uint64_t>> adds,
                          std::initializer_list<std::pair<uint64_t, uint64_t>> removes = {}) {
  rangeSet s;
  for (auto [a, b] : adds) s.add(a, b);
  for (auto [a, b] : removes) s.remove(a, b);
  return s.spans();
}

TEST(RangeSet, AddAndRemove) {
  using V = std::vector<span>;
  EXPECT_EQ(spansOf({{0, 5}, {5, 9}}), (V{{0, 9}}));
  EXPECT_EQ(spansOf({{0, 5}, {6, 9}}), (V{{0, 5}, {6, 9}}));
  EXPECT_EQ(spansOf({{2, 3}, {5, 6}, {8, 9}, {0, 20}}), (V{{0, 20}}));
  EXPECT_EQ(spansOf({{8, 9}, {2, 3}, {5, 6}}), (V{{2, 3}, {5, 6}, {8, 9}}));
  EXPECT_EQ(spansOf({{0, 10}}, {{3, 6}}), (V{{0, 3}, {6, 10}}));
  EXPECT_EQ(spansOf({{2, 4}, {6, 8}}, {{0, 10}}), V{});
  EXPECT_EQ(spansOf({{2, 4}, {6, 8}}, {{3, 7}}), (V{{2, 3}, {7, 8}}));
  EXPECT_EQ(spansOf({{5, 5}, {7, 3}}), V{});
  EXPECT_EQ(spansOf({{0, 10}}, {{6, 3}}), (V{{0, 10}}));
}

bufpool::Buffer chunk() {
  return bufpool::Get(chunkSize);
}

TEST(SendBuffer, AcknowledgingFreesWholeChunksOnly) {
  sendBuffer b;
  std::vector<uint8_t> data(40000);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(b.write(data, chunk), 40000u);
  EXPECT_EQ(b.chunks(), 3u);
  b.next = 40000;
  EXPECT_EQ(b.ack(0, 16384), 1u);
  EXPECT_EQ(b.ack(20000, 40000), 0u);
  EXPECT_EQ(b.ack(16384, 20000), 1u);
  EXPECT_EQ(b.base, 40000u);
  EXPECT_EQ(b.chunks(), 1u);
  EXPECT_EQ(b.reset(), 1u);
}

TEST(SendBuffer, LostRangesSkipAcknowledgedOnes) {
  sendBuffer b;
  std::vector<uint8_t> data(40000, 7);
  b.write(data, chunk);
  b.next = 40000;
  b.ack(10000, 20000);
  b.markLost(0, 40000);
  EXPECT_EQ(b.lost.spans(), (std::vector<span>{{0, 10000}, {20000, 40000}}));
  b.lost.clear();
  b.lost.add(5000, 9000);
  EXPECT_EQ(b.takeLost(1000), (std::pair<uint64_t, uint64_t>{5000, 1000}));
  EXPECT_EQ(b.lost.spans(), (std::vector<span>{{6000, 9000}}));
}

TEST(SendBuffer, CopiesAcrossChunksAndStopsWithoutBudget) {
  sendBuffer b;
  std::vector<uint8_t> data(20000);
  std::iota(data.begin(), data.end(), 0);
  int grants = 1;
  auto grow = [&]() -> bufpool::Buffer { return grants-- > 0 ? chunk() : bufpool::Buffer(); };
  EXPECT_EQ(b.write(data, grow), 16384u);
  std::vector<uint8_t> out(100);
  b.copyOut(16300, 84, out.data());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 84, data.begin() + 16300));
  grants = 1;
  EXPECT_EQ(b.write(std::span(data).subspan(16384), grow), 20000u - 16384u);
  b.copyOut(16300, 100, out.data());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 16300));
}

TEST(RecvBuffer, PiecesOutOfOrderAreJoinedAndRead) {
  std::atomic<int64_t> total{0};
  recvBuffer r(&total);
  std::vector<uint8_t> data(12000);
  std::iota(data.begin(), data.end(), 0);
  std::span<const uint8_t> d(data);
  EXPECT_TRUE(r.insert(5000, d.subspan(5000, 2000)));
  ASSERT_EQ(r.segs().size(), 2u);
  EXPECT_EQ(r.segs()[0].buf.capacity(), 1024u);
  EXPECT_EQ(r.segs()[1].len, 976u);
  EXPECT_EQ(r.holes, 1);
  EXPECT_TRUE(r.insert(9000, d.subspan(9000, 3000)));
  EXPECT_EQ(r.holes, 2);
  EXPECT_EQ(total.load(), 2);
  // Overlapping bytes are stored once.
  EXPECT_TRUE(r.insert(4000, d.subspan(4000, 6000)));
  EXPECT_EQ(r.buffered, 8000u);
  EXPECT_EQ(r.holes, 1);
  EXPECT_TRUE(r.insert(0, d.subspan(0, 4000)));
  EXPECT_EQ(r.holes, 0);
  EXPECT_EQ(total.load(), 0);
  std::vector<uint8_t> out(12000);
  EXPECT_EQ(r.readInto(out), 12000u);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(r.insert(100, d.subspan(100, 50)));
  EXPECT_EQ(r.buffered, 0u);
}

TEST(RecvBuffer, OnePieceOneFittingBuffer) {
  recvBuffer r;
  std::vector<uint8_t> data(3500, 1);
  r.insert(10, data);
  ASSERT_EQ(r.segs().size(), 1u);
  EXPECT_EQ(r.segs()[0].buf.capacity(), 4096u);
}

TEST(RecvBuffer, GapLimitReportedWhileBytesAreKept) {
  std::atomic<int64_t> total{0};
  recvBuffer r(&total);
  uint8_t one = 1;
  for (int i = 0; i < maxStreamHoles; i++) EXPECT_TRUE(r.insert(2 * i + 1, std::span(&one, 1)));
  EXPECT_FALSE(r.insert(2 * maxStreamHoles + 1, std::span(&one, 1)));
  EXPECT_EQ(r.buffered, size_t(maxStreamHoles + 1));
  r.discard();
  EXPECT_EQ(total.load(), 0);
  total = maxSessionHoles;
  EXPECT_FALSE(r.insert(5, std::span(&one, 1)));
  total = 0;
}

TEST(RecvSet, AddAndFirstMissing) {
  recvSet s;
  EXPECT_TRUE(s.add(3));
  EXPECT_FALSE(s.add(3));
  for (uint64_t n = 0; n <= 20; n++)
    if (n != 10 && n != 11) s.add(n);
  EXPECT_EQ(s.n, 2);
  EXPECT_EQ(s.firstMissing(0), (std::pair<uint64_t, bool>{10, true}));
  EXPECT_EQ(s.firstMissing(12), (std::pair<uint64_t, bool>{21, false}));
  EXPECT_TRUE(s.add(10));
  EXPECT_TRUE(s.add(11));
  EXPECT_EQ(s.n, 1);
}

TEST(RecvSet, FullSetForgetsTheOldest) {
  recvSet s;
  for (uint64_t i = 0; i < maxRecvRanges; i++) s.add(10 + 2 * i);
  EXPECT_EQ(s.n, maxRecvRanges);
  EXPECT_TRUE(s.add(1));
  EXPECT_EQ(s.n, maxRecvRanges);
  EXPECT_FALSE(s.add(1));
  EXPECT_EQ(s.low, 10u);
  EXPECT_TRUE(s.add(1000));
  EXPECT_EQ(s.ranges[0].lo, 12u);
  EXPECT_EQ(s.low, 12u);
}

TEST(PadRand, BoundsHold) {
  padRand r;
  r.init();
  for (int i = 0; i < 10000; i++) {
    EXPECT_LT(r.below(7), 7u);
    uint64_t v = r.between(900, 1400);
    EXPECT_GE(v, 900u);
    EXPECT_LE(v, 1400u);
  }
}

}  // namespace
}  // namespace vrx::session
