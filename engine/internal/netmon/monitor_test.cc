/*
 * Tests the event monitor at three levels. derive and usable are checked on tables built by hand;
 * MonitorTest runs the monitor against a fake event system and a fake clock, with the tests
 * calling the notification methods themselves; Netlink and SleepSignal use real kernel
 * notifications and a private D-Bus daemon. In each fixture Run works on a pool thread and its
 * events are gathered under a mutex, which the test's thread takes to read them. The fake-clock
 * cases depend on waiting until the monitor sleeps again before time is moved, while the others
 * wait in real time.
 */
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/logx/logger.h"
#include "engine/internal/netmon/monitor.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/testing.h"

namespace vrx::netmon {
namespace {

namespace asio = boost::asio;
using rt::testing::A;

TEST(Derive, OnlineAndUsableDefaultRoutes) {
  auto iface = [](uint64_t luid, bool up, std::vector<Addr> addrs) {
    routes::Interface i;
    i.LUID = luid;
    i.Index = uint32_t(luid);
    i.Up = up;
    i.Addrs = std::move(addrs);
    return i;
  };
  auto def = [](uint64_t luid, const char* family, const char* via) {
    routes::Route r;
    // Zero bits make it the default route of whichever family the address has.
    r.Prefix = {A(family), 0};
    r.LUID = luid;
    r.NextHop = A(via);
    return r;
  };
  // In the first case the IPv6 default is left out because fe80::2 cannot be sent from, and the
  // doubled IPv4 default is listed once. In the last, an unspecified next hop is expected as none,
  // ahead of the other hops of interface 5.
  struct tc {
    const char* name;
    routes::Table t;
    uint64_t excluded;
    bool online;
    std::vector<defaultRoute> routes;
  } cases[] = {
      {"IPv4 uplink; its IPv6 default lacks an IPv6 address",
       {{def(2, "::", "fe80::1"), def(2, "0.0.0.0", "10.0.0.1"), def(2, "0.0.0.0", "10.0.0.1")},
        {iface(2, true, {A("10.0.0.2"), A("fe80::2")})}},
       0,
       true,
       {{2, A("10.0.0.1")}}},
      {"only loopback, link-local and multicast addresses",
       {{def(1, "0.0.0.0", "169.254.0.1")}, {iface(1, true, {A("127.0.0.1"), A("169.254.3.3"), A("fe80::1")})}},
       0,
       false,
       {}},
      {"a down interface",
       {{def(3, "0.0.0.0", "10.0.0.1")}, {iface(3, false, {A("10.0.0.2")})}}, 0, false, {}},
      {"the capture adapter counts for nothing",
       {{def(9, "0.0.0.0", "0.0.0.0"), def(2, "0.0.0.0", "10.0.0.1")},
        {iface(9, true, {A("198.18.0.1")}), iface(2, true, {A("10.0.0.2")})}},
       9,
       true,
       {{2, A("10.0.0.1")}}},
      {"sorted by interface, on-link first, IPv4 before IPv6",
       {{def(5, "::", "2001:db8::1"), def(5, "0.0.0.0", "10.5.0.1"), def(5, "0.0.0.0", "0.0.0.0"),
         def(4, "0.0.0.0", "10.4.0.1")},
        {iface(4, true, {A("10.4.0.2")}), iface(5, true, {A("10.5.0.2"), A("2001:db8::2")})}},
       0,
       true,
       {{4, A("10.4.0.1")}, {5, std::nullopt}, {5, A("10.5.0.1")}, {5, A("2001:db8::1")}}},
  };
  for (auto& c : cases) {
    auto s = derive(c.t, c.excluded);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.online, c.online) << c.name;
    EXPECT_EQ(s.routes, c.routes) << c.name;
  }
  // Interfaces beyond the first 64 named count as down.
  routes::Table many;
  // All 65 are up and hold an address, so the bound alone leaves out the last one.
  for (uint64_t i = 1; i <= 65; i++) {
    many.Routes.push_back(def(i, "0.0.0.0", "10.0.0.1"));
    many.Interfaces.push_back(iface(i, true, {A("10.0.0.2")}));
  }
  EXPECT_EQ(derive(many, 0).routes.size(), 64u);
  // The same address is refused while it is still being checked for duplicates and accepted once
  // deprecated; the multicast address fails for what it is, though its state is preferred.
  EXPECT_FALSE(usable({A("10.0.0.2"), 1, 1, dadTentative}));
  EXPECT_TRUE(usable({A("10.0.0.2"), 1, 1, dadDeprecated}));
  EXPECT_FALSE(usable({A("224.0.0.1"), 1, 1, dadPreferred}));
}

// An event system that delivers nothing by itself: watch just waits for the end. It inherits
// watchSleep, which ends at once, so a resume comes from powerChanged or from the clock gap.
class fakeEvents final : public eventSystem {
 public:
  // The monitor evaluates on its own thread while the test sets the state and reads the count.
  std::mutex mu;
  // Online with one default route, which matches the monitor's initial belief, so a start emits
  // nothing.
  Result<netState> state = netState{true, true, {{2, A("10.0.0.1")}}};
  // What open returns; when false, Run neither watches nor evaluates. Set it before start.
  bool watchable = true;
  int evaluations = 0;

  Result<netState> evaluate(uint64_t) override {
    std::lock_guard lock(mu);
    evaluations++;
    return state;
  }
  bool open(Monitor&) override { return watchable; }
  asio::awaitable<void> watch(Context ctx, Monitor&) override { co_await ctx.Done(); }
  void close() override {}
  void set(Result<netState> s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  int count() {
    std::lock_guard lock(mu);
    return evaluations;
  }
};

// Drives the monitor step by step. tick holds the time of its next gap check; whenever no window
// is open the monitor sleeps until then, and the helpers use this to know that it has finished its
// work.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = std::make_unique<fakeEvents>();
    sys = s.get();
    // Interface 9 plays the capture adapter in the cases below.
    view.Exclude(9);
    MonitorOptions o;
    o.Log = &log;
    o.System = std::move(s);
    o.View = &view;
    o.Clock = &clock;
    // Boot time is the fake awake time plus slept, so raising slept is the sole way to make a gap.
    o.Boot = [this] { return clock.Now().time_since_epoch() + slept.load(); };
    m = std::make_unique<Monitor>(std::move(o));
  }
  // Run uses the monitor, the view and the event list, so it is ended and its thread joined before
  // the members are destroyed.
  void TearDown() override {
    if (cancel_) {
      cancel_();
      running.get();
    }
    loop.join();
  }
  void start() {
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    // Computed before Run starts; as the fake clock stands still, Run arrives at the same first
    // tick. Waiting for it below means that the first evaluation is over.
    tick = clock.Now() + gapTick;
    auto emit = [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    running = asio::co_spawn(loop.get_executor(), m->Run(c, emit), asio::use_future);
    waitDue(tick);
  }
  // A timer due at t shows that the monitor has done its work and sleeps again. Polls for at least
  // two seconds of real time. A failed ASSERT leaves just this helper, so the test itself goes on.
  void waitDue(rt::TimePoint t) {
    for (int i = 0; i < 2000 && clock.NextDue() != t; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.NextDue(), t) << "the monitor did not go to sleep";
  }
  // Lets the window that a notification opened now close and flush.
  // Posts notifications and lets the window they open close and flush.
  // The window closes before the next tick, so that every wake of the
  // monitor is told apart.
  void window(const std::function<void()>& notify) {
    // Ticks are 1 s apart and a window takes 250 ms. After three windows 750 ms are used, and a
    // fourth would end on the tick itself, so the tick is passed first.
    if (clock.Now() + coalesceFor >= tick) nextTick();
    notify();
    // Time must not move before the monitor has seen the notification, or the window would open
    // later than reckoned here.
    waitDue(clock.Now() + coalesceFor);
    clock.Advance(coalesceFor);
    waitDue(tick);
  }
  // Moves to the next tick with no window open.
  void nextTick() {
    // Lands exactly on the tick, so the monitor sets its next one to the same time as the line
    // below.
    clock.Advance(tick - clock.Now());
    tick += gapTick;
    waitDue(tick);
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu);
    // Leaves the list empty, so each step of a test sees just its own events.
    return std::exchange(events, {});
  }

  rt::FakeClock clock;
  // Atomic because the monitor reads it through Boot on the loop's thread.
  std::atomic<rt::Duration> slept{rt::Duration(0)};
  routes::View view;
  logx::CaptureLogger log;
  fakeEvents* sys = nullptr;
  std::unique_ptr<Monitor> m;
  asio::thread_pool loop{1};
  std::function<void()> cancel_;
  std::future<void> running;
  rt::TimePoint tick;
  std::mutex mu;
  std::vector<Event> events;
};

unicastRow row(const Addr& a, uint64_t luid = 2) { return {a, luid, uint32_t(luid), dadPreferred}; }
routeRow defaultVia(const char* via, uint64_t luid = 2) { return {luid, uint32_t(luid), A("0.0.0.0"), 0, A(via), true}; }

TEST_F(MonitorTest, ABurstOfRemovalsIsBounded) {
  start();
  EXPECT_TRUE(take().empty());  // online at the start: nothing to say
  window([&] {
    for (int i = 0; i < 100; i++) {
      m->addressChanged(row(A(("10.1.0." + std::to_string(i + 1)).c_str())), mibDeleteInstance);
    }
    // Unmapped, this is the first address again. It is found among the 64 kept, so it is neither
    // reported twice nor counted as dropped.
    m->addressChanged(row(A("::ffff:10.1.0.1")), mibDeleteInstance);  // the first again, mapped
    // Counted as malformed whatever its type says. The evaluation it asks for finds the same state
    // and emits nothing.
    m->addressChanged(std::nullopt, mibAddInstance);
  });
  auto got = take();
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(got[i], (Event{EventKind::AddressRemoved, A(("10.1.0." + std::to_string(i + 1)).c_str())}));
  }
  // 100 different addresses less the 64 reported leave 36.
  auto dropped = log.Find("removed addresses beyond the bound of a burst were not reported");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Get("dropped"), "36");
  EXPECT_EQ(log.Find("malformed network notification rows").at(0).Get("count"), "1");
}

// A notification that comes as its window ends, and reaches the monitor
// after the timer, is flushed with that window and opens no empty one.
TEST_F(MonitorTest, ANotificationBesideTheWindowsEndGoesWithIt) {
  start();
  m->routeChanged(defaultVia("10.0.0.1"), mibAddInstance);
  waitDue(clock.Now() + coalesceFor);
  // Holds the loop's single thread, so that the end of the window and the new notification are
  // both waiting when the monitor runs again.
  std::promise<void> entered, release;
  asio::post(loop, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  // The thread has to be held before time moves, or the monitor could flush ahead of the
  // notification.
  entered.get_future().wait();
  // The timer comes due first and the notification after it, the order in which the signal loses
  // the race.
  clock.Advance(coalesceFor);
  m->addressChanged(row(A("10.0.0.2")), mibDeleteInstance);
  release.set_value();
  // An empty second window would be due 250 ms from now, well before the tick, and this wait would
  // fail.
  waitDue(tick);
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::AddressRemoved, A("10.0.0.2")}, {EventKind::RouteChanged}}));
}

TEST_F(MonitorTest, RoutesAndConnectivity) {
  start();
  // Taken after start, so the first evaluation is already in the number.
  int evaluated = sys->count();
  // The capture adapter's changes and other routes' changes say nothing.
  m->addressChanged(row(A("198.18.0.1"), 9), mibDeleteInstance);
  m->routeChanged(defaultVia("0.0.0.0", 9), mibDeleteInstance);
  m->interfaceChanged(9);
  nextTick();
  window([&] { m->routeChanged(routeRow{2, 2, A("10.9.0.0"), 16, A("10.0.0.1"), true}, mibAddInstance); });
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(sys->count(), evaluated);

  // A default route added or deleted is a change even when the usable
  // routes stay; a parameter change only when they do not.
  window([&] { m->routeChanged(defaultVia("10.0.0.1"), mibAddInstance); });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::RouteChanged}}));
  window([&] { m->routeChanged(defaultVia("10.0.0.1"), mibParameterNotification); });
  EXPECT_TRUE(take().empty());
  sys->set(netState{true, true, {{2, A("10.0.0.254")}}});
  window([&] { m->routeChanged(defaultVia("10.0.0.254"), mibParameterNotification); });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::RouteChanged}}));

  // Gone offline, with a removal and a resume in the same window: in order.
  sys->set(netState{true, false, {}});
  // No route notification is given here; RouteChanged comes from the comparison, the list having
  // gone from one route to none.
  window([&] {
    m->addressChanged(row(A("10.0.0.2")), mibDeleteInstance);
    m->powerChanged(7);
  });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::AddressRemoved, A("10.0.0.2")},
                                        {EventKind::Connectivity, std::nullopt, false},
                                        {EventKind::RouteChanged},
                                        {EventKind::Resumed}}));
  EXPECT_FALSE(m->Online());

  // A failed evaluation keeps the state; a pending route flag still tells.
  sys->set(errs::New("netlink: broken"));
  window([&] { m->routeChanged(defaultVia("10.0.0.1"), mibDeleteInstance); });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::RouteChanged}}));
  // Still offline from the step before, as a failed evaluation does not touch the flag.
  EXPECT_FALSE(m->Online());
  EXPECT_EQ(log.Count("reading the network state failed; keeping the last one"), 1u);
}

TEST_F(MonitorTest, ResumesOnceWhicheverNoticesThem) {
  start();
  // Both come at the same fake time, so the second is within 10 s of the first and is merged with
  // it.
  window([&] {
    m->powerChanged(7);
    m->powerChanged(18);
  });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::Resumed}}));
  window([&] {
    // The suspend clears the last resume, so this wake is told although the one before was 250 ms
    // ago.
    m->powerChanged(4);
    m->powerChanged(18);
  });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::Resumed}}));

  // A gap of the clock that runs through sleep within 10 s of that resume
  // is the same resume.
  slept = slept.load() + 5s;
  nextTick();
  EXPECT_TRUE(take().empty());
  // Ten ticks pass the 10 s since the last resume, so the next gap is judged by its size and not
  // swallowed as a repeat.
  for (int i = 0; i < 10; i++) nextTick();
  slept = slept.load() + 2s;  // 2 s is no resume
  nextTick();
  // Two from the power notifications; neither the 5 s nor the 2 s gap added one.
  EXPECT_EQ(log.Count("resumed from sleep"), 2u);
  slept = slept.load() + 3s;
  // The tick that sees the gap wakes the monitor, which opens a window.
  clock.Advance(tick - clock.Now());
  tick = clock.Now() + gapTick;
  waitDue(clock.Now() + coalesceFor);
  clock.Advance(coalesceFor);
  waitDue(tick);
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::Resumed}}));
  EXPECT_EQ(log.Find("resumed from sleep").back().Get("noticed by"), "a clock gap");
}

// The state is set to offline to show that it is not read: Online stays true and the count 0. The
// route flag needs no evaluation, so RouteChanged is still sent.
TEST_F(MonitorTest, WithoutNotificationsOnlyResumes) {
  sys->watchable = false;
  sys->set(netState{true, false, {}});
  start();
  window([&] { m->routeChanged(defaultVia("10.0.0.1"), mibAddInstance); });
  window([&] { m->powerChanged(7); });
  EXPECT_EQ(take(), (std::vector<Event>{{EventKind::RouteChanged}, {EventKind::Resumed}}));
  EXPECT_TRUE(m->Online());
  EXPECT_EQ(sys->count(), 0);
}

// The kernel's notifications, in a namespace of the test's own.
class Netlink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable()) GTEST_SKIP() << *why;
    // eth0 is the uplink with the default route; cap0 plays the capture adapter, whose changes
    // must stay silent.
    ns = *netnstest::Namespace::New("nm");
    peer = *netnstest::Namespace::New("np");
    ASSERT_TRUE(netnstest::Link(*ns, "eth0", *peer, "eth1"));
    ASSERT_TRUE(netnstest::Link(*ns, "cap0", *peer, "cap1"));
    ASSERT_TRUE(ns->IP("addr add 10.8.0.2/24 dev eth0"));
    ASSERT_TRUE(ns->IP("addr add 198.18.0.1/30 dev cap0"));
    ASSERT_TRUE(ns->IP("route add default via 10.8.0.1 dev eth0"));
    netnstest::Enter in(*ns);
    view = std::make_unique<routes::View>([] { return routes::ReadSystem(); });
    ASSERT_TRUE(view->Refresh());
    // The interface's index serves as its LUID here. Indexes belong to a namespace, so the lookup
    // has to happen while this thread is inside it.
    view->Exclude(if_nametoindex("cap0"));
    MonitorOptions o;
    o.Log = &log;
    o.System = newSystemEvents();
    o.View = view.get();
    m = std::make_unique<Monitor>(std::move(o));
    // The system's notifications are subscribed to in this namespace.
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    auto emit = [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    // The monitor's loop runs in the namespace, as the engine's run in
    // the one namespace they have.
    loop = std::make_unique<asio::thread_pool>(1);
    running = asio::co_spawn(loop->get_executor(), m->Run(c, emit), asio::use_future);
    // Gives Run time to subscribe and evaluate once before a test changes anything.
    std::this_thread::sleep_for(100ms);
  }
  // After a skipped SetUp there is neither a running monitor nor a loop, hence both checks.
  void TearDown() override {
    if (cancel_) {
      cancel_();
      running.get();
    }
    if (loop) loop->join();
  }
  // 600 ms is more than twice the window of 250 ms, which leaves room for a burst to arrive and be
  // flushed. The events are taken out, so a call whose result is ignored discards them.
  std::vector<Event> settle() {
    std::this_thread::sleep_for(600ms);
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

  std::unique_ptr<netnstest::Namespace> ns, peer;
  std::unique_ptr<routes::View> view;
  logx::CaptureLogger log;
  std::unique_ptr<Monitor> m;
  // Made in SetUp and not as a plain member: a thread starts in the namespace of the thread that
  // creates it, and the pool creates its thread when it is built.
  std::unique_ptr<asio::thread_pool> loop;
  std::function<void()> cancel_;
  std::future<void> running;
  std::mutex mu;
  std::vector<Event> events;
};

TEST_F(Netlink, AddressesRoutesAndLinks) {
  std::string add, del;
  for (int i = 1; i <= 100; i++) {
    add += "addr add 10.9." + std::to_string(i / 200) + "." + std::to_string(i) + "/32 dev eth0\n";
    del += "addr del 10.9." + std::to_string(i / 200) + "." + std::to_string(i) + "/32 dev eth0\n";
  }
  // One batch in a single process keeps the changes close together; a process for each would
  // spread them over many windows.
  ASSERT_TRUE(ns->Run("printf '" + add + "' | ip -batch -"));
  settle();
  ASSERT_TRUE(ns->Run("printf '" + del + "' | ip -batch -"));
  auto got = settle();
  size_t removed = std::count_if(got.begin(), got.end(), [](auto& e) { return e.Kind == EventKind::AddressRemoved; });
  // One burst as a rule: 64 reported and 36 dropped. A loaded machine may
  // spread the deletions over two bursts, each bounded on its own; every
  // address is then still either reported or counted as dropped.
  size_t dropped = 0;
  for (auto& l : log.Find("removed addresses beyond the bound of a burst were not reported"))
    dropped += std::stoul(l.Get("dropped"));
  EXPECT_GE(removed, 64u);
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(removed + dropped, 100u);

  // Both an address change and a link change of the excluded interface must pass unnoticed.
  ASSERT_TRUE(ns->Run("ip addr add 198.18.0.5/30 dev cap0 && ip link set cap0 down"));
  EXPECT_TRUE(settle().empty());

  ASSERT_TRUE(peer->IP("addr add 10.8.0.3/24 dev eth1"));
  ASSERT_TRUE(ns->IP("route replace default via 10.8.0.3 dev eth0"));
  EXPECT_EQ(settle(), (std::vector<Event>{{EventKind::RouteChanged}}));

  ASSERT_TRUE(ns->IP("link set eth0 down"));
  auto down = settle();
  // Losing the link may change the routes too, so the event is looked for among the others instead
  // of comparing the whole list.
  EXPECT_NE(std::find(down.begin(), down.end(), Event{EventKind::Connectivity, std::nullopt, false}), down.end());
  EXPECT_FALSE(m->Online());
}

// Links whose state the kernel leaves UNKNOWN count as up while they run: a
// TUN device (point-to-point; UNKNOWN on older kernels, UP on newer ones)
// while a program holds it open, not without a carrier; and a bridge
// without ports, which is UNKNOWN on every kernel.
TEST_F(Netlink, RunningLinksCountAsUpWhateverTheirState) {
  // Starts from offline, so that a later change to online can come from the link under test alone;
  // cap0 is up but excluded.
  ASSERT_TRUE(ns->IP("link set eth0 down"));
  settle();
  ASSERT_FALSE(m->Online());
  ASSERT_TRUE(ns->Run("ip tuntap add dev tun0 mode tun && ip addr add 10.77.0.1 peer 10.77.0.2 dev tun0 && "
                      "ip link set tun0 up && ip route add default dev tun0"));
  auto idle = settle();
  EXPECT_EQ(std::count(idle.begin(), idle.end(), Event{EventKind::Connectivity, std::nullopt, true}), 0)
      << "a TUN device nobody holds has no carrier";
  EXPECT_FALSE(m->Online());

  int fd = -1;
  {
    // The device is found by name in the namespace of the thread that opens the file. The
    // descriptor goes on working after the thread has left.
    netnstest::Enter in(*ns);
    ASSERT_TRUE(in.ok());
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq ifr{};
    // The mode has to match the existing tun0, so that TUNSETIFF attaches to it.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "tun0");
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  }
  auto shown = ns->IP("link show tun0");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("POINTOPOINT"), std::string::npos) << *shown;
  // Each change is reported once, however late a loaded machine delivers it.
  auto reaches = [&](bool online) {
    std::vector<Event> got;
    // Up to 20 rounds of 600 ms, about 12 s, until the flag has turned. One more round after it
    // picks up a late repeat, so a count of 1 means that the change was told exactly once.
    for (int i = 0; i < 20 && m->Online() != online; i++) {
      auto e = settle();
      got.insert(got.end(), e.begin(), e.end());
    }
    auto e = settle();
    got.insert(got.end(), e.begin(), e.end());
    return std::count(got.begin(), got.end(), Event{EventKind::Connectivity, std::nullopt, online});
  };
  EXPECT_EQ(reaches(true), 1);

  ::close(fd);
  // Closing the descriptor takes the carrier from tun0, and with eth0 down no usable link is left.
  EXPECT_EQ(reaches(false), 1);

  ASSERT_TRUE(ns->Run("ip link add br0 type bridge && ip addr add 10.78.0.1/24 dev br0 && ip link set br0 up"));
  shown = ns->IP("link show br0");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("state UNKNOWN"), std::string::npos) << *shown;
  EXPECT_EQ(reaches(true), 1);
}

// logind's sleep signal, on a private bus where the test plays logind.
class SleepSignal : public ::testing::Test {
 protected:
  // Starts a bus of the test's own in a temporary directory, waits for its socket and then runs a
  // monitor that listens there.
  void SetUp() override {
    const char* daemon = "/usr/bin/dbus-daemon";
    if (::access(daemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon to run a bus";
    char tmpl[] = "/tmp/vrx-sleepbus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string config = dir + "/bus.conf";
    // The policy lets any client own any name, which is what allows the test to take logind's.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><listen>unix:path="
                          << dir << "/bus</listen><auth>EXTERNAL</auth>"
                          << "<policy context=\"default\"><allow own=\"*\"/><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::string configArg = "--config-file=" + config;
    // argv points into configArg, which must live until the spawn. With --nofork the daemon stays
    // the spawned child, so daemonPID is the process to signal and to wait for.
    char* argv[] = {const_cast<char*>(daemon), configArg.data(), const_cast<char*>("--nofork"), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&daemonPID, daemon, &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    // The socket appears once the daemon listens; a connection tried earlier would fail. Waits for
    // about five seconds at most.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/bus"); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(dir + "/bus"));
    address = "unix:path=" + dir + "/bus";

    MonitorOptions o;
    o.Log = &log;
    o.System = newSystemEvents(address);
    m = std::make_unique<Monitor>(std::move(o));
    auto [c, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    auto emit = [this](const Event& e) {
      std::lock_guard lock(mu);
      // This monitor watches the network of the machine the test runs on, so events of other kinds
      // may come and are passed over.
      if (e.Kind == EventKind::Resumed) resumes++;
    };
    running = asio::co_spawn(loop.get_executor(), m->Run(c, emit), asio::use_future);
  }
  // The monitor is ended before its bus is taken away, and the directory with the socket goes
  // last.
  void TearDown() override {
    if (cancel_) {
      cancel_();
      running.get();
    }
    loop.join();
    stopBus();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void stopBus() {
    if (daemonPID > 0) {
      ::kill(daemonPID, SIGTERM);
      ::waitpid(daemonPID, nullptr, 0);
      // Keeps a second call, from TearDown after a test that stopped the bus itself, from
      // signalling a process number that is no longer ours.
      daemonPID = -1;
    }
  }
  // A client of the bus; with a name, it owns that name.
  sd_bus* client(const char* name = nullptr) {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    EXPECT_GE(sd_bus_start(bus), 0);
    if (name) {
      EXPECT_GE(sd_bus_request_name(bus, name, 0), 0);
    }
    return bus;
  }
  // logind sends true before the sleep and false after it, so false is the resume. The flush
  // writes the signal out now, as no event loop serves this connection.
  static void announce(sd_bus* bus, bool sleeping) {
    EXPECT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", int(sleeping)),
              0);
    sd_bus_flush(bus);
  }
  // The resumes seen once there are want of them, or after d.
  int resumesAfter(std::chrono::milliseconds d, int want = -1) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu);
        // With the default of -1 there is no early return and the whole time is waited out, as is
        // needed to show that nothing comes.
        if (want >= 0 && resumes >= want) return resumes;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return resumes;
  }
  // Polls for about five seconds, since the message is written on the monitor's thread.
  bool logged(std::string_view msg) {
    for (int i = 0; i < 500 && log.Count(msg) == 0; i++) std::this_thread::sleep_for(10ms);
    return log.Count(msg) != 0;
  }

  std::string dir, address;
  pid_t daemonPID = -1;
  logx::CaptureLogger log;
  std::unique_ptr<Monitor> m;
  asio::thread_pool loop{1};
  std::function<void()> cancel_;
  std::future<void> running;
  std::mutex mu;
  int resumes = 0;
};

TEST_F(SleepSignal, OnlyLogindAnnouncesAResume) {
  // A signal sent before the subscription stands would be lost, so the test waits for it.
  ASSERT_TRUE(logged("resume notifications subscribed"));

  // Any other client of the bus may send the same signal; it is not heard.
  sd_bus* forger = client();
  announce(forger, false);
  EXPECT_EQ(resumesAfter(600ms), 0);

  sd_bus* logind = client("org.freedesktop.login1");
  // Going to sleep is no event by itself; of the pair, just the false one counts.
  announce(logind, true);
  announce(logind, false);
  EXPECT_EQ(resumesAfter(5s, 1), 1);
  EXPECT_EQ(log.Find("resumed from sleep").at(0).Get("noticed by"), "the power notification");
  sd_bus_close_unref(forger);
  sd_bus_close_unref(logind);

  // A bus that goes away leaves the clock gap to notice resumes.
  stopBus();
  EXPECT_TRUE(logged("resume notifications are unavailable; the clock gap detects resume"));
}

}  // namespace
}  // namespace vrx::netmon
