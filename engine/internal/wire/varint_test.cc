/*
 * Checks both directions of the varint code: values on either side of the length boundaries go out
 * and come back, a value just above the maximum is refused, and reading takes forms longer than
 * needed but not cut ones.
 */
#include "engine/internal/wire/varint.h"

#include <gtest/gtest.h>

#include "engine/internal/wire/errors.h"

namespace vrx::wire {
namespace {

TEST(Varint, ShortestFormAtEveryLengthBoundary) {
  struct Case {
    uint64_t v;
    size_t len;
  };
  const Case cases[] = {
      {0, 1},          {63, 1},         {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4}, {1073741824, 8},
      {MaxVarint, 8},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> v;
    Buf b(v);
    ASSERT_TRUE(AppendVarint(b, c.v)) << c.v;
    EXPECT_EQ(v.size(), c.len) << c.v;
    EXPECT_EQ(VarintLen(c.v), static_cast<int>(c.len)) << c.v;
    auto r = ReadVarint(v);
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(r->Value, c.v);
    EXPECT_EQ(r->Len, c.len);
  }
}

TEST(Varint, AboveMaxIsRefusedAndAppendsNothing) {
  // The byte already present shows that a refusal neither appends nor clears.
  std::vector<uint8_t> v = {0xAA};
  Buf b(v);
  auto r = AppendVarint(b, MaxVarint + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrVarintRange);
  EXPECT_EQ(r.error().Message(), "wire: value above 2^62-1");
  EXPECT_EQ(v, std::vector<uint8_t>{0xAA});
}

TEST(Varint, ReadAcceptsLongFormsAndRefusesShortInput) {
  const std::vector<uint8_t> twoByteFive = {0x40, 0x05};
  auto r = ReadVarint(twoByteFive);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value, 5u);
  EXPECT_EQ(r->Len, 2u);

  // Apart from the empty one, each entry is one byte short: 0xC0 announces 8 bytes and 7 are
  // there.
  const std::vector<std::vector<uint8_t>> truncated = {{}, {0x40}, {0x80, 1, 2}, {0xC0, 1, 2, 3, 4, 5, 6}};
  for (const auto& b : truncated) {
    auto t = ReadVarint(b);
    ASSERT_FALSE(t) << b.size();
    EXPECT_EQ(t.error(), ErrTruncated);
  }
}

}  // namespace
}  // namespace vrx::wire
