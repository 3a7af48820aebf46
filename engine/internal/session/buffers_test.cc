// The containers under the streams: span sets, send and receive buffers and
// the received-number set, plus the padding generator's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <random>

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
  // Handed to the caller, the freed chunk is the first, whole.
  std::vector<bufpool::Buffer> out;
  EXPECT_EQ(b.ack(0, 16384, &out), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16384, out[0].begin(), out[0].end()));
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

// Scattered acknowledgements and losses in any order, against a byte map:
// a lost range is resent except what is acknowledged.
TEST(SendBuffer, LostRangesMatchAModelOfAcknowledgedBytes) {
  constexpr uint64_t size = 4000;
  std::mt19937 rng(11);
  for (int round = 0; round < 20; round++) {
    sendBuffer b;
    b.next = size;
    std::vector<char> acked(size, 0), lost(size, 0);
    for (int step = 0; step < 200; step++) {
      uint64_t from = rng() % size, to = std::min<uint64_t>(size, from + 1 + rng() % 300);
      if (rng() % 2) {
        b.ack(from, to);
        for (uint64_t k = from; k < to; k++) acked[k] = 1, lost[k] = 0;
      } else {
        b.markLost(from, to);
        for (uint64_t k = std::max(from, b.base); k < to; k++) lost[k] |= !acked[k];
      }
      std::vector<char> got(size, 0);
      for (const span& sp : b.lost.spans()) std::fill(got.begin() + sp.start, got.begin() + sp.end, 1);
      ASSERT_EQ(got, lost) << "round " << round << ", step " << step;
    }
  }
}

// A peer that acknowledges every other record of a large flight leaves a
// span per record; losing the others one by one must not walk all of them
// for each (a quarter of a million spans here: minutes that way).
TEST(SendBuffer, LossesAmidManyAcknowledgedSpans) {
  constexpr uint64_t records = 1 << 19, rec = 1200;
  sendBuffer b;
  b.next = records * rec;
  for (uint64_t k = 1; k < records; k += 2) b.ack(k * rec, (k + 1) * rec);
  ASSERT_EQ(b.acked.size(), records / 2);
  for (uint64_t k = 0; k < records; k += 2) b.markLost(k * rec, (k + 2) * rec);
  ASSERT_EQ(b.lost.size(), records / 2);
  for (size_t i = 0; i < b.lost.size(); i++)
    ASSERT_EQ(b.lost.spans()[i], (span{2 * i * rec, (2 * i + 1) * rec})) << i;
}

// Frames sent, sent again, lost, delayed, duplicated and acknowledged in
// any order: however they reach the peer, it never holds more gaps than
// the sender counts, and the count falls to zero once all is acknowledged.
TEST(SendBuffer, GapsBoundWhatThePeerHolds) {
  struct frame {
    uint64_t off, n;
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 20; round++) {
    std::atomic<int64_t> total{0}, peerTotal{0};
    sendBuffer b(&total);
    recvBuffer peer(&peerTotal);
    // Sent and not yet acknowledged nor declared lost; lost but maybe
    // still on the way; arrived, to be acknowledged.
    std::vector<frame> flying, late, arrived;
    std::vector<uint8_t> bytes(1500);
    auto take = [&](std::vector<frame>& v) {
      size_t i = rng() % v.size();
      frame f = v[i];
      v[i] = v.back();
      v.pop_back();
      return f;
    };
    auto arrive = [&](frame f) {
      peer.insert(f.off, std::span(bytes.data(), f.n));
      arrived.push_back(f);
    };
    for (int step = 0; step < 3000; step++) {
      uint32_t what = rng() % 100;
      if (what < 30) {
        // A record's room: the lost bytes first, up to the next start.
        uint64_t room = 1 + rng() % 1200;
        frame f;
        if (!b.lost.empty()) {
          f.off = b.lost.first().start;
          auto [off, n] = b.takeLost(std::min(room, b.startAfter(f.off) - f.off));
          f.n = n;
        } else {
          f = {b.next, room};
          b.next += room;
        }
        b.noteFrame(f.off);
        flying.push_back(f);
      } else if (what < 60 && !flying.empty()) {
        arrive(take(flying));
      } else if (what < 70 && !flying.empty()) {
        frame f = take(flying);
        b.markLost(f.off, f.off + f.n);
        if (rng() % 2) late.push_back(f);
      } else if (what < 75 && !late.empty()) {
        arrive(take(late));
      } else if (what < 95 && !arrived.empty()) {
        frame f = take(arrived);
        b.ack(f.off, f.off + f.n);
      } else if (peer.contiguous() > 0) {
        std::vector<uint8_t> out(1 + rng() % 5000);
        peer.readInto(out);
      }
      ASSERT_LE(peer.holes, static_cast<int>(b.gaps())) << "round " << round << ", step " << step;
      ASSERT_EQ(total.load(), static_cast<int64_t>(b.gaps()));
    }
    // Everything on the way arrives and every loss is sent again until all
    // is acknowledged.
    for (frame f : late) arrive(f);
    for (frame f : flying) arrive(f);
    for (frame f : arrived) b.ack(f.off, f.off + f.n);
    while (!b.lost.empty()) {
      uint64_t from = b.lost.first().start;
      auto [off, n] = b.takeLost(std::min<uint64_t>(bytes.size(), b.startAfter(from) - from));
      b.noteFrame(off);
      peer.insert(off, std::span(bytes.data(), n));
      b.ack(off, off + n);
    }
    EXPECT_EQ(b.base, b.next);
    EXPECT_EQ(b.gaps(), 0u);
    EXPECT_EQ(total.load(), 0);
    peer.discard();
  }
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

// Bytes lent to a record being sealed stay where the record's pieces name
// them: an acknowledgement of an earlier copy frees only the chunks below
// the lowest loan, a reset keeps the lent chunks from the pool, and the last
// loan given back frees what was held for it.
TEST(SendBuffer, LentBytesOutliveAcknowledgementsAndResets) {
  sendBuffer b;
  std::vector<uint8_t> data(40000);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(b.write(data, chunk), 40000u);
  b.next = 40000;
  std::vector<record::Piece> pieces;
  b.lend(20000, 14000, 9, pieces);
  b.lend(35000, 100, 30, pieces);
  ASSERT_EQ(pieces.size(), 3u);
  const size_t wantAt[] = {9, 9 + 12768, 30}, wantN[] = {12768, 1232, 100};
  const uint64_t wantOff[] = {20000, 32768, 35000};
  for (size_t i = 0; i < pieces.size(); i++) {
    EXPECT_EQ(pieces[i].At, wantAt[i]);
    ASSERT_EQ(pieces[i].N, wantN[i]);
    const auto want = data.begin() + static_cast<ptrdiff_t>(wantOff[i]);
    EXPECT_TRUE(std::equal(pieces[i].Src, pieces[i].Src + pieces[i].N, want));
  }

  EXPECT_EQ(b.ack(0, 40000), 1u);
  EXPECT_EQ(b.giveBack(20000), 1u);
  EXPECT_EQ(b.chunks(), 1u);
  EXPECT_EQ(b.reset(), 0u);
  std::vector<bufpool::Buffer> taken;
  for (int i = 0; i < 3; i++) {
    taken.push_back(bufpool::Get(chunkSize));
    EXPECT_NE(taken.back().data(), pieces[2].Src - 35000 % chunkSize);
  }
  for (auto& t : taken) bufpool::Put(std::move(t));
  EXPECT_TRUE(std::equal(pieces[2].Src, pieces[2].Src + 100, data.begin() + 35000));
  EXPECT_EQ(b.giveBack(35000), 1u);
  EXPECT_THROW(b.giveBack(35000), std::logic_error);
}

// Room lent out at the end is cut at each chunk's end; what the read did
// not fill goes back, and a reset while the room is out keeps its chunks
// from the pool (where the next Get would hand them out under the read)
// until the commit, which drops the bytes.
TEST(SendBuffer, ReservedRoomSpansChunksAndOutlivesAReset) {
  sendBuffer b;
  std::vector<uint8_t> data(40000);
  std::iota(data.begin(), data.end(), 0);
  ASSERT_EQ(b.write(std::span(data).first(1000), chunk), 1000u);
  std::array<std::span<uint8_t>, 5> parts;
  auto fill = [&](size_t count, uint64_t from) {
    for (size_t i = 0; i < count; i++) {
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(from), parts[i].size(), parts[i].data());
      from += parts[i].size();
    }
  };
  ASSERT_EQ(b.reserve(39000, parts, chunk), 3u);
  EXPECT_EQ(parts[0].size(), 15384u);
  EXPECT_EQ(parts[1].size(), 16384u);
  EXPECT_EQ(parts[2].size(), 7232u);
  fill(3, 1000);
  EXPECT_EQ(b.commit(20000), 1u);
  EXPECT_EQ(b.end, 21000u);
  EXPECT_EQ(b.chunks(), 2u);
  std::vector<uint8_t> out(21000);
  b.copyOut(0, out.size(), out.data());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

  ASSERT_EQ(b.reserve(19000, parts, chunk), 2u);
  const uint8_t* held[] = {parts[0].data() - 21000 % chunkSize, parts[1].data()};
  EXPECT_EQ(b.reset(), 1u);
  std::vector<bufpool::Buffer> taken;
  for (int i = 0; i < 3; i++) {
    taken.push_back(bufpool::Get(chunkSize));
    for (const uint8_t* h : held) EXPECT_NE(taken.back().data(), h);
  }
  for (auto& t : taken) bufpool::Put(std::move(t));
  fill(2, 21000);
  EXPECT_EQ(b.commit(19000), 2u);
  EXPECT_EQ(b.end, 21000u);
  EXPECT_EQ(b.chunks(), 0u);
}

TEST(RecvBuffer, PiecesOutOfOrderAreJoinedAndRead) {
  std::atomic<int64_t> total{0};
  recvBuffer r(&total);
  std::vector<uint8_t> data(12000);
  std::iota(data.begin(), data.end(), 0);
  std::span<const uint8_t> d(data);
  EXPECT_TRUE(r.insert(5000, d.subspan(5000, 2000)));
  ASSERT_EQ(r.segs().size(), 2u);
  EXPECT_EQ(r.segs().begin()->second.buf.capacity(), 1024u);
  EXPECT_EQ(std::next(r.segs().begin())->second.len, 976u);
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
  EXPECT_EQ(r.segs().begin()->second.buf.capacity(), 4096u);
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

namespace recvbuftest {

uint8_t byteAt(uint64_t off) { return static_cast<uint8_t>(off * 131 + (off >> 8)); }

std::vector<uint8_t> bytesAt(uint64_t off, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = byteAt(off + i);
  return v;
}

// Reads everything readable and checks it against byteAt.
void expectReadsInOrder(recvBuffer& r) {
  uint64_t from = r.read;
  std::vector<uint8_t> out(r.contiguous() + 1);
  size_t n = r.readInto(out);
  out.resize(n);
  EXPECT_EQ(out, bytesAt(from, n));
}

}  // namespace recvbuftest

using recvbuftest::bytesAt;
using recvbuftest::expectReadsInOrder;

TEST(RecvBuffer, OverlapsDuplicatesAndHoles) {
  struct piece {
    uint64_t off;
    size_t len;
  };
  struct tc {
    const char* name;
    std::vector<piece> pieces;
    size_t buffered;
    int holes;
    size_t contiguous;
  };
  const tc cases[] = {
      {"duplicate", {{100, 50}, {100, 50}}, 50, 1, 0},
      {"covers a held piece", {{100, 50}, {80, 100}}, 100, 1, 0},
      {"inside a held piece", {{0, 100}, {20, 10}}, 100, 0, 100},
      {"runs on from a held piece", {{0, 10}, {5, 10}}, 15, 0, 15},
      {"fills a hole exactly", {{0, 10}, {20, 10}, {10, 10}}, 30, 0, 30},
      {"spans pieces and holes", {{10, 10}, {30, 10}, {50, 10}, {0, 70}}, 70, 0, 70},
      {"splits a hole", {{0, 10}, {100, 10}, {50, 10}}, 30, 2, 10},
      {"closes the first hole only", {{10, 10}, {30, 10}, {0, 10}}, 30, 1, 20},
      {"larger than a buffer", {{0, 40000}}, 40000, 0, 40000},
      {"large ones out of order", {{16384, 16384}, {49152, 100}, {0, 16384}}, 32868, 1, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int64_t> total{0};
    recvBuffer r(&total);
    for (auto p : c.pieces) EXPECT_TRUE(r.insert(p.off, bytesAt(p.off, p.len)));
    EXPECT_EQ(r.buffered, c.buffered);
    EXPECT_EQ(r.holes, c.holes);
    EXPECT_EQ(total.load(), c.holes);
    EXPECT_EQ(r.contiguous(), c.contiguous);
    expectReadsInOrder(r);
    EXPECT_EQ(r.read, c.contiguous);
    EXPECT_EQ(r.buffered, c.buffered - c.contiguous);
  }
}

TEST(RecvBuffer, AdoptedPieceKeptOnlyWhereItFillsAGap) {
  recvBuffer r;
  auto filled = [](uint64_t off, size_t len) {
    bufpool::Buffer b = bufpool::Get(len);
    auto v = bytesAt(off, len);
    std::copy(v.begin(), v.end(), b.data());
    return b;
  };
  bufpool::Buffer a = filled(20000, 16000);
  const uint8_t* kept = a.data();
  EXPECT_TRUE(r.adopt(20000, std::move(a), 16000));
  ASSERT_EQ(r.segs().size(), 1u);
  EXPECT_EQ(r.segs().begin()->second.buf.data(), kept);
  // Overlapping the held piece: only the new bytes are copied.
  EXPECT_TRUE(r.adopt(10000, filled(10000, 16000), 16000));
  EXPECT_EQ(r.buffered, 26000u);
  EXPECT_EQ(r.holes, 1);
  // A small piece right behind another lands in its spare room.
  size_t pieces = r.segs().size();
  EXPECT_TRUE(r.adopt(36000, filled(36000, 100), 100));
  EXPECT_EQ(r.segs().size(), pieces);
  EXPECT_TRUE(r.adopt(0, filled(0, 10000), 10000));
  EXPECT_EQ(r.contiguous(), 36100u);
  expectReadsInOrder(r);
  EXPECT_EQ(r.buffered, 0u);
  // Bytes already read are dropped.
  EXPECT_TRUE(r.adopt(100, filled(100, 50), 50));
  EXPECT_EQ(r.buffered, 0u);
}

// Pieces adopted where they lie in a bigger buffer (a record's, its data
// behind a header) are handed over whole, without a copy, up to the first
// gap; a record buffer goes back among the records, not to the allocator.
TEST(RecvBuffer, WholePiecesHandedOverUpToAGap) {
  const size_t head = 37, len = 16000;
  auto inRecord = [&](uint64_t off) {
    bufpool::Buffer b = bufpool::GetRecord();
    auto v = bytesAt(off, len);
    std::copy(v.begin(), v.end(), b.data() + head);
    return b;
  };
  recvBuffer r;
  std::vector<const uint8_t*> kept;
  for (uint64_t off : {uint64_t{0}, uint64_t{len}, uint64_t{3 * len}}) {
    bufpool::Buffer b = inRecord(off);
    kept.push_back(b.data());
    EXPECT_TRUE(r.adopt(off, std::move(b), len, head));
  }
  std::vector<recvBuffer::segment> taken;
  // One piece at least, however little is asked for.
  EXPECT_EQ(r.takeWhole(1, taken), len);
  // Then up to the gap, however much is asked for.
  EXPECT_EQ(r.takeWhole(size_t{1} << 20, taken), len);
  EXPECT_EQ(r.takeWhole(size_t{1} << 20, taken), 0u);
  ASSERT_EQ(taken.size(), 2u);
  for (size_t i = 0; i < taken.size(); i++) {
    EXPECT_EQ(taken[i].buf.data(), kept[i]);
    auto got = std::span<const uint8_t>(taken[i].buf.data() + taken[i].from, taken[i].len);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytesAt(i * len, len).begin()));
  }
  EXPECT_EQ(r.read, 2 * len);
  EXPECT_EQ(r.buffered, len);
  const size_t idle = bufpool::detail::Idle(bufpool::RecordSize);
  recvBuffer::releasePieces(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(bufpool::detail::Idle(bufpool::RecordSize), idle + 2);
  // The gap filled by a copy, the rest reads in order.
  EXPECT_TRUE(r.insert(2 * len, bytesAt(2 * len, len)));
  EXPECT_EQ(r.contiguous(), 2 * len);
  expectReadsInOrder(r);
  EXPECT_EQ(r.buffered, 0u);
}

// Random pieces, copied or adopted, with reads in between, against the
// spans of bytes held.
TEST(RecvBuffer, MatchesAModelOfHeldBytes) {
  std::mt19937 rng(7);
  std::atomic<int64_t> total{0};
  recvBuffer r(&total);
  rangeSet held;
  for (int step = 0; step < 3000; step++) {
    uint64_t off = r.read + rng() % 30000;
    size_t len = 1 + rng() % (rng() % 4 == 0 ? 20000 : 2000);
    if (rng() % 2) {
      EXPECT_TRUE(r.insert(off, bytesAt(off, len)));
    } else {
      bufpool::Buffer b = bufpool::Get(len);
      auto v = bytesAt(off, len);
      std::copy(v.begin(), v.end(), b.data());
      EXPECT_TRUE(r.adopt(off, std::move(b), len));
    }
    held.add(std::max(off, r.read), off + len);
    size_t buffered = 0;
    for (auto sp : held.spans()) buffered += sp.end - sp.start;
    bool front = !held.empty() && held.first().start == r.read;
    size_t contiguous = front ? held.first().end - r.read : 0;
    int holes = held.empty() ? 0 : static_cast<int>(held.size()) - (front ? 1 : 0);
    ASSERT_EQ(r.buffered, buffered) << "step " << step;
    ASSERT_EQ(r.contiguous(), contiguous) << "step " << step;
    ASSERT_EQ(r.holes, holes) << "step " << step;
    ASSERT_EQ(total.load(), holes);
    if (rng() % 3 == 0) {
      uint64_t from = r.read;
      std::vector<uint8_t> out(1 + rng() % 30000);
      out.resize(r.readInto(out));
      ASSERT_EQ(out, bytesAt(from, out.size()));
      held.removeBelow(r.read);
    }
  }
  r.discard();
  EXPECT_EQ(total.load(), 0);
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
