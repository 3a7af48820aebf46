// The stream relay between a live session and a TCP connection, with bulk
// transfers that move it to its bigger buffers in both directions while the
// other side still writes from the small ones.
#include "engine/internal/session/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/patterns.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using sessiontest::LivePair;

// Echoes one connection back until it ends, then ends its own side; reads
// in pieces of odd size, so the relay sees short reads as well as full ones.
asio::awaitable<void> relayTestEcho(tcp::acceptor* acc) {
  auto [aec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::vector<uint8_t> buf(50000);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Relays each stream the node accepts to a new connection to at; ended,
// when given, is set once the relay has returned. The connections run on a
// clock far ahead of the real one: the relay's stall deadlines come from the
// connection's own clock, or every write to it would fail at once.
std::function<asio::awaitable<void>(StreamPtr)> relayTestServe(LivePair& p, tcp::endpoint at,
                                                                std::promise<void>* ended) {
  static rt::FakeClock ahead(rt::TimePoint(std::chrono::hours(24 * 365 * 20)));
  return [&p, at, ended](StreamPtr st) -> asio::awaitable<void> {
    tcp::socket s(p.Loops.At(3));
    auto [ec] = co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      st->Reset(wire::CodeConnectionReset);
      co_return;
    }
    st->Establish();
    co_await Relay(Context(), p.Apps, st, netconn::TCPConn::New(std::move(s), ahead), wire::CodeConnectionReset);
    if (ended) ended->set_value();
  };
}

// Each size goes to the echo through the node's relay and back, and every
// byte returns in order: below the bulk switch, just at it, and far past it,
// also with stream windows that start smaller than a send-buffer chunk.
TEST(StreamRelay, BulkTransfersArriveWholeBothWays) {
  struct tc {
    uint64_t size;
    uint64_t window;
  };
  const tc cases[] = {{1000, 0}, {bulkRelayAfter * relayBufferSize, 0}, {3 << 20, 0}, {1 << 20, 4096}};
  for (const tc& c : cases) {
    const uint64_t size = c.size;
    SCOPED_TRACE(testing::Message() << size << " window " << c.window);
    sessiontest::LiveOpts o;
    if (c.window > 0) o.Client.Stream = o.Node.Stream = c.window;
    LivePair p(o);
    ASSERT_TRUE(p.Attach(link::TLS));
    tcp::acceptor acc(p.Loops.At(2), {asio::ip::address_v4::loopback(), 0});
    auto echoed = asio::co_spawn(p.Loops.At(2), relayTestEcho(&acc), asio::use_future);
    p.Serve = relayTestServe(p, acc.local_endpoint(), nullptr);
    auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.7", 80), true, nullptr);
    ASSERT_TRUE(st);
    auto writer = [st = *st, size]() -> asio::awaitable<void> {
      if (co_await sessiontest::writePattern(st, 7, size)) st->CloseWrite();
    };
    p.Apps.Go("relay test writer", p.Loops.At(0).get_executor(), writer);
    auto back = asio::co_spawn(p.Loops.At(1), sessiontest::readChecked(*st, 7), asio::use_future);
    ASSERT_EQ(back.wait_for(60s), std::future_status::ready);
    auto [got, err] = back.get();
    EXPECT_EQ(got, int64_t(size)) << err.Message();
    EXPECT_FALSE(err) << err.Message();
    ASSERT_EQ(echoed.wait_for(10s), std::future_status::ready);
    (*st)->Close();
    p.End();
  }
}

// Sends n bytes of the pattern on the first connection, then stays quiet
// until the other side goes.
asio::awaitable<void> relayTestQuietSource(tcp::acceptor* acc, uint64_t n) {
  auto [aec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::vector<uint8_t> buf(n);
  for (uint64_t k = 0; k < n; k++) buf[k] = sessiontest::byteOf(7, k);
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  (void)co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// The node's relay turns bulk, sends all its connection had and waits in a
// read into room reserved in the stream; the client's reset then ends the
// relay, and the room's chunks go back to the budget.
TEST(StreamRelay, ResetDuringAReadIntoTheStreamEndsIt) {
  const uint64_t size = 1 << 20;
  LivePair p;
  ASSERT_TRUE(p.Attach(link::TLS));
  tcp::acceptor acc(p.Loops.At(2), {asio::ip::address_v4::loopback(), 0});
  auto source = asio::co_spawn(p.Loops.At(2), relayTestQuietSource(&acc, size), asio::use_future);
  std::promise<void> relayed;
  auto relayEnded = relayed.get_future();
  p.Serve = relayTestServe(p, acc.local_endpoint(), &relayed);
  auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.7", 80), true, nullptr);
  ASSERT_TRUE(st);
  std::atomic<uint64_t> counted{0};
  auto back = asio::co_spawn(p.Loops.At(1), sessiontest::readChecked(*st, 7, &counted), asio::use_future);
  for (int i = 0; i < 600 && counted.load() < size; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(counted.load(), size);
  (*st)->Reset(wire::CodeCancelled);
  ASSERT_EQ(relayEnded.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(back.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(back.get().first, int64_t(size));
  ASSERT_EQ(source.wait_for(10s), std::future_status::ready);
  p.End();
  EXPECT_EQ(p.NodeBudget->Used(), 0);
  EXPECT_EQ(p.ClientBudget->Used(), 0);
}

}  // namespace
}  // namespace vrx::session
