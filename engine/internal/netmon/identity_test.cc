/*
 * Tests how network identities are derived from link-layer facts and how an Identifier caches,
 * resolves and falls back. The first cases check texts, key bytes and the decoding of netlink
 * neighbour messages without any thread. The IdentifierTest cases script the system through
 * fakeSource and move a fake clock, so lifetimes and timeouts pass without waiting. The test's
 * thread, the Run task on loop and the resolution given to pool meet in the fake behind its mutex.
 * The last fixture repeats the gateway's story with real namespaces. Cases that expect a
 * resolution must start Run first.
 */
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/internal/netmon/identity.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/testing.h"

namespace vrx::netmon {
namespace {

namespace asio = boost::asio;
using rt::testing::A;

// Fills the whole key with b: equal arguments stand for the same device, different ones for
// different devices.
std::array<uint8_t, 32> deviceKey(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return k;
}

TEST(ID, Texts) {
  EXPECT_EQ(ID{}.String(), "unknown");
  EXPECT_FALSE(ID{}.Known());
  ID id;
  // Five bytes are set and four are printed: 0a 1b 2c 3d give eight hex digits, and the 0xff does
  // not show.
  id.Bytes = {0x0a, 0x1b, 0x2c, 0x3d, 0xff};
  EXPECT_EQ(id.String(), "0a1b2c3d");
  EXPECT_TRUE(id.Known());
}

TEST(ID, KeysHashSuffixesWithoutCaseAndBounded) {
  std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1};
  // The expected bytes are a leading 1, the length 6 with the address, then the length 3 with the
  // suffix, "Lan" lowered to "lan". The lengths keep address and suffix from running into each
  // other.
  EXPECT_EQ(gatewayKey(mac, "Lan"), (std::vector<uint8_t>{1, 6, 2, 0, 0, 0, 0, 1, 3, 'l', 'a', 'n'}));
  iface in;
  in.guid[0] = 9;
  in.typ = 0x01020304;
  auto k = interfaceKey(in, "");
  // One leading byte, 16 of GUID, 4 of type and 1 for the suffix length make 22. The type
  // therefore starts at 1 + 16 = 17, highest byte first, and the closing 0 is the length of the
  // empty suffix.
  ASSERT_EQ(k.size(), 1u + 16 + 4 + 1);
  EXPECT_EQ(k[0], keyInterface);
  EXPECT_EQ(k[1], 9);
  EXPECT_EQ((std::vector<uint8_t>(k.begin() + 17, k.end())), (std::vector<uint8_t>{1, 2, 3, 4, 0}));

  auto dev = deviceKey(1);
  EXPECT_EQ(deriveID(dev, gatewayKey(mac, "Office.Example")), deriveID(dev, gatewayKey(mac, "office.example")));
  // The suffix length is a single byte, so 300 letters are cut to 255 and hash like 255.
  std::string longer(300, 'a'), cut(255, 'a');
  EXPECT_EQ(deriveID(dev, gatewayKey(mac, longer)), deriveID(dev, gatewayKey(mac, cut)));
  EXPECT_NE(deriveID(dev, gatewayKey(mac, "lan")), deriveID(dev, gatewayKey(mac, "lab")));
  // The device key goes into the hash, so the same gateway has another ID on another device.
  EXPECT_NE(deriveID(dev, gatewayKey(mac, "")), deriveID(deviceKey(2), gatewayKey(mac, "")));
}

// Each case turns a request from neighbourGet into an answer by patching it in place. The offsets
// follow the netlink layout: a 16-byte message header with the length at 0 and the type at 4, then
// a 12-byte neighbour header with the state at 8, then the attributes.
TEST(Neighbour, StatesAndMessages) {
  struct tc {
    uint16_t nud;
    uint32_t state;
    bool usable;
  } cases[] = {{0x01, nlnsIncomplete, false}, {0x02, nlnsReachable, true}, {0x04, nlnsStale, true},
               {0x08, nlnsDelay, true},       {0x10, nlnsProbe, true},      {0x20, nlnsUnreachable, false},
               {0x80, nlnsPermanent, true},   {0x00, nlnsUnreachable, false}};
  for (auto& c : cases) {
    // The kernel's answer to a request of ours, with the state set.
    auto m = neighbourGet(A("192.0.2.1"), 7, 1);
    uint16_t type = 28;  // RTM_NEWNEIGH
    std::memcpy(m.data() + 4, &type, 2);
    std::memcpy(m.data() + 16 + 8, &c.nud, 2);
    // The link address attribute: length 10 and type 2 as little-endian 16-bit numbers, then six
    // address bytes. Attributes are padded to four bytes, so 12 of these 16 bytes are appended for
    // a length of 10.
    std::vector<uint8_t> ll = {10, 0, 2, 0, 0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0, 0, 0};
    ll[0] = 10;  // 4 + 6 bytes
    m.insert(m.end(), ll.begin(), ll.begin() + 12);
    // The message grew by the attribute, so the length in its header must be written again.
    uint32_t len = uint32_t(m.size());
    std::memcpy(m.data(), &len, 4);
    auto r = decodeNeighbour(m);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->row);
    EXPECT_EQ(r->row->addr, A("192.0.2.1"));
    EXPECT_EQ(r->row->index, 7u);
    EXPECT_EQ(r->row->state, c.state) << c.nud;
    // The attribute is present in each case; whether the address is given out depends on the state
    // alone.
    EXPECT_EQ(r->row->linkAddr().has_value(), c.usable) << c.nud;
  }
  auto bad = neighbourGet(A("2001:db8::1"), 1, 1);
  // Byte 28 is the low byte of the first attribute's length, which has to be at least the 4 bytes
  // of its own header.
  bad[16 + 12] = 3;  // an attribute shorter than its header
  auto r = decodeNeighbour(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrMalformedRow));
}

// A scripted system: one interface, one gateway.
class fakeSource final : public source {
 public:
  // Taken by the lookups as well as by set and count, because the test's thread and the
  // resolution's thread both use this object.
  std::mutex mu;
  std::condition_variable cv;
  hop way{3, 3, A("10.0.0.1"), A("10.0.0.2")};
  netmon::iface ifc{{7}, 6, true};
  std::string suffix = "lan";
  std::optional<std::vector<uint8_t>> mac;  // the neighbour table's entry
  bool suffixFails = false;
  int routes = 0, neighbours = 0, resolves = 0;
  // answer and fail let resolve return at once; hang holds it until set chooses another mode.
  enum { answer, fail, hang } resolving = answer;
  std::vector<uint8_t> resolvesTo = {2, 0, 0, 0, 0, 1};

  Result<std::string> dnsSuffix(uint64_t) override {
    if (suffixFails) return errNotFound;
    return suffix;
  }
  Result<netmon::iface> iface(uint64_t) override { return ifc; }
  // An empty mac plays a table without an entry, which is what sends the Identifier to resolve.
  // The hop must carry an address, since it is dereferenced unchecked.
  Result<neighbourRow> neighbour(const hop& h) override {
    std::lock_guard lock(mu);
    neighbours++;
    if (!mac) return errNotFound;
    neighbourRow r;
    r.addr = *h.addr;
    r.state = nlnsReachable;
    r.macLen = uint32_t(mac->size());
    std::copy(mac->begin(), mac->end(), r.mac.begin());
    return r;
  }
  // Blocks the calling thread while the mode is hang; the wait gives up mu meanwhile, so set and
  // count still get through. An answer is stored in mac, so the next neighbour call finds it as in
  // a real table.
  Result<void> resolve(const hop&) override {
    std::unique_lock lock(mu);
    resolves++;
    cv.wait(lock, [&] { return resolving != hang; });
    if (resolving == fail) return errNoMAC;
    mac = resolvesTo;
    return {};
  }
  Result<hop> route(const Addr&) override {
    std::lock_guard lock(mu);
    routes++;
    return way;
  }
  // The notification is what lets a hanging resolve see the new mode.
  void set(decltype(resolving) r) {
    std::lock_guard lock(mu);
    resolving = r;
    cv.notify_all();
  }
  // Takes a reference so that the counter is read under the lock and not while the caller builds
  // the argument.
  int count(int& n) {
    std::lock_guard lock(mu);
    return n;
  }
};

// Owns an Identifier over a fakeSource; src is a borrowed pointer into it and lives as long as id.
// Without start, Run is not running and lookups have just the tables to go by.
class IdentifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<fakeSource>();
    src = s.get();
    id = std::make_unique<Identifier>(dev, std::move(s), IdentifierOptions{pool.get_executor(), &clock});
  }
  void TearDown() override { stop(); }
  void start() {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    running = asio::co_spawn(loop.get_executor(), id->Run(c), asio::use_future);
  }
  // The order matters: a hanging resolve is released first, or joining pool would wait for it
  // forever; then Run is cancelled and awaited before its threads are joined. Does nothing if
  // start was not called or stop has already run.
  void stop() {
    if (!cancel_) return;
    src->set(fakeSource::fail);
    cancel_();
    running.get();
    cancel_ = nullptr;
    loop.join();
    pool.join();
  }
  // Waits until done holds, for at most 10 s of real time: Run and the
  // resolution take turns on other threads, which a loaded machine may
  // keep waiting.
  static bool waitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  ID gateway(std::vector<uint8_t> mac) { return deriveID(dev, gatewayKey(mac, "lan")); }
  // Reads ifc at the time of the call, so a test that changes it gets the matching expectation.
  ID byInterface() { return deriveID(dev, interfaceKey(src->ifc, "lan")); }

  std::array<uint8_t, 32> dev = deviceKey(5);
  rt::FakeClock clock;
  asio::thread_pool loop{1}, pool{2};
  fakeSource* src = nullptr;
  std::unique_ptr<Identifier> id;
  std::function<void()> cancel_;
  std::future<void> running;
};

TEST_F(IdentifierTest, UnspecifiedAddressesAskNothing) {
  for (auto a : {A("0.0.0.0"), A("::"), A("::ffff:0.0.0.0")}) EXPECT_EQ(id->Identity(a), ID{});
  EXPECT_EQ(src->count(src->routes), 0);
}

// The route counter tells a cached answer from a fresh one. The mapped form of the address shares
// the entry, so the count stays 1; Forget makes it 2, and an entry exactly two seconds old is
// asked again, which makes it 3.
TEST_F(IdentifierTest, CachedForTwoSecondsUnlessForgotten) {
  src->mac = std::vector<uint8_t>{2, 0, 0, 0, 0, 9};
  auto first = id->Identity(A("192.0.2.1"));
  EXPECT_EQ(first, gateway(*src->mac));
  EXPECT_EQ(id->Identity(A("::ffff:192.0.2.1")), first);
  EXPECT_EQ(src->count(src->routes), 1);
  id->Forget();
  EXPECT_EQ(id->Identity(A("192.0.2.1")), first);
  EXPECT_EQ(src->count(src->routes), 2);
  clock.Advance(2s);
  id->Identity(A("192.0.2.1"));
  EXPECT_EQ(src->count(src->routes), 3);
  // The same network through another device's eyes.
  auto same = std::make_unique<fakeSource>();
  same->mac = src->mac;
  Identifier other(deviceKey(6), std::move(same));
  EXPECT_NE(other.Identity(A("192.0.2.1")), first);
}

// Each step asks for a new destination, so none is answered from the cache of the step before. The
// neighbour table is not consulted in the first two, and a suffix that cannot be read gives the
// unknown ID instead of one derived without it.
TEST_F(IdentifierTest, OnLinkOrWithoutLinkAddressesTheInterfaceCounts) {
  src->way.addr = A("0.0.0.0");
  EXPECT_EQ(id->Identity(A("192.0.2.1")), byInterface());
  src->way.addr = A("10.0.0.1");
  src->ifc.hasMAC = false;
  EXPECT_EQ(id->Identity(A("192.0.2.2")), deriveID(dev, interfaceKey(src->ifc, "lan")));
  EXPECT_EQ(src->count(src->neighbours), 0);
  src->suffixFails = true;
  EXPECT_EQ(id->Identity(A("192.0.2.3")), ID{});
}

TEST_F(IdentifierTest, TheGatewayIsResolvedOnTheSide) {
  start();
  EXPECT_EQ(id->Identity(A("192.0.2.1")), ID{});
  // Polls for at least a second of real time while Run resolves; the count below shows that these
  // repeated lookups start no second resolution.
  for (int i = 0; i < 1000 && !id->Identity(A("192.0.2.1")).Known(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(id->Identity(A("192.0.2.1")), gateway(src->resolvesTo));
  EXPECT_EQ(src->count(src->resolves), 1);

  // A gateway that answered once keeps its identity while it stops
  // answering.
  {
    std::lock_guard lock(src->mu);
    src->mac.reset();
    src->resolving = fakeSource::fail;
  }
  // Two seconds end the cached entry, so the next lookup meets the emptied table.
  clock.Advance(2s);
  EXPECT_EQ(id->Identity(A("192.0.2.1")), gateway(src->resolvesTo));
}

TEST_F(IdentifierTest, ABlackHoledRouterFallsBackToTheInterfaceForAMinute) {
  src->set(fakeSource::hang);
  start();
  // The caller is never held by the hung resolution.
  auto queued = clock.Now();
  EXPECT_EQ(id->Identity(A("192.0.2.1")), ID{});
  // Time may move only once the resolution has begun and Run sleeps until its timeout. A timer set
  // after the advance would be due later and the give-up would not come.
  ASSERT_TRUE(waitFor([&] { return src->count(src->resolves) == 1 && clock.NextDue() == queued + resolveFor; }));
  EXPECT_EQ(id->Identity(A("192.0.2.1")), ID{});
  // Run gives up on the resolution as the second ends; the caller sees
  // the interface from then on.
  clock.Advance(1s);
  EXPECT_TRUE(waitFor([&] { return id->Identity(A("192.0.2.1")) == byInterface(); }));
  int read = src->count(src->neighbours);
  // 58 s is far beyond the two-second cache, so it is the mark that spares the table. Two more
  // seconds make 60, and the table is read once more.
  clock.Advance(58s);
  EXPECT_EQ(id->Identity(A("192.0.2.1")), byInterface());
  EXPECT_EQ(src->count(src->neighbours), read);  // the mark holds for 60 s
  clock.Advance(2s);
  EXPECT_EQ(id->Identity(A("192.0.2.1")), byInterface());
  EXPECT_EQ(src->count(src->neighbours), read + 1);
}

// A client namespace behind a router namespace, joined by a veth pair.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    client = *netnstest::Namespace::New("nc");
    router = *netnstest::Namespace::New("nr");
    ASSERT_TRUE(netnstest::Link(*client, "wan0", *router, "lan0"));
    ASSERT_TRUE(client->IP("addr add 10.7.0.2/24 dev wan0"));
    ASSERT_TRUE(client->IP("route add default via 10.7.0.1 dev wan0"));
    ASSERT_TRUE(router->IP("link set lan0 address 02:00:00:00:07:01"));
    ASSERT_TRUE(router->IP("addr add 10.7.0.1/24 dev lan0"));
    // Entered for the rest of SetUp, so that the view and the source both read the client's
    // namespace.
    netnstest::Enter in(*client);
    view = std::make_unique<routes::View>([] { return routes::ReadSystem(); });
    ASSERT_TRUE(view->Refresh());  // the routes of the client's namespace
    src = newSystemSource(*view);
    ASSERT_TRUE(src);
  }
  std::unique_ptr<netmon::source> src;
  std::unique_ptr<routes::View> view;
  std::unique_ptr<netmon::Identifier> id;
  // Moves src into the Identifier, so it can be called once per test.
  std::unique_ptr<netmon::Identifier> Make() {
    return std::make_unique<Identifier>(deviceKey(1), std::move(src), IdentifierOptions{pool.get_executor()});
  }
  // The identity once it is other than was.
  ID waitChange(Identifier& i, const ID& was) {
    // 300 tries 10 ms apart, about three seconds. On timeout the empty ID comes back, which the
    // callers' check of Known catches.
    for (int n = 0; n < 300; n++) {
      auto v = i.Identity(A("192.0.2.1"));
      if (v != was) return v;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::unique_ptr<netnstest::Namespace> client, router;
  asio::thread_pool loop{1}, pool{2};
};

TEST_F(Gateway, FollowsTheRoutersLinkAddress) {
  auto ident = Make();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto running = asio::co_spawn(loop.get_executor(), ident->Run(ctx), asio::use_future);
  // No neighbour entry yet: unknown until the resolution answers.
  ASSERT_TRUE(client->IP("neigh flush all"));
  EXPECT_EQ(ident->Identity(A("192.0.2.1")), ID{});
  ID first = waitChange(*ident, ID{});
  EXPECT_TRUE(first.Known());
  ident->Forget();
  EXPECT_EQ(ident->Identity(A("192.0.2.1")), first);

  // Another router behind the same address is another network, told once
  // the new one has answered (till then the last answer stands).
  ASSERT_TRUE(router->IP("link set lan0 address 02:00:00:00:07:02"));
  // Flushing drops the kernel's entry and Forget drops the cached ID; with either left, the old
  // link address could still answer.
  ASSERT_TRUE(client->IP("neigh flush all"));
  ident->Forget();
  EXPECT_EQ(ident->Identity(A("192.0.2.1")), first);
  ID second = waitChange(*ident, first);
  EXPECT_TRUE(second.Known());
  EXPECT_NE(second, first);
  // Run uses ident, so it is cancelled and awaited before ident goes out of scope.
  cancel();
  running.get();
}

}  // namespace
}  // namespace vrx::netmon
