// Streams used from every loop and from plain threads at once while the
// session shuts down under them; meant for the ThreadSanitizer build.
// VRX_STRESS_STREAMS, VRX_STRESS_BYTES and VRX_STRESS_ROUNDS size a longer
// run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/internal/session/sessiontest/live.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::LivePair;

uint64_t envOr(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : def;
}

uint8_t byteOf(uint64_t seed, uint64_t k) { return static_cast<uint8_t>(seed * 29 + k * 11 + (k >> 10)); }

struct tally {
  std::atomic<int> bad{0};
  std::atomic<int> readersDone{0};
};

// Writes n bytes of the pattern, then half-closes; stops at the first error.
asio::awaitable<void> writeAll(StreamPtr st, uint64_t seed, uint64_t n) {
  std::vector<uint8_t> buf(9000);
  for (uint64_t at = 0; at < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - at));
    for (size_t i = 0; i < k; i++) buf[i] = byteOf(seed, at + i);
    if (!co_await st->Write(std::span(buf).first(k))) co_return;
    at += k;
  }
  st->CloseWrite();
}

// Reads until the end or an error; whatever arrives must be the pattern.
asio::awaitable<void> readAll(StreamPtr st, uint64_t seed, tally* t) {
  std::vector<uint8_t> buf(7000);
  uint64_t at = 0;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
    for (size_t i = 0; i < *n; i++, at++) {
      if (buf[i] != byteOf(seed, at)) {
        t->bad++;
        co_return;
      }
    }
  }
  t->readersDone++;
}

TEST(Stress, StreamsFromEveryLoopAndThreadWhileTheSessionShutsDown) {
  const uint64_t streams = envOr("VRX_STRESS_STREAMS", 40);
  const uint64_t bytes = envOr("VRX_STRESS_BYTES", 48 << 10);
  const uint64_t rounds = envOr("VRX_STRESS_ROUNDS", 2);
  for (uint64_t round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    tally t;
    LivePair p;
    // The carriers of each session sit on two loops, the keepers on two
    // more, and every stream is used from two loops other than its home's.
    ASSERT_TRUE(p.Attach(link::TLS));
    ASSERT_TRUE(p.AttachCrossed(link::TCP));
    p.Serve = [&p, &t, bytes](StreamPtr st) -> asio::awaitable<void> {
      st->Establish();
      uint64_t id = st->ID();
      auto reader = [st, id, &t]() { return readAll(st, id, &t); };
      auto writer = [st, id, bytes]() { return writeAll(st, id + 1, bytes); };
      p.Apps.Go("node reader", p.Loops.At(id / 2 % 4).get_executor(), reader);
      p.Apps.Go("node writer", p.Loops.At((id / 2 + 1) % 4).get_executor(), writer);
      co_return;
    };
    std::vector<StreamPtr> list(streams);
    auto opener = [&](uint64_t from) {
      for (uint64_t i = from; i < streams; i += 2) {
        auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.7", 80), i % 3 == 0, nullptr);
        if (!st) return;
        list[i] = *st;
        uint64_t id = (*st)->ID();
        auto writer = [st = *st, id, bytes]() { return writeAll(st, id, bytes); };
        auto reader = [st = *st, id, &t]() { return readAll(st, id + 1, &t); };
        p.Apps.Go("client writer", p.Loops.At(i % 4).get_executor(), writer);
        p.Apps.Go("client reader", p.Loops.At((i + 2) % 4).get_executor(), reader);
      }
    };
    std::thread openA(opener, 0), openB(opener, 1);
    openA.join();
    openB.join();
    // Plain threads end some streams in every way while they carry data.
    std::thread chaos([&] {
      for (uint64_t i = 0; i < streams; i++) {
        if (!list[i]) continue;
        switch (i % 5) {
          case 1:
            list[i]->Reset(wire::CodeCancelled);
            break;
          case 2:
            list[i]->Close();
            break;
          case 3:
            list[i]->CloseWrite();
            break;
          default:
            break;
        }
        std::this_thread::sleep_for(200us);
      }
    });
    // Half way, one side shuts the session down under the rest.
    std::thread closer([&] {
      for (int i = 0; i < 20000 && t.readersDone.load() < static_cast<int>(streams / 2); i++)
        std::this_thread::sleep_for(100us);
      if (round % 2 == 0) {
        p.Client->Close(wire::CodeNoError, "stress");
      } else {
        p.Node->Close(wire::CodeShutdown, "stress");
      }
    });
    chaos.join();
    closer.join();
    p.WaitBoth();
    p.Apps.WaitBlocking();
    EXPECT_EQ(t.bad.load(), 0);
    EXPECT_EQ(p.ClientClosed.load(), 1);
    EXPECT_EQ(p.NodeClosed.load(), 1);
    list.clear();
    EXPECT_EQ(p.ClientBudget->Used(), 0);
    EXPECT_EQ(p.NodeBudget->Used(), 0);
  }
}

}  // namespace
}  // namespace vrx::session
