// Two sessions, client and node, over real stream carriers on loopback (TCP,
// and TLS with the node's OpenSSL server), each end on its own loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/configs.h"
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

namespace batching {

// A stream carrier that notes the batches its lane's writer hands over.
class countingCarrier final : public Carrier, public BatchWriter, public Looped {
 public:
  explicit countingCarrier(std::shared_ptr<StreamCarrier> c) : c_(std::move(c)) {}
  Result<void> Close() override { return c_->Close(); }
  bool Datagram() const override { return false; }
  int MaxRecord() const override { return c_->MaxRecord(); }
  uint64_t Number() const override { return c_->Number(); }
  asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t> buf) override { return c_->ReadRecord(buf); }
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override {
    note(num, 1);
    return c_->WriteRecord(num, buf, n);
  }
  asio::awaitable<Result<void>> WriteRecords(uint64_t num, std::span<const OutRecord> recs) override {
    note(num, recs.size());
    return c_->WriteRecords(num, recs);
  }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

  // Written on the carrier's loop, read once both sessions have ended.
  uint64_t records = 0, writes = 0, largest = 0;
  bool inTurn = true;

 private:
  void note(uint64_t num, size_t n) {
    inTurn = inTurn && num == records;
    records += n;
    writes++;
    largest = std::max<uint64_t>(largest, n);
  }
  std::shared_ptr<StreamCarrier> c_;
};

// Records that are ready together leave in one write, in turn, a few at a
// time, and the stream arrives byte for byte.
TEST(Writer, HandsReadyRecordsOverTogether) {
  rt::Loops loops(2);
  sessiontest::Pairs pairs(loops, 0, 1);
  std::promise<StreamPtr> opened;
  auto [c, n] = sessiontest::ConfigPair({.MaxStreams = 4,
                                         .Budget = int64_t{1} << 30,
                                         .ClientExecutor = loops.At(0).get_executor(),
                                         .NodeExecutor = loops.At(1).get_executor()});
  auto client = Session::New(c);
  ASSERT_TRUE(client);
  n.Handlers.StreamOpened = [&](StreamPtr st) { opened.set_value(st); };
  auto node = Session::New(n);
  ASSERT_TRUE(node);
  auto p = pairs.Make(link::TLS, 1);
  ASSERT_TRUE(p);
  auto counted = std::make_shared<countingCarrier>(p->Client);
  ASSERT_TRUE((*client)->Attach(counted));
  ASSERT_TRUE((*node)->Attach(p->Node));

  constexpr uint64_t size = 8 << 20;
  StreamPtr up = *(*client)->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
  auto sent = asio::co_spawn(loops.At(0), sessiontest::writePattern(up, 5, size), asio::use_future);
  StreamPtr down = opened.get_future().get();
  // Each end names the loop of the carrier its stream's data comes in on.
  EXPECT_TRUE(up->Loop() == asio::any_io_executor(loops.At(0).get_executor()));
  EXPECT_TRUE(down->Loop() == asio::any_io_executor(loops.At(1).get_executor()));
  down->Establish();
  auto read = asio::co_spawn(loops.At(1), sessiontest::readChecked(down, 5), asio::use_future);
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(up->CloseWrite());
  auto [got, err] = read.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, static_cast<int64_t>(size));

  (*client)->Close(wire::CodeNoError, "");
  (*client)->WaitBlocking();
  (*node)->WaitBlocking();
  loops.Stop();
  EXPECT_TRUE(counted->inTurn);
  EXPECT_GT(counted->largest, 1u);
  EXPECT_LE(counted->largest, 8u);
  EXPECT_LT(counted->writes, counted->records);
}

}  // namespace batching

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

// The bulk helpers write and check the pattern a block at a time: what they
// write is byteOf's pattern across block edges, and a changed or shifted
// byte does not pass the check.
TEST(Pattern, BlocksAreTheBytePattern) {
  for (uint64_t seed : {0ull, 1ull, 7ull, 1000003ull}) {
    for (uint64_t at : {0ull, 1ull, 511ull, 512ull, 1000ull, 123457ull}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " at " << at);
      std::vector<uint8_t> buf(1500);
      sessiontest::fillPattern(buf, seed, at);
      size_t wrong = 0;
      for (size_t i = 0; i < buf.size(); i++) wrong += buf[i] != sessiontest::byteOf(seed, at + i) ? 1 : 0;
      EXPECT_EQ(wrong, 0u);
      EXPECT_TRUE(sessiontest::isPattern(buf, seed, at));
      EXPECT_FALSE(sessiontest::isPattern(buf, seed, at + 1));
      buf[700] ^= 1;
      EXPECT_FALSE(sessiontest::isPattern(buf, seed, at));
    }
  }
}

}  // namespace
}  // namespace vrx::session
