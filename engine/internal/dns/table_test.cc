#include "engine/internal/dns/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/internal/dns/faketable.h"

namespace vrx::dns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using faketable::engineOptions;
using faketable::nth;

TEST(FakeTable, AddressArithmetic) {
  faketable::Clock clock;
  Table t(engineOptions(clock.clock()));
  auto first = t.Fake("first.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->V4, ip::make_address_v4("198.18.0.4"));
  EXPECT_EQ(first->V6, ip::make_address_v6("fd58:a6c2:93d1:f::c612:4"));
  for (int i = 1; i < 65535; ++i) ASSERT_TRUE(t.Fake(nth(i)));
  auto last = t.Fake("last.test");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->V4, ip::make_address_v4("198.19.0.3"));
  EXPECT_EQ(last->V6, ip::make_address_v6("fd58:a6c2:93d1:f::c613:3"));

  struct Case {
    const char* addr;
    bool fake;
    const char* name;  // held by
  } cases[] = {
      {"198.18.0.4", true, "first.test"},
      {"::ffff:198.18.0.4", true, "first.test"},
      {"fd58:a6c2:93d1:f::c612:4", true, "first.test"},
      {"198.19.0.3", true, "last.test"},
      {"fd58:a6c2:93d1:f::c613:3", true, "last.test"},
      {"198.18.0.0", false, nullptr},
      {"198.18.0.3", false, nullptr},
      {"198.19.0.4", false, nullptr},
      {"198.19.255.255", false, nullptr},
      {"198.20.0.4", false, nullptr},
      {"fd58:a6c2:93d1:f:1::c612:4", false, nullptr},
      {"fd58:a6c2:93d1:f::c612:3", false, nullptr},
      {"fd58:a6c2:93d1:f::1:c612:4", false, nullptr},
      {"10.0.0.1", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = ip::make_address(c.addr);
    EXPECT_EQ(t.IsFake(a), c.fake);
    auto got = t.Lookup(a);
    EXPECT_EQ(got.Fake, c.fake);
    EXPECT_EQ(got.Ok, c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(got.Name, c.name);
    }
  }
}

TEST(FakeTable, HandsOutAndReusesAfterKeep) {
  faketable::Clock clock;
  Table t(engineOptions(clock.clock()));
  EXPECT_FALSE(t.Fake(""));
  // A slot never handed out is fake but not held.
  EXPECT_EQ(t.Lookup(ip::make_address("198.18.0.5")).Ok, false);
  EXPECT_EQ(t.Lookup(ip::make_address("198.18.0.5")).Fake, true);

  for (int i = 0; i < 65536; ++i) {
    ASSERT_TRUE(t.Fake(nth(i))) << i;
    clock.advance(1ms);
  }
  EXPECT_EQ(t.Names(), 65536);
  auto again = t.Fake(nth(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->V4, ip::make_address_v4("198.18.0.4"));  // same address, used again now
  t.Touch(ip::make_address("198.18.0.5"));                   // n1 becomes the newest too
  EXPECT_FALSE(t.Fake("new.test")) << "every name was used within the keep time";

  // 10 minutes on, n2 is the least recently used: its address goes first.
  clock.advance(10min - 65536ms + 3ms);
  auto taken = t.Fake("new.test");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->V4, ip::make_address_v4("198.18.0.6"));
  EXPECT_EQ(t.Lookup(ip::make_address("198.18.0.6")).Name, "new.test");
  EXPECT_FALSE(t.FakeOf(nth(2)));
  EXPECT_EQ(t.Names(), 65536);

  // Past the keep time every slot goes round once more, the touched ones
  // last, and each old name loses its address.
  clock.advance(20min);
  std::vector<bool> seen(65536);
  for (int i = 0; i < 65535; ++i) {
    auto f = t.Fake("again" + std::to_string(i) + ".test");
    ASSERT_TRUE(f) << i;
    int slot = static_cast<int>(f->V4.to_uint() - ip::make_address_v4("198.18.0.4").to_uint());
    ASSERT_FALSE(seen[slot]) << slot;
    seen[slot] = true;
  }
  EXPECT_FALSE(seen[2]) << "new.test, used last, is still held";
  EXPECT_TRUE(t.FakeOf("new.test"));
  for (int i : {0, 1, 3, 65535}) EXPECT_FALSE(t.FakeOf(nth(i))) << i;
  EXPECT_EQ(t.Names(), 65536);
}

TEST(FakeTable, RealNames) {
  faketable::Clock clock;
  Table t(engineOptions(clock.clock()));
  auto a = ip::make_address("93.184.216.34");
  t.NoteReal("fake.test", ip::make_address("198.18.0.9"), 30s, true);
  EXPECT_FALSE(t.Lookup(ip::make_address("198.18.0.9")).Ok);

  t.NoteReal("web.test", ip::make_address("::ffff:93.184.216.34"), 30s, false);
  clock.advance(89s);
  auto got = t.Lookup(a);
  EXPECT_TRUE(got.Ok);
  EXPECT_FALSE(got.Fake);
  EXPECT_EQ(got.Name, "web.test");
  clock.advance(1s);
  EXPECT_FALSE(t.Lookup(a).Ok) << "TTL 30 s and 60 s of grace";

  // The direct route's name holds against another route while it lasts.
  struct Note {
    const char* name;
    bool direct;
  };
  struct Case {
    std::vector<Note> notes;
    const char* want;
  } cases[] = {
      {{{"direct.test", true}, {"node.test", false}}, "direct.test"},
      {{{"node.test", false}, {"direct.test", true}}, "direct.test"},
      {{{"node.test", false}, {"other.test", false}}, "other.test"},
      {{{"direct.test", true}, {"again.test", true}}, "again.test"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto addr = ip::make_address_v4(0x0A000001 + n++);
    for (const auto& note : c.notes) t.NoteReal(note.name, addr, 300s, note.direct);
    EXPECT_EQ(t.Lookup(addr).Name, c.want) << c.want;
  }
  // Once the direct entry has expired another route replaces it.
  auto addr = ip::make_address_v4("10.9.9.9");
  t.NoteReal("direct.test", addr, 0s, true);
  clock.advance(61s);
  t.NoteReal("node.test", addr, 300s, false);
  EXPECT_EQ(t.Lookup(addr).Name, "node.test");
}

TEST(FakeTable, WithoutPools) {
  Table empty(TableOptions{});
  EXPECT_FALSE(empty.Fake("a.test"));
  EXPECT_FALSE(empty.IsFake(ip::make_address("198.18.0.4")));
  // An IPv4 pool alone gives no IPv6 twins; a mapped IPv6 pool is refused.
  auto o = engineOptions();
  o.Pool6 = ip::make_network_v6("::ffff:0:0/96");
  Table v4only(o);
  auto f = v4only.Fake("a.test");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->V6);
}

// Readers on 8 threads while names are handed out and the table is saved.
TEST(FakeTable, ConcurrentUse) {
  auto o = engineOptions();
  o.Max = 1024;
  o.Keep = 0s;
  Table t(o);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      uint32_t i = r;
      for (int n = 0; n < 5000; ++n) {
        auto a = ip::make_address_v4(ip::make_address_v4("198.18.0.4").to_uint() + i % 1200);
        auto got = t.Lookup(a);
        if (got.Ok) {
          auto back = t.FakeOf(got.Name);
          (void)back;  // may have moved on to another slot since
        }
        t.Touch(a);
        t.IsFake(ip::address(a));
        t.NoteReal("real.test", ip::make_address_v4(0x0A000000 + i % 100), 1s, i & 1);
        i += 7;
      }
    });
  }
  std::thread saver([&] {
    while (!stop) {
      size_t bytes = 0;
      EXPECT_FALSE(t.Save([&](std::span<const uint8_t> b) {
        bytes = b.size();
        return Error{};
      }));
      EXPECT_GE(bytes, 16u);
    }
  });
  // Five times the slots: names are handed out anew and reused throughout.
  int failed = 0;
  for (int i = 0; i < 5000; ++i) failed += !t.Fake(nth(i));
  stop = true;
  EXPECT_EQ(failed, 0);
  for (auto& th : readers) th.join();
  saver.join();
  EXPECT_EQ(t.Names(), 1024);
}

}  // namespace
}  // namespace vrx::dns
