// Two sessions, client and node, over real stream carriers on loopback (TCP,
// and TLS with the node's OpenSSL server), each end on its own loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/patterns.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;

using sessiontest::LivePair;
using sessiontest::readChecked;
using sessiontest::writePattern;

uint64_t totalBytes() {
  if (const char* v = std::getenv("VRX_SESSION_BYTES")) return std::strtoull(v, nullptr, 10);
  return uint64_t{64} << 20;
}

class Loopback : public testing::TestWithParam<link::Kind> {};

// Every stream sends up, half-closes, and reads what the node sends back
// until the node's half-close; some streams are reset by the client half
// way, some by the node.
TEST_P(Loopback, ThousandStreamsByteForByte) {
  constexpr uint64_t streams = 1000;
  LivePair p;
  ASSERT_TRUE(p.Attach(GetParam()));
  ASSERT_TRUE(p.Attach(GetParam()));
  const uint64_t per = totalBytes() / streams / 2;
  auto upOf = [per](uint64_t id) { return per / 2 + (id * 7919) % per; };
  auto downOf = [per](uint64_t id) { return per / 2 + (id * 104729) % per; };
  auto clientResets = [](uint64_t id) { return id % 89 == 2; };
  auto nodeResets = [](uint64_t id) { return id % 97 == 4; };
  std::atomic<int> nodeOK{0}, nodeBad{0}, clientOK{0}, clientBad{0}, resetsSeen{0};
  p.Serve = [&, upOf, downOf](StreamPtr st) -> asio::awaitable<void> {
    st->Establish();
    uint64_t id = st->ID();
    if (nodeResets(id)) {
      std::vector<uint8_t> buf(1000);
      co_await st->Read(buf);
      st->Reset(wire::CodeConnectionReset);
      co_return;
    }
    auto [n, err] = co_await readChecked(st, id);
    if (clientResets(id)) {
      if (err && errs::As<StreamError>(err) && errs::As<StreamError>(err)->Remote) resetsSeen++;
      co_return;
    }
    if (err || n != static_cast<int64_t>(upOf(id))) {
      nodeBad++;
      co_return;
    }
    auto w = co_await writePattern(st, id + 1, downOf(id));
    if (!w || !st->CloseWrite()) {
      nodeBad++;
      co_return;
    }
    nodeOK++;
  };
  std::vector<StreamPtr> list;
  auto dst = *wire::HostAddr("192.0.2.1", 443);
  for (uint64_t i = 0; i < streams; i++) list.push_back(*p.Client->OpenStream(dst, false, nullptr));
  EXPECT_EQ(p.Client->OpenStream(dst, false, nullptr).error(), ErrStreamLimit);
  for (uint64_t i = 0; i < streams; i++) {
    StreamPtr st = list[i];
    auto task = [&, st]() -> asio::awaitable<void> {
      uint64_t id = st->ID();
      if (clientResets(id)) {
        co_await writePattern(st, id, upOf(id), upOf(id) / 2);
        // A reset that travels with the OPEN ends the stream before the
        // node's handler ever sees it; this one must reach a served stream.
        co_await st->WaitEstablished(Context());
        st->Reset(wire::CodeCancelled);
        co_return;
      }
      auto w = co_await writePattern(st, id, upOf(id));
      bool nodeReset = nodeResets(id);
      if ((!w || !st->CloseWrite()) && !nodeReset) {
        clientBad++;
        co_return;
      }
      auto [n, err] = co_await readChecked(st, id + 1);
      if (nodeReset) {
        if (err && err.Message() == "session: stream reset by the peer: CONNECTION_RESET") resetsSeen++;
        co_return;
      }
      if (err || n != static_cast<int64_t>(downOf(id))) {
        clientBad++;
        co_return;
      }
      clientOK++;
    };
    // Streams are used from loops other than their carriers'.
    p.Apps.Go("client stream", p.Loops.At(i % 2 == 0 ? 2 : 0).get_executor(), task);
  }
  p.Apps.WaitBlocking();
  int resets = 0, plain = 0;
  for (uint64_t i = 0; i < streams; i++) {
    uint64_t id = 2 * i;
    if (clientResets(id) || nodeResets(id)) {
      resets++;
    } else {
      plain++;
    }
  }
  EXPECT_EQ(clientBad.load(), 0);
  EXPECT_EQ(nodeBad.load(), 0);
  EXPECT_EQ(clientOK.load(), plain);
  EXPECT_EQ(nodeOK.load(), plain);
  EXPECT_EQ(resetsSeen.load(), resets);
  list.clear();
  p.End();
  EXPECT_EQ(p.ClientClosed.load(), 1);
  EXPECT_EQ(p.NodeClosed.load(), 1);
  EXPECT_EQ(p.ClientBudget->Used(), 0);
  EXPECT_EQ(p.NodeBudget->Used(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Loopback, testing::Values(link::TCP, link::TLS),
                         [](const auto& info) { return info.param == link::TLS ? "TLS" : "TCP"; });

TEST(Keeper, OrderlyShutdownSendsCloseAndGoaway) {
  LivePair p;
  ASSERT_TRUE(p.Attach(link::TLS));
  p.Node->Goaway(wire::CodeShutdown);
  for (int i = 0; i < 500 && p.Client->OpenStream(*wire::HostAddr("192.0.2.1", 1), false, nullptr); i++)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(p.Client->OpenStream(*wire::HostAddr("192.0.2.1", 1), false, nullptr).error(), ErrGoaway);
  // The handler runs just after the record that carried the GOAWAY.
  for (int i = 0; i < 500 && p.Goaways.load() == 0; i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(p.Goaways.load(), 1);
  p.Node->Close(wire::CodeShutdown, "stopping");
  p.Client->WaitBlocking();
  EXPECT_EQ(p.Client->Err().Message(), "session: closed by the peer: SHUTDOWN: stopping");
  p.Node->WaitBlocking();
  EXPECT_EQ(p.ClientBudget->Used(), 0);
  EXPECT_EQ(p.NodeBudget->Used(), 0);
}

}  // namespace
}  // namespace vrx::session
