/*
 * Checks three parts of the client's UDP support: the retry base taken from recent round trips,
 * the choice of a port, and the registry of local sockets. The first two are tables of cases run
 * with times offset from a fixed instant and a seeded random generator, so that runs repeat. The
 * registry test opens fake sockets through dialer() and closes them again, and its steps build on
 * one another: each expected address follows from what was opened and closed before.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/internal/client/udp.h"

namespace vrx::client {
namespace udptest {

using namespace std::chrono_literals;

TEST(LowRTT, RetryBaseFollowsTheLowestRecentRoundTrip) {
  // Five hours is a whole number of minutes, so the offsets 0 s, 20 s and 40 s fall in the same
  // minute.
  const rt::TimePoint t0{std::chrono::hours(5)};
  struct testCase {
    const char* name;
    std::vector<std::pair<rt::Duration, rt::Duration>> samples;  // (when after t0, rtt)
    rt::Duration at;
    rt::Duration base;
  };
  const std::vector<testCase> cases = {
      {"no sample", {}, 0s, 0s},
      {"40 ms is raised to the floor", {{0s, 40ms}}, 1s, 200ms},
      {"300 ms doubles", {{0s, 300ms}}, 1s, 600ms},
      {"2 s is capped", {{0s, 2s}}, 1s, 1s},
      {"the lowest of a minute wins", {{0s, 400ms}, {20s, 150ms}, {40s, 500ms}}, 50s, 300ms},
      {"the lowest of the window wins", {{0s, 150ms}, {5min, 400ms}}, 6min, 300ms},
      {"samples older than the window are forgotten", {{0s, 150ms}, {5min, 400ms}}, 10min + 30s, 800ms},
      {"nothing within the window", {{0s, 150ms}}, 11min, 0s},
      {"a slot reused a window later starts over", {{0s, 100ms}, {10min, 450ms}}, 10min, 900ms},
      {"zero and negative round trips are no samples", {{0s, 0s}, {1s, -5ms}}, 2s, 0s},
  };
  for (const auto& tc : cases) {
    lowRTT r;
    for (const auto& [when, rtt] : tc.samples) r.add(t0 + when, rtt);
    // The expected base is twice the lowest round trip still in the window, held between 200 ms
    // and 1 s: 150 ms gives 300 ms, 40 ms gives 200 ms instead of 80 ms. With no usable sample it
    // is 0, not the floor.
    EXPECT_EQ(retryBaseOf(r.lowest(t0 + tc.at)), tc.base) << tc.name;
  }
}

TEST(PickPort, LeavesOutTheFailedPortWhileAnotherIsFree) {
  std::vector<uint16_t> many;
  for (uint16_t p = 1; p <= 64; p++) many.push_back(p);
  struct testCase {
    const char* name;
    std::vector<uint16_t> ports;
    std::set<uint16_t> taken;
    uint16_t avoid;
    std::set<uint16_t> picked;  // every port a pick may give; empty: none
  };
  // Leaves 7 and 40 free out of 64. As 7 is also the port to avoid, 40 is the single right answer.
  std::set<uint16_t> allButTwo(many.begin(), many.end());
  allButTwo.erase(7);
  allButTwo.erase(40);
  const std::vector<testCase> cases = {
      {"no failure: any free port", {1, 2, 3}, {2}, 0, {1, 3}},
      {"another free port before the failed one", {1, 2, 3}, {2}, 1, {3}},
      {"the failed port when no other is free", {1, 2, 3}, {2, 3}, 1, {1}},
      {"the failed port of a node with one port", {1}, {}, 1, {1}},
      {"a taken failed port is not picked", {1, 2}, {1, 2}, 1, {}},
      {"a failed port the node no longer lists", {1, 2}, {1, 2}, 9, {}},
      {"the scan finds the one other free port", many, allButTwo, 7, {40}},
  };
  std::mt19937_64 r(1);
  for (const auto& tc : cases) {
    auto taken = [&](uint16_t p) { return tc.taken.contains(p); };
    std::set<uint16_t> got;
    // Many picks gather the set of ports ever given, so the comparison fails both on a port that
    // should not appear and on one that never turns up. A pick without a port adds nothing, which
    // leaves the set empty.
    for (int i = 0; i < 200; i++) {
      if (auto p = pickPort(tc.ports, taken, tc.avoid, r)) got.insert(*p);
    }
    EXPECT_EQ(got, tc.picked) << tc.name;
  }
}

// A socket that only knows its local address.
class fakeSocket final : public carrier::DatagramSocket {
 public:
  // The test compares addresses alone, so one port can serve for all sockets.
  explicit fakeSocket(asio::ip::address a) : local_(a, 40000) {}
  Result<void> Close() override {
    closed = true;
    return {};
  }
  carrier::UDPAddr LocalAddr() const override { return local_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return size_t(0); }
  carrier::UDPAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(rt::TimePoint) override { return {}; }
  asio::awaitable<Result<void>> Write(std::span<const uint8_t>) override { co_return Result<void>{}; }
  bool closed = false;

 private:
  carrier::UDPAddr local_;
};

TEST(LocalSockets, CurrentIsTheNewestOpenSocket) {
  auto reg = std::make_shared<localSockets>();
  // Keeps the real sockets at hand, in the order dialed, beside those the registry returns.
  std::vector<std::shared_ptr<fakeSocket>> made;
  int next = 1;
  auto dial = reg->dialer([&](asio::any_io_executor, const carrier::UDPAddr&) -> Result<carrier::SocketPtr> {
    // IPv4-mapped, as a dual-stack socket reports it.
    auto s = std::make_shared<fakeSocket>(asio::ip::make_address("::ffff:10.0.0." + std::to_string(next++)));
    made.push_back(s);
    return carrier::SocketPtr(s);
  });
  asio::io_context io;
  EXPECT_EQ(reg->current(), asio::ip::address());

  std::vector<carrier::SocketPtr> opened;
  // opened[i] has the address ending in i + 1, so the newest is 10.0.0.9. It is expected as plain
  // IPv4 although the socket reports the mapped form.
  for (int i = 0; i < 9; i++) opened.push_back(*dial(io.get_executor(), {}));
  EXPECT_EQ(reg->current(), asio::ip::make_address("10.0.0.9"));

  // Closing the newest falls back to the one before; closing through the
  // registry's socket closes the real one.
  ASSERT_TRUE(opened[8]->Close());
  EXPECT_TRUE(made[8]->closed);
  EXPECT_EQ(reg->current(), asio::ip::make_address("10.0.0.8"));

  // The ninth socket pushed the first out: with the eight newest closed,
  // the first, although open, is no longer known.
  for (int i = 1; i < 8; i++) ASSERT_TRUE(opened[i]->Close());
  EXPECT_EQ(reg->current(), asio::ip::address());

  // A failing dial leaves the registry as it was.
  auto failing = reg->dialer([](asio::any_io_executor, const carrier::UDPAddr&) -> Result<carrier::SocketPtr> {
    return errs::New("no route");
  });
  EXPECT_FALSE(failing(io.get_executor(), {}));
  EXPECT_EQ(reg->current(), asio::ip::address());
}

}  // namespace udptest
}  // namespace vrx::client
