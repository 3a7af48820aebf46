// The stream relay between a live session and a TCP connection, with bulk
// transfers that move it to its bigger buffers in both directions while the
// other side still writes from the small ones.
#include "engine/internal/session/relay.h"

#include <gtest/gtest.h>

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

// Each size goes to the echo through the node's relay and back, and every
// byte returns in order: below the bulk switch, just at it, and far past it.
TEST(StreamRelay, BulkTransfersArriveWholeBothWays) {
  const uint64_t sizes[] = {1000, bulkRelayAfter * relayBufferSize, 3 << 20};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    LivePair p;
    ASSERT_TRUE(p.Attach(link::TLS));
    tcp::acceptor acc(p.Loops.At(2), {asio::ip::address_v4::loopback(), 0});
    auto echoed = asio::co_spawn(p.Loops.At(2), relayTestEcho(&acc), asio::use_future);
    const auto echoAt = acc.local_endpoint();
    p.Serve = [&p, echoAt](StreamPtr st) -> asio::awaitable<void> {
      tcp::socket s(p.Loops.At(3));
      auto [ec] = co_await s.async_connect(echoAt, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        st->Reset(wire::CodeConnectionReset);
        co_return;
      }
      st->Establish();
      co_await Relay(Context(), p.Apps, st, netconn::TCPConn::New(std::move(s)), wire::CodeConnectionReset);
    };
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

}  // namespace
}  // namespace vrx::session
