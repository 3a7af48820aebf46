#include "engine/internal/bufpool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/internal/rt/sanitizers.h"

namespace vrx::bufpool {
namespace {

TEST(Pool, GetPicksTheSmallestClassThatHolds) {
  struct Case {
    std::size_t n, capacity;
  } cases[] = {
      {0, SmallSize},     {1024, SmallSize},  {1025, PacketSize}, {2048, PacketSize}, {4096, MediumSize},
      {4097, ChunkSize},  {16384, ChunkSize}, {16385, 16385},     {70000, 70000},
  };
  for (const auto& tc : cases) {
    Buffer b = Get(tc.n);
    EXPECT_EQ(b.size(), tc.n) << tc.n;
    EXPECT_EQ(b.capacity(), tc.capacity) << tc.n;
    EXPECT_NE(b.data(), nullptr) << tc.n;
    Put(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
  }
  EXPECT_EQ(GetRecord().size(), RecordSize);
  EXPECT_EQ(GetRecord().capacity(), RecordSize);
  EXPECT_EQ(GetPacket().size(), PacketSize);
  EXPECT_EQ(GetPacket().capacity(), PacketSize);
}

TEST(Pool, PutReturnsTheWholeBlockOfItsCapacity) {
  Buffer b = Get(1500);
  ASSERT_EQ(b.capacity(), PacketSize);
  b[0] = 0xAB;
  b.SetLen(PacketSize);
  b[PacketSize - 1] = 0xCD;
  b.SetLen(10);
  const std::uint8_t* block = b.data();
  Put(std::move(b));

  // This thread's cache hands the most recent block out first: the packet
  // pool gets the 2048-byte block back, with its old bytes still in it.
  Buffer again = GetPacket();
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(again[0], 0xAB);
  EXPECT_EQ(again[PacketSize - 1], 0xCD);
  PutPacket(std::move(again));
  EXPECT_EQ(Get(1025).data(), block);
}

TEST(Pool, BuffersOfOtherCapacitiesAreLetGo) {
  struct Case {
    const char* name;
    Buffer (*get)();
    void (*put)(Buffer);
    std::size_t pooledIn;  // 0: nothing is pooled
  } cases[] = {
      {"record by Put", [] { return GetRecord(); }, [](Buffer b) { Put(std::move(b)); }, 0},
      {"record by PutRecord", [] { return GetRecord(); }, [](Buffer b) { PutRecord(std::move(b)); }, RecordSize},
      {"outsized by Put", [] { return Get(16385); }, [](Buffer b) { Put(std::move(b)); }, 0},
      {"chunk by PutRecord", [] { return Get(ChunkSize); }, [](Buffer b) { PutRecord(std::move(b)); }, 0},
      {"small by PutPacket", [] { return Get(100); }, [](Buffer b) { PutPacket(std::move(b)); }, 0},
      {"packet by PutPacket", [] { return Get(100 + SmallSize); }, [](Buffer b) { PutPacket(std::move(b)); },
       PacketSize},
      {"empty buffer", [] { return Buffer(); }, [](Buffer b) { Put(std::move(b)); }, 0},
  };
  const std::size_t sizes[] = {SmallSize, PacketSize, MediumSize, ChunkSize, RecordSize};
  for (const auto& tc : cases) {
    Buffer b = tc.get();
    std::size_t before[5];
    for (int i = 0; i < 5; i++) before[i] = detail::Idle(sizes[i]);
    tc.put(std::move(b));
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(detail::Idle(sizes[i]), before[i] + (sizes[i] == tc.pooledIn ? 1 : 0)) << tc.name << " " << sizes[i];
    }
  }
}

TEST(Pool, SetLenStaysWithinTheCapacity) {
  Buffer b = Get(3000);
  b.SetLen(0);
  EXPECT_TRUE(b.empty());
  b.SetLen(MediumSize);
  EXPECT_EQ(b.Span().size(), MediumSize);
  EXPECT_THROW(b.SetLen(MediumSize + 1), std::length_error);
  EXPECT_EQ(b.size(), MediumSize);
  std::span<const std::uint8_t> view = b;
  EXPECT_EQ(view.data(), b.data());
}

TEST(Pool, IdleMemoryIsBounded) {
  // Far more chunks than the pool keeps: the surplus goes back to the
  // allocator instead of staying pinned.
  const std::size_t many = 2 * detail::maxIdleBytes / ChunkSize;
  std::vector<Buffer> held;
  for (std::size_t i = 0; i < many; i++) held.push_back(Get(ChunkSize));
  for (auto& b : held) Put(std::move(b));
  const std::size_t cacheAllowance = 128 << 10;
  EXPECT_LE(detail::Idle(ChunkSize) * ChunkSize, detail::maxIdleBytes + cacheAllowance);
  EXPECT_GE(detail::Idle(ChunkSize) * ChunkSize, detail::maxIdleBytes / 2);
  // Taking as many again allocates what was freed, and only that: the idle
  // blocks serve first.
  const std::size_t idle = detail::Idle(ChunkSize), fresh = detail::Fresh(ChunkSize);
  held.clear();
  for (std::size_t i = 0; i < many; i++) held.push_back(Get(ChunkSize));
  EXPECT_EQ(detail::Fresh(ChunkSize) - fresh, many - idle);
  EXPECT_EQ(detail::Idle(ChunkSize), 0u);
}

TEST(Pool, AThreadThatEndsHandsItsCacheBack) {
  // A thread that only returns buffers (the other end of a queue) and then
  // ends must not take them with it.
  std::vector<Buffer> made;
  for (int i = 0; i < 5; i++) made.push_back(Get(MediumSize));
  const std::size_t before = detail::Idle(MediumSize);
  std::thread([&] {
    for (auto& b : made) Put(std::move(b));
  }).join();
  EXPECT_EQ(detail::Idle(MediumSize), before + 5);
}

TEST(Pool, BlocksMoveBetweenThreads) {
  // Producer threads take packets, fill them with their own pattern and pass
  // them to a consumer that checks and returns them: every block has one
  // owner at a time and nothing is lost on the way.
  constexpr int producers = 4;
  constexpr int perProducer = 3000;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Buffer> queue;
  int done = 0;
  std::atomic<int> corrupt{0};

  std::thread consumer([&] {
    int seen = 0;
    while (seen < producers * perProducer) {
      Buffer b;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        b = std::move(queue.front());
        queue.pop_front();
      }
      for (std::size_t i = 1; i < b.size(); i++) {
        if (b[i] != b[0]) corrupt++;
      }
      seen++;
      Put(std::move(b));
    }
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; i++) {
        Buffer b = Get(i % 2 ? PacketSize : 600);
        std::fill(b.begin(), b.end(), static_cast<std::uint8_t>(p * 31 + i));
        {
          std::lock_guard lock(mu);
          queue.push_back(std::move(b));
        }
        cv.notify_one();
      }
      std::lock_guard lock(mu);
      done++;
    });
  }
  for (auto& t : threads) t.join();
  consumer.join();
  EXPECT_EQ(done, producers);
  EXPECT_EQ(corrupt.load(), 0);
}

#if defined(VRX_ASAN)
TEST(PoolDeathTest, TouchingABufferAfterPutIsCaught) {
  EXPECT_DEATH(
      {
        Buffer b = Get(MediumSize);
        std::uint8_t* stale = b.data();
        Put(std::move(b));
        *reinterpret_cast<volatile std::uint8_t*>(stale + 100) = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace vrx::bufpool
