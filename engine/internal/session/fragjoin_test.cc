#include "engine/internal/session/fragjoin.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/internal/session/errors.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes framePattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Piece i of a frame cut into count pieces, as the sender cuts it.
std::span<const uint8_t> pieceOf(const Bytes& frame, int i, int count) {
  size_t n = frame.size();
  size_t lo = n * i / count, hi = n * (i + 1) / count;
  return std::span(frame).subspan(lo, hi - lo);
}

struct Joiner : ::testing::Test {
  std::shared_ptr<bufpool::Budget> budget = bufpool::NewBudget(1 << 20);
  fragJoiner j;
  rt::TimePoint t0 = rt::TimePoint(1h);
  Joiner() { j.ready(budget.get()); }
  ~Joiner() override {
    j.close();
    EXPECT_EQ(budget->Used(), 0) << "the joiner kept a reservation";
  }
  // Feeds the pieces in the order given; the joined bytes, empty when none
  // completed.
  Bytes feed(uint64_t carrier, uint64_t id, const Bytes& frame, int count, std::vector<int> order) {
    Bytes out;
    for (int i : order) {
      auto r = j.add(carrier, id, i, count, pieceOf(frame, i, count), t0);
      EXPECT_TRUE(r) << "piece " << i;
      if (r && r->capacity() > 0) {
        out.assign(r->begin(), r->end());
        j.free(std::move(*r));
      }
    }
    return out;
  }
};

TEST_F(Joiner, JoinsInAnyOrder) {
  struct {
    size_t size;
    int count;
    std::vector<int> order;
  } cases[] = {
      {3000, 3, {0, 1, 2}},
      {3000, 3, {2, 0, 1}},
      {3001, 3, {1, 2, 0}},
      {16384, 16, {15, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {2, 2, {1, 0}},
      {1, 2, {0, 1}},  // an empty piece
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    auto frame = framePattern(c.size, static_cast<uint8_t>(id));
    EXPECT_EQ(feed(1, id, frame, c.count, c.order), frame) << c.size << " bytes in " << c.count;
    id++;
    EXPECT_EQ(j.partials(), 0);
    EXPECT_EQ(budget->Used(), 0);
  }
  // A repeated identical piece changes nothing.
  auto frame = framePattern(5000, 9);
  EXPECT_EQ(feed(1, 100, frame, 2, {0, 0}), Bytes());
  EXPECT_EQ(feed(1, 100, frame, 2, {1}), frame);
  EXPECT_EQ(j.dropped().incomplete + j.dropped().noBudget + j.dropped().evicted + j.dropped().expired, 0u);
}

TEST_F(Joiner, ContradictionsAreErrors) {
  auto frame = framePattern(3000, 1);
  auto other = framePattern(3000, 2);
  struct {
    const char* name;
    int index, count;
    Bytes piece;
  } cases[] = {
      {"another count", 1, 4, Bytes(pieceOf(frame, 1, 3).begin(), pieceOf(frame, 1, 3).end())},
      {"other bytes for a piece", 0, 3, Bytes(pieceOf(other, 0, 3).begin(), pieceOf(other, 0, 3).end())},
      {"another length for a piece", 0, 3, Bytes(999, 0)},
      {"joined size above the limit", 1, 3, Bytes(maxJoined - 900, 0)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(j.add(1, 5, 0, 3, pieceOf(frame, 0, 3), t0)) << c.name;
    auto r = j.add(1, 5, c.index, c.count, c.piece, t0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), errFragMismatch) << c.name;
    EXPECT_EQ(j.partials(), 0) << c.name << ": the partial stays";
    EXPECT_EQ(budget->Used(), 0) << c.name;
  }
  // Headers no sender writes, without any partial.
  struct {
    int index, count;
    size_t len;
  } bad[] = {{0, 1, 10}, {0, 17, 10}, {2, 2, 10}, {-1, 2, 10}, {0, 2, maxJoined + 1}};
  for (const auto& b : bad) {
    Bytes piece(b.len, 0);
    EXPECT_FALSE(j.add(1, 6, b.index, b.count, piece, t0)) << b.index << "/" << b.count << " " << b.len;
  }
  EXPECT_EQ(j.partials(), 0);
}

TEST_F(Joiner, GivesUpAndCounts) {
  auto frame = framePattern(4000, 3);
  // An older fragment of the same carrier is dropped when a later one
  // completes; another carrier's partial stays.
  feed(1, 5, frame, 2, {0});
  feed(2, 3, frame, 2, {0});
  EXPECT_EQ(feed(1, 7, frame, 2, {1, 0}), frame);
  EXPECT_EQ(j.dropped().incomplete, 1u);
  EXPECT_EQ(j.partials(), 1);

  // Expiry at exactly one second after the first piece.
  j.sweep(t0 + fragExpiry - 1ns);
  EXPECT_EQ(j.partials(), 1);
  j.sweep(t0 + fragExpiry);
  EXPECT_EQ(j.partials(), 0);
  EXPECT_EQ(j.dropped().expired, 1u);
  EXPECT_EQ(budget->Used(), 0);

  // The 65th partial evicts the one started first.
  for (uint64_t id = 0; id < maxFragPartials + 1; id++) feed(id, id, frame, 2, {0});
  EXPECT_EQ(j.partials(), maxFragPartials);
  EXPECT_EQ(j.dropped().evicted, 1u);
  EXPECT_EQ(feed(1, 1, frame, 2, {1}), frame);
  EXPECT_EQ(feed(0, 0, frame, 2, {1}), Bytes()) << "the evicted partial completed";
  j.close();
  EXPECT_EQ(budget->Used(), 0);
  EXPECT_TRUE(j.add(9, 9, 0, 2, pieceOf(frame, 0, 2), t0));
  EXPECT_EQ(j.partials(), 0) << "a closed joiner took a piece";
}

TEST(JoinerBudget, Refusals) {
  // 48000 bytes keep 12000 free: a 16384 partial fits twice, a third does
  // not; a partial that must grow beyond what is left is dropped.
  auto budget = bufpool::NewBudget(48000);
  fragJoiner j;
  j.ready(budget.get());
  rt::TimePoint t0(1h);
  auto big = framePattern(16000, 1);
  ASSERT_TRUE(j.add(1, 1, 0, 2, pieceOf(big, 0, 2), t0));
  ASSERT_TRUE(j.add(1, 2, 0, 2, pieceOf(big, 0, 2), t0));
  EXPECT_EQ(j.partials(), 2);
  ASSERT_TRUE(j.add(1, 3, 0, 2, pieceOf(big, 0, 2), t0));
  EXPECT_EQ(j.partials(), 2);
  EXPECT_EQ(j.dropped().noBudget, 1u);
  // A small first piece reserves little; the larger rest cannot grow it.
  Bytes small(100, 1), rest(8000, 2);
  ASSERT_TRUE(j.add(1, 4, 0, 2, small, t0));
  EXPECT_EQ(j.partials(), 3);
  ASSERT_TRUE(j.add(1, 4, 1, 2, rest, t0));
  EXPECT_EQ(j.partials(), 2);
  EXPECT_EQ(j.dropped().noBudget, 2u);
  j.close();
  EXPECT_EQ(budget->Used(), 0);
}

}  // namespace
}  // namespace vrx::session
