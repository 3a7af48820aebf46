#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/record/record.h"
#include "engine/internal/rt/testing.h"

namespace vrx::netconn {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Two ends of one loopback TCP connection, each on its own loop.
struct pair {
  rt::Loops loops{2};
  ConnPtr a, b;

  explicit pair(rt::Clock& clock = rt::RealClock()) {
    tcp::acceptor acc(loops.At(1), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto accepted = acc.async_accept(asio::use_future);
    auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    auto dialed = rt::testing::RunOn(loops.At(0).get_executor(), DialTCP(Context(), addr, clock));
    EXPECT_TRUE(dialed) << dialed.error().Message();
    a = *dialed;
    b = TCPConn::New(accepted.get(), clock);
  }
  ~pair() {
    a->Close();
    b->Close();
    loops.Stop();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(loops.At(0), std::move(aw), asio::use_future);
  }
};

asio::awaitable<Result<size_t>> readSome(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  co_return co_await c->Read(buf);
}

// Writes until the peer's window is full and a write blocks.
asio::awaitable<Result<void>> writeForever(ConnPtr c) {
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    auto r = co_await c->Write(chunk);
    if (!r) co_return r;
  }
}

bool pending(std::future<Result<size_t>>& f) { return f.wait_for(50ms) == std::future_status::timeout; }

TEST(TCPConn, DeadlinesWakeOnlyTheirDirectionAndStick) {
  pair p;
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(pending(read));
  // A write deadline leaves the blocked read alone.
  ASSERT_TRUE(p.a->SetWriteDeadline(pastTime));
  ASSERT_TRUE(pending(read));
  ASSERT_TRUE(p.a->SetReadDeadline(pastTime));
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrDeadline)) << r.error().Message();

  // Sticky: a later read fails at once, even with data waiting.
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(1).get_executor(), p.b->Write(std::vector<uint8_t>{1, 2, 3})));
  auto again = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 16));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errs::Is(again.error(), ErrDeadline));

  // Cleared, the data is still there.
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  auto got = rt::testing::RunOn(p.loops.At(0).get_executor(), readSome(p.a, 16));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3u);
}

TEST(TCPConn, DeadlineOnAFakeClock) {
  rt::FakeClock clock;
  pair p(clock);
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 10s));
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s - 1ms);
  ASSERT_TRUE(pending(read));
  clock.Advance(1ms);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrDeadline));
}

// Writers push the deadline forward on every write: the timer armed for the
// first one must not fire the operation early, must follow the deadline that
// is in force when it goes off, and an earlier deadline must still win.
TEST(TCPConn, DeadlineMovedForwardAndBack) {
  rt::FakeClock clock;
  pair p(clock);
  const auto start = clock.Now();
  ASSERT_TRUE(p.a->SetReadDeadline(start + 10s));
  auto read = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(clock.AwaitPending(1));
  for (int i = 1; i <= 100; i++) ASSERT_TRUE(p.a->SetReadDeadline(start + 10s + i * 100ms));
  clock.Advance(10s);
  ASSERT_TRUE(pending(read));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s - 1ms);
  ASSERT_TRUE(pending(read));
  clock.Advance(1ms);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrDeadline));

  // Cleared and set far out, then pulled in: the nearer one ends the read.
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1h));
  auto again = p.spawn(readSome(p.a, 16));
  ASSERT_TRUE(pending(again));
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1s));
  ASSERT_TRUE(pending(again));
  clock.Advance(1s);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(again.get().error(), ErrDeadline));

  // A cleared deadline leaves the read alone when the old timer goes off.
  ASSERT_TRUE(p.a->SetReadDeadline(clock.Now() + 1s));
  ASSERT_TRUE(p.a->SetReadDeadline({}));
  auto cleared = p.spawn(readSome(p.a, 16));
  clock.Advance(2s);
  ASSERT_TRUE(pending(cleared));
  ASSERT_TRUE(rt::testing::RunOn(p.loops.At(1).get_executor(), p.b->Write(std::vector<uint8_t>{7})));
  ASSERT_EQ(cleared.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cleared.get());
}

TEST(TCPConn, CloseWakesBlockedReadAndWrite) {
  pair p;
  auto read = p.spawn(readSome(p.a, 16));
  auto write = p.spawn(writeForever(p.a));
  ASSERT_TRUE(pending(read));
  ASSERT_EQ(write.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(p.a->Close());
  ASSERT_TRUE(p.a->Close());  // idempotent
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(read.get().error(), ErrClosed));
  EXPECT_TRUE(errs::Is(write.get().error(), ErrClosed));
  EXPECT_TRUE(errs::Is(p.a->SetDeadline({}).error(), ErrClosed));
}

TEST(TCPConn, WriteDeadlineEndsAStuckWrite) {
  pair p;
  auto write = p.spawn(writeForever(p.a));
  ASSERT_EQ(write.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(p.a->SetWriteDeadline(pastTime));
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(write.get().error(), ErrDeadline));
}

asio::awaitable<Result<void>> readFull(ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(n);
  co_return co_await ReadFull(*c, buf);
}

TEST(TCPConn, EndOfStream) {
  struct Case {
    size_t sent;
    Error want;
  } cases[] = {{0, ErrEOF}, {3, record::ErrUnexpectedEOF}};
  for (const auto& c : cases) {
    pair p;
    auto ex = p.loops.At(1).get_executor();
    ASSERT_TRUE(rt::testing::RunOn(ex, p.b->Write(std::vector<uint8_t>(c.sent, 7))));
    // Closing the socket sends FIN after the data.
    ASSERT_TRUE(p.b->Close());
    auto r = rt::testing::RunOn(p.loops.At(0).get_executor(), readFull(p.a, 8));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), c.want)) << c.sent << ": " << r.error().Message();
  }
}

TEST(ParseAddr, Forms) {
  struct Case {
    const char* text;
    const char* want;  // null: refused
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"2001:db8::1:443", nullptr},
      {"node.example:443", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+1", nullptr},
      {"127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    std::ostringstream os;
    os << *r;
    EXPECT_EQ(os.str(), c.want);
  }
}

}  // namespace
}  // namespace vrx::netconn
