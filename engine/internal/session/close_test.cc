// A session closed while its peer is still sending bulk data: the peer must
// read the CLOSE and end with its code, not lose it to a reset connection
// and wait out its grace period.
#include <gtest/gtest.h>

#include <thread>

#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/patterns.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::LiveOpts;
using sessiontest::LivePair;

TEST(Close, ReachesAPeerThatIsSendingBulk) {
  struct kindCase {
    const char* name;
    link::Kind kind;
  };
  for (auto [name, kind] : {kindCase{"tcp", link::TCP}, kindCase{"tls", link::TLS}}) {
    // A reset needs bytes that the client had not read yet at the moment
    // it closes, which only some rounds have.
    for (int round = 0; round < 12; round++) {
      SCOPED_TRACE(testing::Message() << name << " round " << round);
      // A lost CLOSE shows as the grace period's end instead.
      LivePair p(LiveOpts{.Grace = 3s});
      p.Serve = [](StreamPtr st) -> asio::awaitable<void> {
        st->Establish();
        (void)co_await sessiontest::writePattern(st, 7, uint64_t{1} << 40);
      };
      ASSERT_TRUE(p.Attach(kind));
      auto st = p.Client->OpenStream(*wire::HostAddr("192.0.2.7", 80), true, nullptr);
      ASSERT_TRUE(st);
      // The client reads as fast as the data comes, so the node sends all
      // the while.
      std::atomic<uint64_t> got{0};
      p.Apps.Go("client reader", p.Loops.At(2).get_executor(), [st = *st, &got]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(1 << 16);
        while (auto n = co_await st->Read(buf)) got += *n;
      });
      for (int i = 0; i < 20000 && got.load() < (4u << 20); i++) std::this_thread::sleep_for(1ms);
      ASSERT_GE(got.load(), 4u << 20);
      p.Client->Close(wire::CodeNoError, "bye");
      p.WaitBoth();
      EXPECT_EQ(p.Node->Err().Message(), "session: closed by the peer: NO_ERROR: bye");
      p.Apps.WaitBlocking();
    }
  }
}

}  // namespace
}  // namespace vrx::session
