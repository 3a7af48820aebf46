// Datagram flows against a local UDP echo server, with the session played by
// a fake that records what the table hands it.
#include "engine/internal/node/flows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"

namespace vrx::node {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

// Stands in for the session's datagram service: the loops' threads append under the mutex while
// the test thread blocks on the condition variable. Nothing is ever removed from either list, so
// the counts given to the wait methods are totals since the fixture was built, not new arrivals.
class fakeSink final : public datagramSink {
 public:
  struct got {
    uint64_t flow;
    wire::Addr src;
    std::vector<uint8_t> payload;
    std::thread::id thread;  // that relayed it
  };
  Result<void> SendDatagram(uint64_t flow, const wire::Addr& src, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    // The payload is copied because the span is only a view of storage the caller owns, while the
    // record is read later on the test thread.
    got_.push_back(got{flow, src, {payload.begin(), payload.end()}, std::this_thread::get_id()});
    cv_.notify_all();
    return {};
  }
  void CloseFlow(uint64_t flow) override {
    std::lock_guard lock(mu_);
    closed_.push_back(flow);
    cv_.notify_all();
  }
  asio::any_io_executor Loop() override { return loop; }
  // The loop the session's datagrams would leave from; set before use.
  asio::any_io_executor loop;
  // Waits until n datagrams arrived (at most 10 s) and gives them all.
  std::vector<got> wait(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout this still returns, with fewer than n entries, which is why tests assert the
    // size before they index the result.
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<uint64_t> waitClosed(size_t n, rt::Duration limit = 10s) {
    std::unique_lock lock(mu_);
    // With n = 0 the condition holds at once, so waitClosed(0) is a plain look at what has been
    // recorded so far.
    cv_.wait_for(lock, limit, [&] { return closed_.size() >= n; });
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<got> got_;
  std::vector<uint64_t> closed_;
};

// Echoes every datagram to its sender.
asio::awaitable<void> echo(std::shared_ptr<udp::socket> s) {
  // Larger than any UDP payload, so no datagram is cut short on the way back.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // Closing the socket in the fixture's destructor makes the receive fail, and that is how this
    // coroutine ends.
    if (ec) co_return;
    s->send_to(asio::buffer(buf.data(), n), from, 0, ec);
  }
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

wire::RawAddr ipDst(const char* ip, uint16_t port) {
  wire::RawAddr a;
  // The result is dereferenced unchecked, so ip has to be a valid address literal.
  a.IP = *wire::IP::Parse(ip);
  a.Type = a.IP.Is4() ? wire::AddrIPv4 : wire::AddrIPv6;
  a.Port = port;
  return a;
}

wire::RawAddr nameDst(std::string_view name, uint16_t port) {
  wire::RawAddr a;
  a.Type = wire::AddrDomain;
  a.Domain = name;
  a.Port = port;
  return a;
}

// Member order matters: echoSock is built on loops and echoPort is read from echoSock, while in
// destruction the table goes before the host it refers to and the loops go last.
struct fixture {
  rt::Loops loops{2};
  std::shared_ptr<udp::socket> echoSock = std::make_shared<udp::socket>(loops.At(1), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t echoPort = echoSock->local_endpoint().port();
  std::shared_ptr<bufpool::Budget> budget = bufpool::NewBudget(64 << 20);
  safe::Group group{"test flows"};
  std::atomic<bool> allowPrivate{true};
  rt::FakeClock clock;
  std::unique_ptr<flowHost> host;
  std::shared_ptr<flowTable> table;
  std::shared_ptr<fakeSink> sink = std::make_shared<fakeSink>();
  // Lookups wait for this latch, then give 127.0.0.1.
  rt::Latch answer;
  // Atomic because the lookup runs on a loop while the test thread reads the count.
  std::atomic<int> lookups{0};

  explicit fixture(std::optional<asio::ip::address> bind = std::nullopt) {
    asio::co_spawn(loops.At(1), echo(echoSock), asio::detached);
    flowHostOptions o;
    o.budget = budget;
    // A range of its own per process, so that tests running at once do not
    // share ports.
    o.low = uint16_t(30000 + (::getpid() % 1000) * 16);
    // Sixteen ports per process: pid 1234 gives 30000 + 234 * 16 = 33744 up to 33759. The highest
    // possible range ends at 45999, so the cast to 16 bits loses nothing.
    o.high = uint16_t(o.low + 15);
    o.bind = bind;
    o.allowPrivate = &allowPrivate;
    // Shares ownership with an empty pointer, so the logger is referred to but never deleted.
    o.log = std::shared_ptr<logx::Logger>(std::shared_ptr<void>(), &logx::Discard());
    o.ex = loops.At(0).get_executor();
    o.group = &group;
    o.clock = &clock;
    // The lookup captures the fixture itself, so it must have finished before the fixture's
    // members are destroyed; the destructor sees to that.
    o.resolve = [this](Context, std::string) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      // Counted before the wait, so a lookup still held by the latch already shows.
      lookups++;
      co_await answer.Wait();
      co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
    };
    host = std::make_unique<flowHost>(std::move(o));
    table = host->newTable(rt::Background());
    table->setSink(sink);
  }
  ~fixture() {
    // Opened first so that a lookup parked on the latch can finish. The group is then waited for
    // while the loops still run; stopping them earlier would leave its tasks unable to end and the
    // wait would hang.
    answer.Close();
    table->closeAll();
    group.WaitBlocking();
    // Closed on the loop whose echo task may be receiving on it.
    asio::post(loops.At(1), asio::use_future([this] {
      boost::system::error_code ec;
      echoSock->close(ec);
    })).wait();
    loops.Stop();
  }
  uint64_t count(flowCount c) const { return host->stats().counts[c]; }
};

TEST(Flows, DatagramsReachTheirDestinationAndComeBack) {
  fixture f;
  int64_t base = f.budget->Used();
  f.table->fromClient(7, ipDst("127.0.0.1", f.echoPort), bytes("ping"));
  f.table->fromClient(7, ipDst("127.0.0.1", f.echoPort), bytes("pong"));
  auto got = f.sink->wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flow, 7u);
  EXPECT_EQ(got[0].src, *wire::HostAddr("127.0.0.1", f.echoPort));
  EXPECT_EQ(got[0].payload, bytes("ping"));
  EXPECT_EQ(got[1].payload, bytes("pong"));
  EXPECT_EQ(f.count(flowsCreated), 1u);
  EXPECT_EQ(f.host->live(), 1);
  // The flow's fixed reservation is all that stays charged once both datagrams have been relayed.
  EXPECT_EQ(f.budget->Used(), base + flowReserve);

  // A reply larger than a device may receive is dropped and counted.
  std::vector<uint8_t> big(16001, 'x');
  // One byte over the default maxDatagram of 16000, which the fixture leaves unchanged.
  f.table->fromClient(7, ipDst("127.0.0.1", f.echoPort), big);
  // Serves as a marker: the echo answers one datagram at a time, so when this reply arrives the
  // big one before it has already been dropped and counted.
  f.table->fromClient(7, ipDst("127.0.0.1", f.echoPort), bytes("after"));
  got = f.sink->wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, bytes("after"));
  EXPECT_EQ(f.count(dropOversize), 1u);

  // The device closes the flow: its socket, port and reservation go back.
  f.table->clientClosed(7);
  // Read without waiting, so clientClosed has to settle the counters, the live count and the
  // budget before it returns.
  EXPECT_EQ(f.count(flowsClosedByClient), 1u);
  EXPECT_EQ(f.host->live(), 0);
  EXPECT_EQ(f.budget->Used(), base);
  // A flow the device closed itself is not announced back to it through CloseFlow.
  EXPECT_TRUE(f.sink->waitClosed(0).empty());
}

// A flow reads on the loop the session's datagrams leave from, so that the
// answers it relays wake no other thread; when the session names none, on
// the table's own loop.
TEST(Flows, AnswersAreRelayedOnTheSessionsDatagramLoop) {
  fixture f;
  // Asks a loop for its thread by running a task on it; the comparison below relies on one thread
  // running each loop.
  auto threadOf = [](asio::io_context& io) {
    return asio::post(io, asio::use_future([] { return std::this_thread::get_id(); })).get();
  };
  auto dst = ipDst("127.0.0.1", f.echoPort);
  f.sink->loop = f.loops.At(1).get_executor();
  f.table->fromClient(1, dst, bytes("on the carrier's loop"));
  // Flow 1's answer must be in before loop is changed, because the field has no lock and the flow
  // has chosen its loop by then.
  ASSERT_EQ(f.sink->wait(1).size(), 1u);
  f.sink->loop = {};
  f.table->fromClient(2, dst, bytes("on the table's loop"));
  auto got = f.sink->wait(2);
  ASSERT_EQ(got.size(), 2u);
  std::map<uint64_t, std::thread::id> by;
  for (auto& g : got) by[g.flow] = g.thread;
  EXPECT_EQ(by[1], threadOf(f.loops.At(1)));
  EXPECT_EQ(by[2], threadOf(f.loops.At(0)));
}

TEST(Flows, DestinationsTheTableRefuses) {
  struct test {
    const char* name;
    bool allowPrivate;
    std::optional<asio::ip::address> bind;
    wire::RawAddr dst;
    flowCount counted;
  };
  const std::string longName(254, 'a');
  // The length is given because a plain C string would end at the NUL: 3 + 1 + 8 = 12 bytes.
  const std::string nulName("exa\0mple.com", 12);
  const test cases[] = {
      {"loopback", false, std::nullopt, ipDst("127.0.0.1", 9), dropForbiddenDestination},
      {"private mapped", false, std::nullopt, ipDst("::ffff:10.1.2.3", 9), dropForbiddenDestination},
      {"IPv6 from an IPv4 bind", true, asio::ip::make_address("127.0.0.1"), ipDst("::1", 9), dropFamily},
      {"name over 253 bytes", true, std::nullopt, nameDst(longName, 9), dropNameFailed},
      {"name with a NUL", true, std::nullopt, nameDst(nulName, 9), dropNameFailed},
  };
  for (const auto& c : cases) {
    // A new fixture for each case starts the counters at zero, so an exact count of 1 belongs to
    // this case alone.
    fixture f(c.bind);
    f.allowPrivate.store(c.allowPrivate);
    f.table->fromClient(1, c.dst, bytes("x"));
    EXPECT_EQ(f.count(c.counted), 1u) << c.name;
    EXPECT_EQ(f.count(flowsCreated), 0u) << c.name;
    // Zero lookups shows that the bad names are refused before the resolver is asked.
    EXPECT_EQ(f.lookups.load(), 0) << c.name;
  }
}

TEST(Flows, NamesHoldDatagramsUntilResolvedInOrder) {
  fixture f;
  int64_t base = f.budget->Used();
  // With maxHeldPerName at 8, n0 to n7 are held and n8 overflows. The mixed case here and the
  // lower case below share one entry, and the answers carry the lower-case name.
  for (int i = 0; i < 9; i++) f.table->fromClient(3, nameDst("Echo.Test", f.echoPort), bytes("n" + std::to_string(i)));
  EXPECT_EQ(f.count(dropHeldOverflow), 1u);
  // Another flow's datagram for the same name finds it full as well.
  f.table->fromClient(4, nameDst("echo.test", f.echoPort), bytes("dropped"));
  // The limit belongs to the name, not to the flow: flow 4 has nothing held yet is still turned
  // away.
  EXPECT_EQ(f.count(dropHeldOverflow), 2u);
  f.answer.Close();
  auto got = f.sink->wait(8);
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(got[i].payload, bytes("n" + std::to_string(i)));
    EXPECT_EQ(got[i].src.Domain, "echo.test");
    EXPECT_EQ(got[i].src.Port, f.echoPort);
  }
  // The held copies have given back their bytes, and flow 4, whose only datagram was dropped,
  // reserves nothing.
  EXPECT_EQ(f.budget->Used(), base + flowReserve);
  EXPECT_EQ(f.lookups.load(), 1);
}

// Turning private destinations off reaches a name already cached at a
// private address: the next datagram to it is dropped, not sent.
TEST(Flows, CachedNamesAreCheckedAgainAtSend) {
  fixture f;
  // Opened in advance, so the first lookup answers without being held.
  f.answer.Close();
  f.table->fromClient(3, nameDst("echo.test", f.echoPort), bytes("before"));
  ASSERT_EQ(f.sink->wait(1).size(), 1u);
  f.allowPrivate.store(false);
  f.table->fromClient(3, nameDst("echo.test", f.echoPort), bytes("after"));
  f.table->fromClient(4, nameDst("echo.test", f.echoPort), bytes("new flow"));
  // Either counter will do: the test requires both datagrams to be refused, not at which step.
  EXPECT_EQ(f.count(dropNameFailed) + f.count(dropForbiddenDestination), 2u);
  EXPECT_EQ(f.count(flowsCreated), 1u);
  f.allowPrivate.store(true);
  f.table->fromClient(3, nameDst("echo.test", f.echoPort), bytes("again"));
  auto got = f.sink->wait(2);
  ASSERT_EQ(got.size(), 2u);
  // Had "after" been sent, its echo would have come ahead of this one and taken index 1.
  EXPECT_EQ(got[1].payload, bytes("again")) << "nothing sent while refused came back";
  EXPECT_EQ(f.lookups.load(), 1);
}

TEST(Flows, ClosingAFlowDropsItsHeldDatagrams) {
  fixture f;
  int64_t base = f.budget->Used();
  f.table->fromClient(3, nameDst("echo.test", f.echoPort), bytes("a"));
  f.table->fromClient(4, nameDst("echo.test", f.echoPort), bytes("b"));
  // Held datagrams are charged to the budget before any flow has a socket.
  EXPECT_GT(f.budget->Used(), base);
  // Flow 3 exists only as a held datagram here, so closing it has to search the held names too.
  f.table->clientClosed(3);
  f.answer.Close();
  auto got = f.sink->wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flow, 4u);
  EXPECT_EQ(got[0].payload, bytes("b"));
  f.table->clientClosed(4);
  EXPECT_EQ(f.budget->Used(), base);
}

TEST(Flows, IdleFlowsEndAndTheSessionsEndTellsNothing) {
  fixture f;
  f.table->fromClient(1, ipDst("127.0.0.1", f.echoPort), bytes("a"));
  f.table->fromClient(2, ipDst("127.0.0.1", f.echoPort), bytes("b"));
  ASSERT_EQ(f.sink->wait(2).size(), 2u);
  // The fake clock moves only when advanced, so two minutes of idleness take no real time.
  f.clock.Advance(60s);
  f.table->fromClient(2, ipDst("127.0.0.1", f.echoPort), bytes("c"));
  ASSERT_EQ(f.sink->wait(3).size(), 3u);
  // Flow 1 has been idle for 120 s from here on; flow 2 has 60 s left.
  f.clock.Advance(60s);
  std::vector<uint64_t> closed;
  // The sweep runs on a loop and may set its next wake-up after the clock was moved, so the clock
  // is nudged again until it fires. Ten steps of 5 s make 50 s, which stays within the 60 s flow 2
  // has left.
  for (int i = 0; i < 10 && closed.empty(); i++) {
    closed = f.sink->waitClosed(1, 200ms);
    if (closed.empty()) f.clock.Advance(flowSweep);
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], 1u);
  EXPECT_EQ(f.count(flowsIdle), 1u);
  f.table->closeAll();
  EXPECT_EQ(f.count(flowsClosedWithSession), 1u);
  EXPECT_EQ(f.host->live(), 0);
  // Still only flow 1's close: ending flow 2 with the session sent the device nothing.
  EXPECT_EQ(f.sink->waitClosed(1).size(), 1u);
  f.table->fromClient(2, ipDst("127.0.0.1", f.echoPort), bytes("late"));
  EXPECT_EQ(f.count(dropClosed), 1u);
}

TEST(Flows, PortPoolReusesPortsInTheOrderFreed) {
  // Both ends belong to the range, so the pool starts with three ports.
  portPool p(100, 102);
  EXPECT_EQ(*p.take(), 100);
  EXPECT_EQ(*p.take(), 101);
  p.put(100);
  // The freed 100 queues behind 102, which was never taken, rather than being handed out again at
  // once.
  EXPECT_EQ(*p.take(), 102);
  EXPECT_EQ(*p.take(), 100);
  EXPECT_FALSE(p.take());
}

}  // namespace
}  // namespace vrx::node
