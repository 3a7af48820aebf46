/*
 * Drives the capturer's up, down, retry and back-off paths, first against a recorded fake system
 * and then against a real TUN device in a network namespace. In the fixture tests the capturer
 * runs on a background io_context thread while the test thread sends wishes through set and retry,
 * polls status, logs and counters with soon, and moves a fake clock with next. Teardown has a
 * fixed order: run is cancelled and awaited, close runs on the still living loop, then the
 * capturer is destroyed and the loop let go. The real-device tests skip themselves where
 * namespaces are unavailable.
 */
#include "engine/internal/engine/capturer.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/outbound/bind.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/tcpip/packet.h"

namespace vrx::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls for about 5 s of real time, 5000 rounds of 1 ms, with one last try after the final sleep.
// The predicate runs on the test thread while the loops work, so it should read atomics or go
// through calls that lock, such as status() or attempts().
template <class P>
bool soon(P pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The engine's side of a capture that refuses every flow.
capture::Options refusingBase() {
  capture::Options o;
  o.Dispatch = [](Context, flow::Meta, inbound::LookupPtr) -> asio::awaitable<std::pair<inbound::Upstream, Error>> {
    co_return std::pair{inbound::Upstream{}, inbound::ErrBlocked};
  };
  o.Associate = [](Context, flow::Meta, inbound::LookupPtr,
                   inbound::ReplierPtr) -> asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> {
    co_return std::pair{inbound::DatagramsPtr{}, inbound::ErrBlocked};
  };
  o.Budget = std::make_shared<bufpool::Budget>(1 << 20);
  return o;
}

// A device that delivers nothing until closed, or until told to fail.
class fakeDevice final : public captureDevice {
 public:
  fakeDevice(bool v6, bool offload) : v6_(v6), offload_(offload) {}
  // closed is set before the signal, because Read looks at it as soon as it wakes. Close thus ends
  // the read with ErrClosed, while fail() sends the same signal with closed still false and ends
  // it with "device gone", which counts as a capture stopping by itself.
  asio::awaitable<Error> Close() override {
    closed = true;
    stop_.Notify();
    co_return Error();
  }
  int MTU() const override { return captureMTU; }
  asio::awaitable<Error> Read(PacketFn) override {
    // Noted before the wait, so a test can learn which thread reads while the device is still up.
    readOn = std::this_thread::get_id();
    co_await stop_.Ready();
    co_return closed ? tun::ErrClosed : errs::New("device gone");
  }
  Error Write(std::span<const uint8_t>) override { return {}; }
  Result<bool> AddRoutes(std::span<const tun::Prefix> p) override {
    routes = p.size();
    return v6_;
  }
  // Any fixed nonzero value serves; UpAndDown expects this 7 in the filter options and in the list
  // of excluded interfaces, where 0 means none.
  uint64_t LUID() const override { return 7; }
  bool Offload() const override { return offload_; }
  void fail() { stop_.Notify(); }

  std::atomic<bool> closed{false};
  std::atomic<size_t> routes{0};
  std::atomic<std::thread::id> readOn{};

 private:
  bool v6_;
  bool offload_;
  rt::Signal stop_;
};

// Counts the filters that stand open. Close clears the pointer, so a second Close does not lower
// the count again. There is no destructor to do it, so a filter dropped without Close leaves the
// count raised and the test's check for 0 fails.
struct fakeFilter final : closer {
  std::atomic<int>* open;
  explicit fakeFilter(std::atomic<int>* o) : open(o) { (*open)++; }
  Error Close() override {
    if (open) (*open)--;
    open = nullptr;
    return {};
  }
};

// The system calls a capturer makes, recorded; opening fails with openErr
// while it is set.
struct fakeSystem {
  // Guards the vectors and the other plain fields that the callbacks use on the capturer's
  // threads. The callbacks keep a bare pointer to this object, so it has to outlive the capturer
  // built from sys().
  std::mutex mu;
  std::vector<rt::TimePoint> opens;
  // Whether each open asked for offload.
  std::vector<bool> offloads;
  Error openErr, offloadErr;
  bool v6 = true;
  Error filterErr, blockErr;
  std::vector<wfp::Options> filters;
  std::atomic<int> openFilters{0};
  std::vector<uint64_t> excluded;
  std::vector<bool> networkDNS;
  std::shared_ptr<fakeDevice> dev;
  asio::any_io_executor devLoop;
  rt::Clock* clock = nullptr;

  captureSystem sys() {
    captureSystem s;
    s.open = [this](tun::Options o, asio::any_io_executor ex) -> Result<std::shared_ptr<captureDevice>> {
      std::lock_guard g(mu);
      devLoop = ex;
      EXPECT_EQ(o.Name, "vrx");
      EXPECT_EQ(o.MTU, 9000);
      // The attempt is recorded before an error is chosen, so refused opens count in attempts() as
      // well. openErr fails every open, while offloadErr fails only those that ask for offload,
      // which lets a plain second try succeed.
      opens.push_back(clock->Now());
      offloads.push_back(o.Offload);
      if (openErr) return openErr;
      if (o.Offload && offloadErr) return offloadErr;
      dev = std::make_shared<fakeDevice>(v6, o.Offload);
      return std::shared_ptr<captureDevice>(dev);
    };
    s.filter = [this](wfp::Options o) -> Result<std::unique_ptr<closer>> {
      std::lock_guard g(mu);
      filters.push_back(o);
      // The two kinds of filter fail separately: blockErr refuses only a filter with BlockIPv6,
      // filterErr only one without it. The options are recorded either way, so filters lists
      // requests and openFilters counts what was granted.
      Error err = o.BlockIPv6 ? blockErr : filterErr;
      if (err) return err;
      return std::unique_ptr<closer>(std::make_unique<fakeFilter>(&openFilters));
    };
    s.flushDNS = [] { return Error(); };
    s.exclude = [this](uint64_t l) {
      std::lock_guard g(mu);
      excluded.push_back(l);
    };
    s.refresh = [] { return Error(); };
    s.networkDNS = [this](bool on) {
      std::lock_guard g(mu);
      networkDNS.push_back(on);
    };
    return s;
  }
  size_t attempts() {
    std::lock_guard g(mu);
    return opens.size();
  }
};

class capturerTest : public ::testing::Test {
 protected:
  capturerTest() {
    char t[] = "/tmp/vrx-capturer-XXXXXX";
    dir = ::mkdtemp(t);
    fake.clock = &clock;
    // Without the guard io.run() would return as soon as the loop had nothing to do, and tasks
    // spawned later would never run.
    guard.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  // The order matters: close() is a coroutine that needs the loop thread, so the guard is released
  // only after it has finished and the capturer is gone. Only then can run() return and the join
  // succeed. The directory goes last, since taking the capture down may still write the table
  // file.
  ~capturerTest() override {
    stop();
    if (c) rt::testing::RunOn(io.get_executor(), c->close());
    c.reset();
    guard.reset();
    thread.join();
    fs::remove_all(dir);
  }

  // Replaces the current capturer, so an earlier one must have been stopped and closed first. The
  // constructor already reads the table file from dir; run is not needed for that.
  capturer& make(asio::any_io_executor packets = {}) {
    capturerOptions o;
    o.Packets = packets;
    o.Log = &log;
    o.Dir = dir;
    o.Sys = fake.sys();
    o.Executor = io.get_executor();
    o.Clock = &clock;
    o.AppPath = "/usr/bin/vrx-engine";
    o.Base = refusingBase();
    // The fake clock moves only the capturer's own timers.
    o.Base.Clock = &rt::RealClock();
    c = std::make_unique<capturer>(std::move(o));
    return *c;
  }
  void start() {
    if (!c) make();
    std::tie(ctx, cancel) = rt::WithCancel(rt::Background());
    // A new capturer counts its parks from zero, so the mark left by the one before would make
    // next() wait for a count that may never come.
    advancedAt = 0;
    running = asio::co_spawn(io, c->run(ctx), asio::use_future);
  }
  // Clearing cancel makes a second call do nothing, so a test may stop the loop itself and the
  // destructor can still call this. get() rethrows an exception that ended run.
  void stop() {
    if (!cancel) return;
    cancel();
    cancel = nullptr;
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    running.get();
  }
  // Lets the loop settle on its next wait (its sleep on the clock), then
  // moves the clock to the next timer.
  rt::Duration next() {
    // All three conditions are needed. idle() alone could still describe the wait before the last
    // advance, so the park count must have grown since then, and a timer must be registered or
    // there would be nothing to advance to. The returned duration is the step taken, such as 10 s
    // for a first back-off.
    EXPECT_TRUE(soon([&] { return c->idle() && c->parks() > advancedAt && clock.Pending() > 0; }))
        << "parks " << c->parks() << " at " << advancedAt << " idle " << c->idle() << " pending " << clock.Pending()
        << " now " << clock.Now().time_since_epoch().count() << " next "
        << (clock.NextDue() ? clock.NextDue()->time_since_epoch().count() : -1);
    advancedAt = c->parks();
    return clock.AdvanceToNext();
  }
  std::string file() const { return dir + "/fakeip.bin"; }

  std::string dir;
  rt::FakeClock clock;
  logx::CaptureLogger log;
  fakeSystem fake;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::unique_ptr<capturer> c;
  rt::Context ctx;
  rt::CancelFunc cancel;
  std::future<void> running;
  uint64_t advancedAt = 0;
};

// The access error is recognised through its wrapping and its own text is dropped for a fixed
// sentence, whereas a missing driver and an unknown failure carry the error's text into the
// status. Only the unknown failure is no refusal and so goes to the back-off timer.
TEST(CaptureProblem, Texts) {
  struct tc {
    Error err;
    std::string problem;
    bool refusal;
  };
  Error other = errs::New("tun: TUNSETIFF: Device or resource busy");
  for (const auto& t : {
           tc{errs::Wrap(tun::ErrAccessDenied, "tun: TUNSETIFF"),
              "requires administrator: the engine runs without the service", true},
           tc{tun::ErrDLLMissing, "library missing: tun: /dev/net/tun missing", true},
           tc{tun::ErrUnsupported, "capture is not supported on this platform", true},
           tc{other, "the adapter could not be created: tun: TUNSETIFF: Device or resource busy", false},
       }) {
    EXPECT_EQ(captureProblem(t.err), t.problem);
    EXPECT_EQ(captureRefusal(t.err), t.refusal) << t.problem;
  }
}

// A refusal is one attempt; only a new request makes another.
TEST_F(capturerTest, RefusalWaitsForARequest) {
  fake.openErr = errs::Wrap(tun::ErrAccessDenied, "tun: TUNSETIFF");
  start();
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return fake.attempts() == 1; }));
  // The attempt is counted inside open, before the capturer has seen the error, so the problem
  // text needs a wait of its own.
  ASSERT_TRUE(soon([&] { return !c->status().Problem.empty(); }));
  EXPECT_EQ(c->status().Problem, "requires administrator: the engine runs without the service");
  EXPECT_FALSE(c->status().Active);
  for (int i = 0; i < 12; i++) next();  // 12 minutes of table saves
  EXPECT_EQ(fake.attempts(), 1u);
  // The same wish again is no request.
  c->set(true, true);
  next();
  EXPECT_EQ(fake.attempts(), 1u);

  c->retry();
  ASSERT_TRUE(soon([&] { return fake.attempts() == 2; }));
  // Dropping the wish clears the problem, and wanting the capture again is then a new request.
  // openErr is changed in between, when no attempt is under way, so the third attempt is the one
  // that succeeds.
  c->set(false, true);
  ASSERT_TRUE(soon([&] { return c->status().Problem.empty(); }));
  fake.openErr = {};
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  EXPECT_EQ(fake.attempts(), 3u);
}

// Other failures are tried again after 10 s doubling to 5 min; a request
// meanwhile does not bring the attempt forward.
TEST_F(capturerTest, FailuresBackOff) {
  fake.openErr = errs::New("tun: TUNSETIFF: Device or resource busy");
  start();
  auto t0 = clock.Now();
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return fake.attempts() == 1; }));
  // Asked for during the first back-off; the second attempt must still come at 10 s.
  c->retry();
  while (clock.Now() - t0 < 1210s) next();
  ASSERT_TRUE(soon([&] { return fake.attempts() == 9; }));
  // The clock stands still once the loop above has ended, so no tenth attempt can be added to
  // opens while it is read here.
  std::vector<int64_t> at;
  for (auto t : fake.opens) at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
  // The gaps are 10, 20, 40, 80 and 160 s, then 300 s three times, because doubling 160 gives 320,
  // which is over the 5 min limit. The minute timer for table saves also fires in between, so one
  // next() is not one attempt.
  std::vector<int64_t> want = {0, 10, 30, 70, 150, 310, 610, 910, 1210};
  EXPECT_EQ(at, want);
  EXPECT_EQ(c->status().Problem, "the adapter could not be created: tun: TUNSETIFF: Device or resource busy");
  // The attempt is counted before its failure is logged.
  EXPECT_TRUE(soon([&] { return log.Count("the capture could not come up; SOCKS/HTTP keeps serving") == want.size(); }));
}

TEST_F(capturerTest, UpAndDown) {
  start();
  EXPECT_EQ(c->status().MTU, 0);
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  auto st = c->status();
  EXPECT_EQ(st.MTU, 9000);
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Problem, "");
  EXPECT_TRUE(st.Offload);
  // The line follows the status.
  ASSERT_TRUE(soon([&] { return log.Count("the capture is up") == 1; }));
  EXPECT_EQ(log.Find("the capture is up")[0].Get("offload"), "true");
  auto dev = fake.dev;
  EXPECT_EQ(fake.offloads, (std::vector<bool>{true}));
  // The five entries of captureRoutes, handed over in a single call. The fake reports IPv6 routes
  // in place, so the one filter is asked for without BlockIPv6.
  EXPECT_EQ(dev->routes, 5u);
  EXPECT_EQ(fake.openFilters, 1);
  ASSERT_EQ(fake.filters.size(), 1u);
  EXPECT_EQ(fake.filters[0].AdapterLUID, 7u);
  EXPECT_FALSE(fake.filters[0].BlockIPv6);

  c->set(false, true);
  ASSERT_TRUE(soon([&] { return !c->status().Active && dev->closed; }));
  // An inactive status and a closed device do not show that the filters and the resolver switch
  // are undone too, so the final log line is awaited before those are checked.
  ASSERT_TRUE(soon([&] { return log.Count("the capture is down") == 1; }));
  std::lock_guard g(fake.mu);
  EXPECT_EQ(fake.openFilters, 0);
  // The adapter's interface is hidden while the capture is up, and 0 lifts that at down;
  // networkDNS follows the same on and off pattern.
  EXPECT_EQ(fake.excluded, (std::vector<uint64_t>{7, 0}));
  EXPECT_EQ(fake.networkDNS, (std::vector<bool>{true, false}));
  EXPECT_EQ(c->status().MTU, 0);
}

// A kernel that refuses the adapter's offload gets a plain adapter at once,
// and is not asked again when the capture comes up the next time.
TEST_F(capturerTest, OffloadRefusedFallsBackToAPlainAdapter) {
  fake.offloadErr = errs::Errorf("%w: TUNSETOFFLOAD: %w", tun::ErrOffloadRefused, errs::Errno(EINVAL));
  start();
  for (int round = 1; round <= 2; round++) {
    c->set(true, true);
    ASSERT_TRUE(soon([&] { return c->status().Active; })) << c->status().Problem;
    EXPECT_EQ(c->status().Problem, "");
    EXPECT_FALSE(c->status().Offload);
    c->set(false, true);
    ASSERT_TRUE(soon([&] { return log.Count("the capture is down") == size_t(round); }));
  }
  std::lock_guard g(fake.mu);
  // Round one asks with offload, is refused and opens again without it; round two goes straight to
  // a plain adapter. The test never moves the clock, so the second open cannot come from the
  // back-off timer.
  EXPECT_EQ(fake.offloads, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(log.Count("the kernel refused the adapter's offload; the capture runs without it"), 1u);
  EXPECT_EQ(log.Count("the capture could not come up; SOCKS/HTTP keeps serving"), 0u);
  auto up = log.Find("the capture is up");
  ASSERT_EQ(up.size(), 2u);
  for (const auto& r : up) EXPECT_EQ(r.Get("offload"), "false");
}

// The packets have a loop of their own: the adapter is opened on it and
// the capture reads there, while the capture comes up and goes down from
// the capturer's loop.
TEST_F(capturerTest, PacketsOnTheirOwnLoop) {
  rt::Loops packets(1, 1);
  auto packetsThread = rt::testing::RunOn(packets.Next(), []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  make(packets.Next());
  start();
  for (int round = 0; round < 2; round++) {
    c->set(true, true);
    ASSERT_TRUE(soon([&] { return c->status().Active; }));
    auto dev = fake.dev;
    EXPECT_TRUE(soon([&] { return dev->readOn.load() == packetsThread; }));
    {
      std::lock_guard g(fake.mu);
      EXPECT_TRUE(fake.devLoop == packets.Next());
    }
    c->set(false, true);
    ASSERT_TRUE(soon([&] { return !c->status().Active && dev->closed; }));
  }
  // The packet loop is local to this test and is destroyed before the fixture's destructor runs.
  // The capturer has work on that loop, so it must be stopped, closed and destroyed here first.
  stop();
  rt::testing::RunOn(io.get_executor(), c->close());
  c.reset();
}

// What the filters manage decides the problem the status shows; the
// capture runs in every case.
TEST_F(capturerTest, FilterProblems) {
  struct tc {
    bool v6;
    bool filterFails, blockFails;
    std::string problem;
    size_t filters;
  };
  // filters is the number left open. In the third row blockErr refuses any filter with BlockIPv6,
  // so the one that stands must be a plain filter: losing the IPv6 block does not cost the DNS
  // filters. In the last row a blocking filter would have been granted, so 0 shows that none is
  // kept once the plain one has failed.
  for (const auto& t : {
           tc{true, false, false, "", 1},
           tc{false, false, false, "", 1},
           tc{false, false, true, "IPv6 is not blocked: nft: refused", 1},
           tc{true, true, false, "DNS leak filters are not set: nft: refused", 0},
           tc{false, true, false, "DNS leak filters are not set: nft: refused", 0},
       }) {
    // The errors are changed only while no capturer runs, and each row gets a fresh one. The
    // recorded filters pile up over the rows, which is why the check below looks at the last
    // entry.
    stop();
    c.reset();
    fake.v6 = t.v6;
    fake.filterErr = t.filterFails ? errs::New("nft: refused") : Error();
    fake.blockErr = t.blockFails ? errs::New("nft: refused") : Error();
    start();
    c->set(true, true);
    ASSERT_TRUE(soon([&] { return c->status().Active; }));
    EXPECT_EQ(c->status().Problem, t.problem);
    EXPECT_EQ(fake.openFilters, int(t.filters));
    if (!t.v6 && !t.filterFails && !t.blockFails) {
      EXPECT_TRUE(fake.filters.back().BlockIPv6);
    }
    // The wish is still on here, so this also checks that ending run takes the capture down by
    // itself.
    stop();
    EXPECT_EQ(fake.openFilters, 0);
    rt::testing::RunOn(io.get_executor(), c->close());
    c.reset();
  }
}

// A capture that ends by itself is taken down and brought up again after
// the back-off.
TEST_F(capturerTest, StopsByItself) {
  start();
  auto t0 = clock.Now();
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  auto first = fake.dev;
  first->fail();
  ASSERT_TRUE(soon([&] { return !c->status().Active; }));
  EXPECT_EQ(log.Count("the capture stopped by itself; it is brought up again"), 1u);
  EXPECT_TRUE(first->closed);
  // The back-off timer at 10 s is due before the minute timer for the table. As only next() moves
  // the clock, the second open is stamped exactly 10 s after the start.
  EXPECT_EQ(next(), 10s);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  EXPECT_EQ(fake.opens.back() - t0, 10s);
  EXPECT_NE(fake.dev, first);
}

// The table is written every minute and at down, only when it changed,
// and read back by the next capturer.
TEST_F(capturerTest, FakeAddressFile) {
  start();
  c->set(true, true);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  auto fake1 = c->table()->Fake("example.com");
  ASSERT_TRUE(fake1);
  EXPECT_FALSE(fs::exists(file()));
  next();
  ASSERT_TRUE(soon([&] { return fs::exists(file()); }));
  // The inode shows whether the file was written: the checks rely on a save putting a new file in
  // the old one's place. The same inode after another minute and a down means no save, and a
  // different one after example.org was added means there was one.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  next();
  c->set(false, true);
  ASSERT_TRUE(soon([&] { return log.Count("the capture is down") == 1; }));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged table was written again";

  c->set(true, true);
  ASSERT_TRUE(soon([&] { return c->status().Active; }));
  ASSERT_TRUE(c->table()->Fake("example.org"));
  c->set(false, true);
  ASSERT_TRUE(soon([&] { return log.Count("the capture is down") == 2; }));
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the changed table was not written at down";

  stop();
  rt::testing::RunOn(io.get_executor(), c->close());
  make();
  // run is never started on this capturer, so the entry can only come from the file its
  // constructor read.
  auto again = c->table()->FakeOf("example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->V4, fake1->V4);
  EXPECT_EQ(log.Count("the fake-IP table file is not valid; it starts empty"), 0u);
  EXPECT_EQ(log.Count("the fake-IP table could not be read; it starts empty"), 0u);
}

namespace nt = netnstest;

// A command that failed reads as empty output, so a search in it finds nothing.
std::string textOf(const Result<std::string>& r) { return r ? *r : std::string(); }

// The log and the counter are kept as pointers and must outlive the capturer. opens is raised
// before the adapter is tried, so a refused attempt counts too.
capturerOptions realOptions(const std::string& dir, asio::any_io_executor ex, logx::Logger* log,
                            std::atomic<int>* opens, asio::any_io_executor packets = {}) {
  capturerOptions o;
  o.Log = log;
  o.Dir = dir;
  o.Sys = realCaptureSystem();
  // The system's resolver service is left alone: the adapter lives in a
  // namespace of the test's own.
  auto dns = std::make_shared<tun::RecordingDNS>();
  o.Sys.open = [dns, opens](tun::Options ao, asio::any_io_executor ex) {
    (*opens)++;
    return openAdapter(std::move(ao), ex, dns);
  };
  o.Sys.flushDNS = [] { return Error(); };
  o.Executor = ex;
  o.Packets = packets;
  o.Base = refusingBase();
  return o;
}

// A process without CAP_NET_ADMIN is refused once and tries no more; on a
// real TUN device the capture comes up with its routes and leak filters and
// goes away without a trace when it is no longer wanted, and a killed
// engine leaves nothing that stops the next one.
TEST(CapturerTUN, RealAdapter) {
  if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
  auto ns = nt::Namespace::New("cap");
  ASSERT_TRUE(ns) << ns.error().Message();
  char t[] = "/tmp/vrx-capturer-tun-XXXXXX";
  std::string dir = ::mkdtemp(t);

  {
    nt::Enter in(**ns);
    ASSERT_TRUE(in.ok());
    bool refused = nt::WithoutNetAdmin([&] {
      asio::io_context io;
      std::atomic<int> opens{0};
      logx::CaptureLogger log;
      capturer c(realOptions(dir, io.get_executor(), &log, &opens));
      auto [ctx, cancel] = rt::WithCancel(rt::Background());
      asio::co_spawn(io, c.run(ctx), asio::detached);
      c.set(true, true);
      io.run_for(300ms);
      // The problem text is what marks this as a refusal, since an ordinary failure would also
      // show one open within 300 ms: its first retry comes after 10 s.
      bool ok = opens == 1 && c.status().Problem == "requires administrator: the engine runs without the service";
      c.retry();
      io.run_for(300ms);
      ok = ok && opens == 2;
      cancel();
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once without running close().
      io.restart();
      auto closed = asio::co_spawn(io, c.close(), asio::use_future);
      io.run_for(2s);
      return ok && closed.wait_for(0s) == std::future_status::ready;
    });
    EXPECT_TRUE(refused) << "the refusal after one attempt, and one more after a retry";
  }

  auto routes = [&] { return textOf((*ns)->IP("route show")); };
  auto link = [&] { return textOf((*ns)->IP("link show")); };
  outbound::SetSocketMark(0x5a17);
  {
    // On Linux a new thread starts in the network namespace of the thread that creates it, so the
    // namespace is entered before the loop threads are made.
    nt::Enter in(**ns);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    // The packets on a loop of their own, as in the engine.
    rt::Loops packets(1, 1);
    std::atomic<int> opens{0};
    logx::CaptureLogger log;
    auto c = std::make_unique<capturer>(realOptions(dir, io.get_executor(), &log, &opens, packets.Next()));
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    auto running = asio::co_spawn(io, c->run(ctx), asio::use_future);
    for (int round = 0; round < 2; round++) {
      c->set(true, true);
      ASSERT_TRUE(soon([&] { return c->status().Active; })) << c->status().Problem;
      EXPECT_EQ(c->status().Problem, "");
      EXPECT_NE(link().find("vrx: <"), std::string::npos) << link();
      EXPECT_NE(link().find("mtu 9000"), std::string::npos) << link();
      // vnet_hdr marks a TUN interface whose packets carry a virtio-net header, which segmentation
      // offload needs, so it shows that the kernel granted the offload.
      auto details = textOf((*ns)->IP("-d link show vrx"));
      EXPECT_NE(details.find("vnet_hdr on"), std::string::npos) << details;
      // The two /1 routes together cover all IPv4 addresses and win over a default route by being
      // more specific, so that route can stay in place. The plain route listing shows IPv4 only,
      // so the IPv6 halves are not looked for.
      for (auto want : {"0.0.0.0/1 dev vrx", "128.0.0.0/1 dev vrx", "198.18.0.0/15 dev vrx"})
        EXPECT_NE(routes().find(want), std::string::npos) << routes();
      EXPECT_NE(textOf((*ns)->Run("nft list tables")).find("vrx-capture-"), std::string::npos)
          << textOf((*ns)->Run("nft list tables"));
      ASSERT_TRUE(c->table()->Fake("round" + std::to_string(round) + ".example"));

      c->set(false, true);
      ASSERT_TRUE(soon([&] { return log.Count("the capture is down") == size_t(round + 1); }));
      EXPECT_EQ(link().find("vrx"), std::string::npos) << link();
      EXPECT_EQ(routes().find("dev vrx"), std::string::npos) << routes();
      EXPECT_EQ(textOf((*ns)->Run("nft list tables")).find("vrx"), std::string::npos);
      EXPECT_TRUE(fs::exists(dir + "/fakeip.bin"));
    }
    cancel();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    rt::testing::RunOn(io.get_executor(), c->close());
    c.reset();
    guard.reset();
    loop.join();
    // One open for each round: the offload was accepted the first time, with no fallback or retry.
    EXPECT_EQ(opens, 2);
  }

  // kill -9 of an engine whose capture is up: the adapter and its routes go
  // with it, and the file it saved still reads.
  {
    nt::Enter in(**ns);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only the forking thread exists in the child, so it builds its own loop and drives it with
      // run_for. It waits up to 100 times 20 ms, about 2 s, for the capture and reports the
      // outcome through the pipe.
      asio::io_context io;
      std::atomic<int> opens{0};
      capturer c(realOptions(dir, io.get_executor(), nullptr, &opens));
      auto [ctx, cancel] = rt::WithCancel(rt::Background());
      asio::co_spawn(io, c.run(ctx), asio::detached);
      c.set(true, true);
      for (int i = 0; i < 100 && !c.status().Active; i++) io.run_for(20ms);
      char ch = c.status().Active ? 'y' : 'n';
      (void)!::write(ready[1], &ch, 1);
      // The child never leaves this loop, so no destructor takes the capture down before the kill.
      for (;;) io.run_for(1s);
    }
    char ch = 0;
    ASSERT_EQ(::read(ready[0], &ch, 1), 1);
    EXPECT_EQ(ch, 'y');
    EXPECT_NE(link().find("vrx"), std::string::npos);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The kernel removes a TUN interface that is not persistent once its descriptor is closed,
    // which the death of the process brings about, and its routes go with it.
    EXPECT_TRUE(soon([&] { return link().find("vrx") == std::string::npos; })) << link();
    EXPECT_EQ(routes().find("dev vrx"), std::string::npos) << routes();
    asio::io_context io;
    std::atomic<int> opens{0};
    logx::CaptureLogger log;
    capturer c(realOptions(dir, io.get_executor(), &log, &opens));
    // The name was added in the second round above, where round is 1, and saved to the same
    // directory when that capture went down.
    EXPECT_TRUE(c.table()->FakeOf("round1.example"));
    EXPECT_EQ(log.Count("the fake-IP table file is not valid; it starts empty"), 0u);
    auto closed = asio::co_spawn(io, c.close(), asio::use_future);
    io.run_for(5s);
    EXPECT_EQ(closed.wait_for(0s), std::future_status::ready);
  }
  outbound::SetSocketMark(0);
  fs::remove_all(dir);
}

// The capture sees the adapter as it is: one opened with offload says so and
// takes a TCP packet of two segments for the kernel to cut.
TEST(CapturerTUN, AdapterPassesOnOffload) {
  if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
  auto ns = nt::Namespace::New("capoff");
  ASSERT_TRUE(ns) << ns.error().Message();
  nt::Enter in(**ns);
  ASSERT_TRUE(in.ok());
  rt::Loops loop(1, 1);
  tcpip::Segment seg;
  seg.tuple.local = tcpip::IPAddr{false, {10, 9, 0, 2}};
  seg.tuple.remote = tcpip::IPAddr{false, {198, 18, 0, 1}};
  seg.tuple.localPort = 40000;
  seg.tuple.remotePort = 9;
  seg.flags = tcpip::flagACK;
  // 2 * 1448 is 2896 bytes of payload, at least 2936 with the IPv4 and TCP headers. That is too
  // long for the MTU of 1500 set below, though it would fit captureMTU; cut at 1448, each part
  // fits.
  std::vector<uint8_t> data(2 * 1448, 'x');
  std::span<const uint8_t> parts[] = {data};
  std::vector<uint8_t> pkt(tcpip::HeaderLen(false, seg.opt) + data.size());
  tcpip::BuildSegment(pkt, seg, parts, 1, true);
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "offload" : "plain");
    tun::Options o;
    o.Name = std::string(captureName);
    o.MTU = 1500;
    o.Addr4 = tun::ParsePrefix(captureAddr4).value();
    o.Offload = offload;
    auto dev = openAdapter(o, loop.Next(), std::make_shared<tun::RecordingDNS>());
    ASSERT_TRUE(dev) << dev.error().Message();
    EXPECT_EQ((*dev)->Offload(), offload);
    Error err = (*dev)->WriteSegments(pkt, 1448);
    if (offload) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Without offload the device refuses the long packet and does not cut it itself.
      EXPECT_EQ(err, tun::ErrTooLarge);
    }
    // The next round opens an adapter of the same name, so this one has to be closed first, on the
    // loop it was opened with.
    EXPECT_FALSE(rt::testing::RunOn(loop.Next(), (*dev)->Close()));
  }
}

}  // namespace
}  // namespace vrx::engine
