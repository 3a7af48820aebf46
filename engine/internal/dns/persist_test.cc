/*
 * Exercises saving and loading of the fake-IP table through in-memory readers and writers, with a
 * hand-moved clock where time matters. Files are either saved from a live table or built entry by
 * entry, so that both the exact bytes and the refusal of malformed input can be checked. The
 * remaining tests cover how last-use times carry over a restart and what a failing reader or
 * writer leaves behind.
 */
#include "engine/internal/dns/persist.h"

#include <gtest/gtest.h>

#include "engine/internal/dns/faketable.h"

namespace vrx::dns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using namespace faketable;

TEST(FakeFile, EmptyTable) {
  faketable::Clock clock;
  Table t(engineOptions(clock.clock()));
  Bytes b = saved(t);
  EXPECT_EQ(b, fileOf({}));
  // A 12-byte head and a 4-byte checksum, with no entries between.
  EXPECT_EQ(b.size(), 16u);
  EXPECT_FALSE(t.Load(readerOf(b)));
  EXPECT_EQ(t.Names(), 0);
  EXPECT_FALSE(t.Changed());
}

TEST(FakeFile, SavesTheMostRecentAndReloadsInOrder) {
  faketable::Clock clock;
  Table t(engineOptions(clock.clock()));
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(t.Fake(nth(i)));
    // Moves time after each name, so that every entry has its own last-use time and the order is
    // certain.
    clock.advance(1ms);
  }
  EXPECT_TRUE(t.Changed());
  Bytes b = saved(t);
  EXPECT_FALSE(t.Changed());
  auto entries = entriesOf(b);
  ASSERT_EQ(entries.size(), static_cast<size_t>(SaveMax));
  // The clock moved once more after the last name, hence the minus one.
  EXPECT_EQ(entries.front(), (FileEntry{19999, clock.ms - 1, nth(19999)}));
  // 20000 names less the 16384 that fit: the oldest one kept is number 3616.
  EXPECT_EQ(entries.back().name, nth(20000 - SaveMax));

  Table again(engineOptions(clock.clock()));
  // A name held before loading shows that Load replaces the contents instead of merging.
  ASSERT_TRUE(again.Fake("gone.test"));
  ASSERT_FALSE(again.Load(readerOf(b)));
  EXPECT_FALSE(again.Changed());
  EXPECT_EQ(again.Names(), SaveMax);
  EXPECT_FALSE(again.FakeOf("gone.test"));
  EXPECT_EQ(again.Lookup(ip::make_address("198.18.78.35")).Name, nth(19999));  // slot 19999
  // The clock has not moved since the first save, so the round trip must give identical bytes.
  EXPECT_EQ(saved(again), b);
  // Slots are handed out from 0 again, skipping those the file filled.
  auto f = again.Fake("fresh.test");
  ASSERT_TRUE(f);
  // The file filled slots 3616 to 19999, which leaves slot 0 free.
  EXPECT_EQ(f->V4, ip::make_address_v4("198.18.0.4"));
  EXPECT_TRUE(again.Changed());
}

TEST(FakeFile, RefusedFilesLeaveAnEmptyTable) {
  const int64_t now = faketable::Clock().ms;
  const std::vector<FileEntry> good{{0, now, "a.test"}, {5, now, "b.test"}};
  Bytes flippedVersion = fileOf(good);
  flippedVersion[5] = 0xFF;  // bytes 5 to 7 are ignored: re-sum
  // Replaces the checksum after an edit, so that a case reaches the check it is meant for instead
  // of stopping at the checksum.
  auto resum = [](Bytes b) {
    b.resize(b.size() - 4);
    put32(b, static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))));
    return b;
  };
  Bytes badMagic = fileOf(good);
  badMagic[0] = 'X';
  // Each bad file breaks one rule. With a count of 1, the second entry is left over: 13 fixed
  // bytes and the 6 of "b.test" make 19. The size limit is 12 + 16384 * 266 + 4 = 4358160.
  struct Case {
    const char* what;
    Bytes file;
    const char* err;  // nullptr: loads
  } cases[] = {
      {"good", fileOf(good), nullptr},
      {"reserved bytes set", resum(flippedVersion), nullptr},
      {"too large", Bytes(fileMax + 1, 0), "dns: corrupt fake-IP table file: larger than 4358160 bytes"},
      {"too short", Bytes(15, 0), "dns: corrupt fake-IP table file: 15 bytes"},
      {"magic", resum(badMagic), "dns: corrupt fake-IP table file: not a fake-IP table"},
      {"version 2", fileOf(good, {}, 2), "dns: corrupt fake-IP table file: version 2"},
      {"count", fileOf({}, 16385), "dns: corrupt fake-IP table file: 16385 entries"},
      {"count too small", fileOf(good, 1), "dns: corrupt fake-IP table file: 19 bytes after the last entry"},
      {"count too large", fileOf(good, 3), "dns: corrupt fake-IP table file: an entry runs past the file"},
      {"empty name", fileOf({{0, now, ""}}), "dns: corrupt fake-IP table file: a name of 0 bytes"},
      {"trailing dot", fileOf({{0, now, "a.test."}}), "dns: corrupt fake-IP table file: name \"a.test.\""},
      {"empty label", fileOf({{0, now, "a..test"}}), "dns: corrupt fake-IP table file: name \"a..test\""},
      {"space", fileOf({{0, now, "a test"}}), "dns: corrupt fake-IP table file: name \"a test\""},
      {"beyond the pool", fileOf({{65536, now, "a.test"}}), "dns: corrupt fake-IP table file: index 65536 beyond the pool"},
      {"name twice", fileOf({{0, now, "a.test"}, {1, now, "a.test"}}), "dns: corrupt fake-IP table file: name \"a.test\" twice"},
      {"slot twice", fileOf({{7, now, "a.test"}, {7, now, "b.test"}}), "dns: corrupt fake-IP table file: index 7 twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faketable::Clock clock;
    Table t(engineOptions(clock.clock()));
    ASSERT_TRUE(t.Fake("held.test"));
    Error err = t.Load(readerOf(c.file));
    if (!c.err) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(t.Names(), 2);
      EXPECT_FALSE(t.Changed());
      EXPECT_EQ(t.Lookup(ip::make_address("198.18.0.9")).Name, "b.test");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(errs::Is(err, ErrCorrupt));
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(t.Names(), 0);
    EXPECT_FALSE(t.FakeOf("held.test"));
    EXPECT_FALSE(t.Lookup(ip::make_address("198.18.0.4")).Ok);
    EXPECT_TRUE(t.Changed()) << "the next save replaces the refused file";
  }

  // One changed byte anywhere fails the checksum.
  Bytes b = fileOf(good);
  // Covers the magic, the version and the checksum's own bytes too: the same message is expected
  // each time because the checksum is verified before any field is read.
  for (size_t i = 0; i < b.size(); ++i) {
    Bytes bad = b;
    bad[i] ^= 0x10;
    Table t(engineOptions());
    EXPECT_EQ(t.Load(readerOf(bad)).Message(), "dns: corrupt fake-IP table file: checksum") << i;
  }
}

TEST(FakeFile, LastUseAcrossARestart) {
  faketable::Clock clock;
  auto o = engineOptions(clock.clock());
  // With a single slot, a new name can only get an address by taking over the old one, which is
  // refused until ten minutes after its last use.
  o.Max = 1;
  // Saved 9 minutes after its last use: its slot may go a minute after loading.
  Table t(o);
  ASSERT_FALSE(t.Load(readerOf(fileOf({{0, clock.ms - 9 * 60'000, "old.test"}}))));
  EXPECT_FALSE(t.Fake("new.test"));
  clock.advance(1min);
  EXPECT_TRUE(t.Fake("new.test"));
  // Used "in the future": counts as used now.
  ASSERT_FALSE(t.Load(readerOf(fileOf({{0, clock.ms + 3'600'000, "old.test"}}))));
  // One millisecond short of ten minutes after loading, the slot is still kept; the next
  // millisecond frees it.
  clock.advance(10min - 1ms);
  EXPECT_FALSE(t.Fake("new.test"));
  clock.advance(1ms);
  EXPECT_TRUE(t.Fake("new.test"));
}

TEST(FakeFile, ReadAndWriteErrors) {
  Table t(engineOptions());
  ASSERT_TRUE(t.Fake("a.test"));
  Error err = t.Save([](std::span<const uint8_t>) { return errs::New("disk full"); });
  EXPECT_EQ(err.Message(), "dns: writing the fake-IP table: disk full");
  // A failed save must leave the table marked as changed, so that a later save is still due.
  EXPECT_TRUE(t.Changed());
  err = t.Load([](std::span<uint8_t>) -> Result<size_t> { return errs::New("unreadable"); });
  EXPECT_EQ(err.Message(), "dns: reading the fake-IP table: unreadable");
  // A failed read drops "a.test" as well: the table ends up empty, not as it was before.
  EXPECT_EQ(t.Names(), 0);
}

}  // namespace
}  // namespace vrx::dns
