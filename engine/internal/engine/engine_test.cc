#include "engine/internal/engine/engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/config/atomic.h"
#include "engine/internal/engine/parts.h"
#include "engine/internal/engine/status.h"
#include "engine/internal/engine/testnode.h"
#include "engine/internal/geo/geotest/gen.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/inbound/testorigin.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/secret/seal.h"

namespace vrx::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files in dir whose names start with prefix.
std::vector<std::string> named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().starts_with(prefix)) out.push_back(f.path().filename().string());
  return out;
}

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

config::Node testNode(std::string id, uint8_t keyByte) { return testing::Node(std::move(id), keyByte); }

// An engine on a fake clock: its loop on one thread, its callers on
// another, so that a caller may wait while the actor works.
class harness {
 public:
  explicit harness(int level = 0) : level_(level) {
    char tmpl[] = "/tmp/vrx-engine-XXXXXX";
    dir = ::mkdtemp(tmpl);
    machineKey = dir + "/../" + fs::path(dir).filename().string() + ".machine.key";
    secret::SetMachineKeyPath(machineKey);
    for (auto* io : {&loop_, &callers_}) {
      guards_.emplace_back(io->get_executor());
      threads_.emplace_back([io] { io->run(); });
    }
    log = std::make_shared<logx::CaptureLogger>();
  }
  ~harness() {
    stop();
    e.reset();
    guards_.clear();
    for (auto& t : threads_) t.join();
    pool_.join();
    fs::remove_all(dir);
    fs::remove(machineKey);
    secret::SetMachineKeyPath("");
  }

  std::string file(std::string_view name) const { return dir + "/" + std::string(name); }

  Engine& build() {
    Options o;
    o.Dir = dir;
    o.Level = level_;
    o.Log = log;
    o.Clock = &clock;
    o.Blocking = &pool_;
    o.LogLevel = &level;
    o.Components = parts;
    auto made = Engine::New(o);
    EXPECT_TRUE(made);
    e = *made;
    return *e;
  }

  void start() {
    if (!e) build();
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
    run_ = asio::co_spawn(loop_, e->Run(ctx_), asio::use_future);
    ASSERT_TRUE(eventually([&] { return e->Serving(); }));
  }
  void stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
    auto r = run_.get();
    EXPECT_TRUE(r) << r.error().Message();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(callers_, std::move(a), asio::use_future);
  }
  Result<void> change(ChangeFunc fn) {
    return rt::testing::RunOn(callers_.get_executor(), e->Change(rt::Background(), std::move(fn)));
  }
  // Waits until the actor has run a whole round since the call, through its
  // mailbox. A round takes its tick and its poke before one request, so the
  // first of two changes that alter nothing may be answered by a round that
  // had begun before the call; the second, sent after that answer, only by
  // a later one.
  void settle() {
    for (int i = 0; i < 2; i++) ASSERT_TRUE(change([](config::Engine&) -> Result<void> { return {}; }));
  }
  // Moves the clock and waits until the actor has taken the tick.
  void step(rt::Duration d) {
    clock.Advance(d);
    settle();
  }

  std::string dir, machineKey;
  rt::FakeClock clock;
  logx::LevelVar level;
  std::shared_ptr<logx::CaptureLogger> log;
  std::shared_ptr<Engine> e;
  std::shared_ptr<Components> parts;

 private:
  int level_;
  asio::io_context loop_, callers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{2};
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::future<Result<void>> run_;
};

auto setConnected(bool on) {
  return [on](config::Engine& c) -> Result<void> {
    c.Desired.Connected = on;
    return {};
  };
}

TEST(DataLock, OneEngineAtATime) {
  harness h;
  // An engine.lock left behind by an earlier run is locked at once and
  // keeps its content.
  config::WriteFileAtomic(h.file("engine.lock"), std::string_view("left"), 0600);
  auto first = LockData(h.dir, 0ms);
  ASSERT_TRUE(first) << first.error().Message();
  // A second open in the same process conflicts as another process would.
  auto t0 = std::chrono::steady_clock::now();
  auto second = LockData(h.dir, 200ms);
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(errs::Is(second.error(), ErrRunning));
  EXPECT_EQ(second.error().Message(), "engine: another engine is using the data directory: " + h.dir);
  first->Release();
  first->Release();
  EXPECT_TRUE(LockData(h.dir, 0ms));
  EXPECT_EQ(rt::testing::ReadText(h.file("engine.lock")), "left");

  // Held by another process: refused; killed: free at once.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto l = LockData(h.dir, 0ms);
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(errs::Is(LockData(h.dir, 100ms).error(), ErrRunning));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(LockData(h.dir, 0ms));
  ::close(ready[0]);
  ::close(ready[1]);

  auto blocked = LockData(h.file("engine.lock") + "/sub", 0ms);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("engine: locking " + h.file("engine.lock") + "/sub: "));
}

TEST(Engine, AdmissionBeforeAndAfterServing) {
  harness h;
  h.build();
  EXPECT_EQ(h.e->Info().Started, h.clock.Wall());
  // Before the actor serves, a change waits exactly 5 s for it.
  auto early = h.spawn(h.e->Change(rt::Background(), setConnected(true)));
  ASSERT_TRUE(h.clock.AwaitPending(1));
  h.clock.Advance(busyWait - 1ns);
  EXPECT_EQ(early.wait_for(50ms), std::future_status::timeout);
  h.clock.Advance(1ns);
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(early.get().error(), ErrBusy);

  h.start();
  // Run holds the data directory while it runs.
  EXPECT_TRUE(errs::Is(LockData(h.dir, 0ms).error(), ErrRunning));
  auto again = rt::testing::RunOn(asio::system_executor(), h.e->Run(rt::Background()));
  EXPECT_EQ(again.error(), ErrRan);
  EXPECT_TRUE(h.e->Serving());

  EXPECT_TRUE(h.change(setConnected(true)));
  h.stop();
  EXPECT_FALSE(h.e->Serving());
  EXPECT_EQ(h.change(setConnected(false)).error(), ErrShuttingDown);
  EXPECT_TRUE(LockData(h.dir, 0ms));
}

TEST(Engine, ChangesAreTransactions) {
  harness h;
  h.start();
  ASSERT_TRUE(h.change(setConnected(true)));
  EXPECT_TRUE(h.e->Config().Desired.Connected);
  std::string written = rt::testing::ReadText(h.file("engine.json"));
  ASSERT_NE(written.find("\"connected\": true"), std::string::npos) << written;

  // A crashing change is reported and the engine serves on; an error comes
  // back unchanged; an invalid result is refused; none of them writes.
  auto crash = h.change([](config::Engine&) -> Result<void> { throw std::runtime_error("boom"); });
  EXPECT_EQ(crash.error(), ErrPanicked);
  Error mine = errs::New("mine");
  EXPECT_EQ(h.change([&](config::Engine& c) -> Result<void> {
              c.Desired.Connected = false;
              return mine;
            }).error(),
            mine);
  auto invalid = h.change([](config::Engine& c) -> Result<void> {
    c.Settings.FailMode = "sideways";
    return {};
  });
  EXPECT_TRUE(errs::Is(invalid.error(), config::ErrInvalid));
  EXPECT_EQ(rt::testing::ReadText(h.file("engine.json")), written);
  EXPECT_TRUE(h.e->Config().Desired.Connected);

  // A failed write leaves the configuration in use as it was.
  h.e->testHooks().save = [](std::string_view, const config::Engine&) -> Result<void> {
    return errs::New("disk full");
  };
  auto failed = h.change(setConnected(false));
  EXPECT_TRUE(errs::Is(failed.error(), ErrSave));
  EXPECT_EQ(failed.error().Message(), "methods: engine.json could not be written: disk full");
  EXPECT_TRUE(h.e->Config().Desired.Connected);
  EXPECT_EQ(h.log->Count("engine.json could not be written; the change is not applied"), 1u);
  // log.level reaches the shared level at once.
  h.e->testHooks().save = [](std::string_view p, const config::Engine& c) { return config::Save(p, c); };
  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    c.Settings.LogLevel = "debug";
    return {};
  }));
  EXPECT_EQ(h.level.Get(), logx::Level::Debug);

  // A change that leaves the document as it is writes nothing; every other
  // one is written, one back to an earlier document too.
  int saves = 0;
  h.e->testHooks().save = [&saves](std::string_view p, const config::Engine& c) {
    saves++;
    return config::Save(p, c);
  };
  for (bool connected : {true, false, true, true}) {
    ASSERT_TRUE(h.change(setConnected(connected)));
    EXPECT_EQ(h.e->Config().Desired.Connected, connected);
  }
  EXPECT_EQ(saves, 2);
}

TEST(Engine, InvalidFileMovedAsideAndPutBack) {
  harness h;
  config::WriteFileAtomic(h.file("engine.json"), std::string_view("{not json"), 0600);
  h.start();
  EXPECT_TRUE(h.e->View().invalid);
  h.e->testHooks().save = [](std::string_view, const config::Engine&) -> Result<void> { return errs::New("no"); };
  EXPECT_TRUE(errs::Is(h.change(setConnected(true)).error(), ErrSave));
  EXPECT_EQ(rt::testing::ReadText(h.file("engine.json")), "{not json");
  EXPECT_TRUE(named(h.dir, "engine.json.bad-").empty());

  h.e->testHooks().save = [](std::string_view p, const config::Engine& c) { return config::Save(p, c); };
  ASSERT_TRUE(h.change(setConnected(true)));
  auto aside = named(h.dir, "engine.json.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(rt::testing::ReadText(h.file(aside[0])), "{not json");
  EXPECT_EQ(h.e->View().source, "engine.json");
  EXPECT_EQ(h.log->Count("the invalid engine.json was moved aside before the first write over it"), 1u);
}

TEST(Engine, ReadOnlyConfiguration) {
  harness h(1);
  h.start();
  ASSERT_TRUE(h.e->View().readOnly);
  // Nothing altered: success, nothing written.
  EXPECT_TRUE(h.change([](config::Engine&) -> Result<void> { return {}; }));
  EXPECT_EQ(h.change(setConnected(true)).error(), ErrReadOnly);
  EXPECT_FALSE(fs::exists(h.file("engine.json")));
  // Read-only never becomes the last-known-good copy.
  h.step(lkgAfter);
  EXPECT_FALSE(fs::exists(h.file("engine.lkg.json")));
}

TEST(Engine, FloodedMailboxStillTicksAndAnswersTheWatchdog) {
  harness h;
  // The key cannot be had at start; its retry rides on the tick.
  std::atomic<int> keyTries{0};
  std::atomic<int> handled{0};
  std::atomic<int> handledAtRetry{-1};
  h.build();
  h.e->testHooks().generate = [&]() -> Result<handshake::KeyPair> {
    if (keyTries++ == 0) return errs::New("no entropy");
    handledAtRetry = handled.load();
    return handshake::GenerateKeyPair();
  };
  h.start();
  ASSERT_FALSE(h.e->View().keyOK);

  // The first request holds the actor while 64 more fill the mailbox.
  std::latch release(1);
  std::atomic<bool> holding{false};
  auto first = h.spawn(h.e->Change(rt::Background(), [&](config::Engine&) -> Result<void> {
    holding = true;
    release.wait();
    return {};
  }));
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // The first of the backlog holds the actor again, until the watchdog's
  // probe, sent behind the full mailbox, has been answered.
  std::latch releaseBacklog(1);
  std::vector<std::future<Result<void>>> queued;
  for (size_t i = 0; i < mailboxSize; i++)
    queued.push_back(h.spawn(h.e->Change(rt::Background(), [&, i](config::Engine&) -> Result<void> {
      if (i == 0) releaseBacklog.wait();
      handled++;
      return {};
    })));
  auto probe = h.spawn(h.e->Probe(rt::Background()));
  // The callers' loop runs its tasks in order: once this one ran, the
  // changes and the probe before it are queued.
  h.spawn([]() -> asio::awaitable<void> { co_return; }()).get();
  h.clock.Advance(keyRetryEvery);
  release.count_down();
  EXPECT_EQ(probe.wait_for(10s), std::future_status::ready) << "the probe waited behind the mailbox";
  releaseBacklog.count_down();
  if (probe.wait_for(10s) == std::future_status::ready) EXPECT_TRUE(probe.get());
  for (auto& q : queued) {
    ASSERT_EQ(q.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(q.get());
  }
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(eventually([&] { return h.e->View().keyOK; }));
  // The retry came after at most one request of the backlog.
  EXPECT_GE(handledAtRetry.load(), 0);
  EXPECT_LE(handledAtRetry.load(), 1);
}

TEST(Engine, LastKnownGoodAfterAQuietMinute) {
  harness h;
  std::atomic<int> saves{0};
  h.build();
  h.e->testHooks().saveLKG = [&](std::string_view dir, const config::Engine& c) {
    saves++;
    return config::SaveLKG(dir, c);
  };
  h.start();
  // Defaults are not a configuration that ran: nothing is saved.
  h.step(lkgAfter);
  EXPECT_EQ(saves, 0);
  // Changed every 50 s: never saved.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(h.change(setConnected(i % 2 == 0)));
    h.step(50s);
  }
  EXPECT_EQ(saves, 0);
  h.step(10s);
  EXPECT_EQ(saves, 1);
  h.step(lkgAfter);
  h.step(lkgAfter);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(rt::testing::ReadText(h.file("engine.lkg.json")), rt::testing::ReadText(h.file("engine.json")));
}

TEST(DeviceKey, GeneratedAndKept) {
  harness h;
  h.start();
  auto v = h.e->View();
  ASSERT_TRUE(v.keyOK) << v.keyProblem;
  EXPECT_EQ(v.keyProblem, "");
  struct stat st {};
  ASSERT_EQ(::stat(h.file("device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = rt::testing::ReadText(h.file("device.key"));
  h.stop();

  // A second engine on the directory is the same device.
  harness& same = h;
  same.e.reset();
  same.start();
  EXPECT_EQ(same.e->View().devicePublic, v.devicePublic);
  EXPECT_EQ(rt::testing::ReadText(h.file("device.key")), bytes);
}

TEST(DeviceKey, UnusableFilesMovedAside) {
  // Sealed under another machine's key.
  std::string foreign;
  {
    char tmpl[] = "/tmp/vrx-otherkey-XXXXXX";
    std::string other = std::string(::mkdtemp(tmpl)) + "/machine.key";
    secret::SetMachineKeyPath(other);
    auto pair = handshake::GenerateKeyPair();
    auto sealed = secret::SealKey(pair->Private);
    foreign.assign(sealed->begin(), sealed->end());
    fs::remove_all(fs::path(other).parent_path());
  }
  struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"not sealed", "plain text"}, {"sealed elsewhere", foreign}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    config::WriteFileAtomic(h.file("device.key"), c.content, 0600);
    h.start();
    auto v = h.e->View();
    ASSERT_TRUE(v.keyOK) << v.keyProblem;
    auto aside = named(h.dir, "device.key.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(rt::testing::ReadText(h.file(aside[0])), c.content);
    EXPECT_EQ(v.keyProblem, "device.key could not be read and was moved aside as " + aside[0] +
                                ", and a new key was generated: the nodes see a new device");
    EXPECT_NE(rt::testing::ReadText(h.file("device.key")), c.content);
  }
}

TEST(DeviceKey, UnavailableProtectionRetriesTheSameKey) {
  harness h;
  h.build();
  // A key made by an earlier run.
  auto pair = handshake::GenerateKeyPair();
  auto sealed = secret::SealKey(pair->Private);
  ASSERT_TRUE(sealed);
  config::WriteFileAtomic(h.file("device.key"), std::span<const uint8_t>(*sealed), 0600);
  std::atomic<bool> down{true};
  h.e->testHooks().unseal = [&](std::span<const uint8_t> b) -> Result<secret::Key> {
    if (down) return errs::Errorf("%w: %w", secret::ErrUnavailable, errs::Errno(ENOENT));
    return secret::UnsealKey(b);
  };
  h.start();
  auto v = h.e->View();
  EXPECT_FALSE(v.keyOK);
  EXPECT_TRUE(v.keyProblem.ends_with("; the tunnel stays off and the key is tried again every 10 s")) << v.keyProblem;
  h.step(keyRetryEvery - 1s);
  EXPECT_FALSE(h.e->View().keyOK);
  down = false;
  h.step(1s);
  v = h.e->View();
  ASSERT_TRUE(v.keyOK) << v.keyProblem;
  EXPECT_EQ(v.devicePublic, pair->Public);
  EXPECT_TRUE(named(h.dir, "device.key.bad-").empty());
}

// The node side wired to the actor: connections follow the user's wish
// once the device key works, and all of them end with the engine.
TEST(NodeParts, ConnectionsFollowTheDesiredState) {
  harness h;
  config::Engine doc = config::Defaults();
  doc.Settings.InboundListen = "127.0.0.1:0";
  doc.Nodes.push_back(testNode("home", 0x22));
  doc.Nodes.push_back(testNode("work", 0x23));
  ASSERT_TRUE(config::Save(h.file("engine.json"), doc));
  std::mutex mu;
  std::vector<std::shared_ptr<testing::FakeConn>> made;
  partsOptions po;
  po.NewNode = [&](client::Options o) {
    auto c = std::make_shared<testing::FakeConn>(std::move(o));
    std::lock_guard lock(mu);
    made.push_back(c);
    return c;
  };
  auto parts = std::make_shared<nodeParts>(po);
  h.parts = parts;
  h.start();
  EXPECT_TRUE(eventually([&] { return parts->selector().step("").down.reason == ErrTunnelOff; }));
  ASSERT_TRUE(h.change(setConnected(true)));
  auto count = [&] {
    std::lock_guard lock(mu);
    return made.size();
  };
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_TRUE(eventually([&] { return made[0]->runs == 1 && made[1]->runs == 1; }));
  EXPECT_EQ(made[0]->opts.NodeID, "home");
  EXPECT_EQ(parts->selector().step("").down.reason, ErrOutage);
  ASSERT_TRUE(h.change(setConnected(false)));
  EXPECT_TRUE(eventually([&] { return made[0]->ended == 1 && made[1]->ended == 1; }));
  ASSERT_TRUE(h.change(setConnected(true)));
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  h.stop();
  EXPECT_EQ(made[2]->ended, 1);
  EXPECT_EQ(made[3]->ended, 1);
}

// A stopped node connection that does not end holds the actor no longer
// than stopWait: the actor answers again at once after it, and the
// connection ends in the background before Run returns.
TEST(NodeParts, AStuckConnectionDoesNotHoldTheActor) {
  harness h;
  config::Engine doc = config::Defaults();
  doc.Settings.InboundListen = "127.0.0.1:0";
  doc.Nodes.push_back(testNode("home", 0x22));
  ASSERT_TRUE(config::Save(h.file("engine.json"), doc));
  auto hold = std::make_shared<rt::Latch>();
  std::mutex mu;
  std::shared_ptr<testing::FakeConn> made;
  partsOptions po;
  po.NewNode = [&](client::Options o) {
    auto c = std::make_shared<testing::FakeConn>(std::move(o));
    c->hold = hold;
    std::lock_guard lock(mu);
    made = c;
    return c;
  };
  auto node = [&] {
    std::lock_guard lock(mu);
    return made;
  };
  h.parts = std::make_shared<nodeParts>(po);
  h.start();
  ASSERT_TRUE(h.change(setConnected(true)));
  ASSERT_TRUE(eventually([&] { return node() && node()->runs == 1; }));
  ASSERT_TRUE(h.change(setConnected(false)));
  auto probe = h.spawn(h.e->Probe(rt::Background()));
  EXPECT_TRUE(eventually([&] {
    h.clock.Advance(250ms);
    return probe.wait_for(0s) == std::future_status::ready;
  })) << "the actor waits for the stopped connection";
  EXPECT_EQ(h.log->Count("a stopped node connection has not ended; it ends in the background"), 1u);
  EXPECT_EQ(node()->ended, 0);
  hold->Close();
  h.stop();
  EXPECT_EQ(node()->ended, 1);
}

// The status record over the running node parts: the nodes' own states,
// the network, the selection and the engine's own proxy, which serves as
// soon as the engine runs and moves when its address changes.
TEST(EngineStatus, FollowsTheNodesAndTheProxy) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs curl";
  rt::Loops loops{1, 1};
  inbound::testing::Origin origin{loops, false};
  harness h;
  config::Engine doc = config::Defaults();
  doc.Settings.InboundListen = "127.0.0.1:0";
  doc.Settings.DefaultAction = {"direct", ""};
  doc.Nodes = {testNode("a", 0x22), testNode("b", 0x23)};
  ASSERT_TRUE(config::Save(h.file("engine.json"), doc));
  std::mutex mu;
  std::map<std::string, std::shared_ptr<testing::FakeConn>> made;
  std::atomic<bool> online{true};
  partsOptions po;
  po.Online = [&] { return online.load(); };
  po.NewNode = [&](client::Options o) {
    auto c = std::make_shared<testing::FakeConn>(std::move(o));
    std::lock_guard lock(mu);
    made[c->opts.NodeID] = c;
    return c;
  };
  auto node = [&](const std::string& id) {
    std::lock_guard lock(mu);
    return made[id];
  };
  h.parts = std::make_shared<nodeParts>(po);
  h.build();

  auto st = h.e->State();
  EXPECT_EQ(st.State + " / " + st.Reason, "connecting / starting");
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.InboundListen, "127.0.0.1:0");
  EXPECT_EQ(st.InboundBound + st.InboundProblem, "");
  EXPECT_TRUE(h.e->Nodes().empty());

  h.start();
  ASSERT_TRUE(eventually([&] { return !h.e->State().InboundBound.empty(); }));
  st = h.e->State();
  EXPECT_EQ(st.State + " / " + st.Reason, "off / the tunnel is switched off");
  auto fetch = [&](const std::string& scheme) {
    return rt::testing::CommandOutput("curl -s --noproxy '' --max-time 20 -x " + scheme + "://" +
                                      h.e->State().InboundBound + " http://127.0.0.1:" +
                                      std::to_string(origin.Port()) + "/bytes/5 || echo \"exit $?\"");
  };
  EXPECT_EQ(fetch("socks5"), inbound::testing::PatternBody(5));
  EXPECT_EQ(fetch("http"), inbound::testing::PatternBody(5));

  auto state = [&] {
    auto s = h.e->State();
    return s.State + " / " + s.Reason;
  };
  ASSERT_TRUE(h.change(setConnected(true)));
  ASSERT_TRUE(eventually([&] { return node("a") && node("b"); }));
  // The connections are made before the running list that shows them.
  EXPECT_TRUE(eventually([&] { return state() == "connecting / no node has a session yet"; })) << state();

  // Status events: one per change, none for a poke that changed nothing.
  auto settled = [&] {
    h.step(0s);
    h.step(0s);
  };
  settled();
  h.e->Changes().TryTake();
  node("a")->Show({.State = "refused", .Reason = "r1"});
  node("b")->Show({.State = "refused", .Reason = "r2"});
  settled();
  EXPECT_EQ(state(), "connecting / no node can serve the selection: a: r1; b: r2");
  EXPECT_TRUE(h.e->Changes().TryTake());
  node("a")->Show({.State = "refused", .Reason = "r1"});
  settled();
  EXPECT_FALSE(h.e->Changes().TryTake());

  // The selected node in UDP mode with a stream transport in its link
  // wants its three UDP carriers and one more.
  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    c.Desired.Selection = "a";
    return {};
  }));
  client::Status up{.State = "connected", .Mode = "udp"};
  up.CarrierList.resize(4);
  node("a")->Show(up);
  EXPECT_EQ(state(), "connected / node a");
  up.CarrierList[3].Suspect = true;
  node("a")->Show(up);
  EXPECT_EQ(state(), "degraded / node a: 3 of 4 carriers healthy");
  EXPECT_EQ(h.e->State().Current, "a");
  auto nodes = h.e->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ID + nodes[0].Status.State + nodes[1].ID + nodes[1].Status.State, "aconnectedbrefused");
  online = false;
  EXPECT_EQ(state(), "offline / no network");
  EXPECT_FALSE(h.e->State().Online);

  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    c.Settings.InboundListen = "127.0.0.2:0";
    return {};
  }));
  ASSERT_TRUE(eventually([&] { return h.e->State().InboundBound.starts_with("127.0.0.2:"); }));
  EXPECT_EQ(h.e->State().InboundListen, "127.0.0.2:0");
  EXPECT_EQ(fetch("socks5"), inbound::testing::PatternBody(5));
  h.stop();
}

TEST(NodeProbe, LimiterRefusesCrowdsAndRepeats) {
  probeLimiter p;
  rt::TimePoint t0(1h);
  auto key = [](int i) {
    std::array<uint8_t, 32> k{};
    k[0] = uint8_t(i);
    k[1] = uint8_t(i >> 8);
    return k;
  };
  EXPECT_TRUE(p.acquire(key(1), t0));
  EXPECT_FALSE(p.acquire(key(1), t0));  // running
  p.release(key(1));
  EXPECT_FALSE(p.acquire(key(1), t0 + 5s));  // too soon
  for (int i = 2; i <= 4; i++) EXPECT_TRUE(p.acquire(key(i), t0)) << i;
  EXPECT_TRUE(p.acquire(key(1), t0 + probeSpacing));
  EXPECT_FALSE(p.acquire(key(5), t0 + probeSpacing));  // four at once
  for (int i = 1; i <= 4; i++) p.release(key(i));
  // 64 recent starts: a new key waits until the oldest are 10 s old.
  probeLimiter q;
  for (int i = 0; i < int(probeKeysKept); i++) {
    EXPECT_TRUE(q.acquire(key(i), t0)) << i;
    q.release(key(i));
  }
  EXPECT_FALSE(q.acquire(key(100), t0 + probeSpacing - 1s));
  EXPECT_TRUE(q.acquire(key(100), t0 + probeSpacing));
}

TEST(NodeProbe, EndsWithTheEngine) {
  harness h;
  h.build();
  rt::Latch started;
  h.e->testHooks().probe = [&](rt::Context ctx, client::ProbeOptions o) -> asio::awaitable<client::ProbeResult> {
    if (o.Link.Host == "wait.example") {
      started.Close();
      co_await ctx.Done(rt::Quiet);
    }
    co_return client::ProbeResult{o.Link.Host, {}};
  };
  h.start();
  link::Link l;
  l.Host = "quick.example";
  l.NodeKey.fill(7);
  auto r = h.spawn(h.e->ProbeNode({}, l)).get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Host, "quick.example");
  auto again = h.spawn(h.e->ProbeNode({}, l)).get();
  EXPECT_EQ(again.error(), ErrBusy);  // the same node within 10 s

  l.Host = "wait.example";
  l.NodeKey.fill(8);
  auto waiting = h.spawn(h.e->ProbeNode({}, l));
  ASSERT_EQ(started.Wait(asio::use_future).wait_for(10s), std::future_status::ready);
  h.stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ErrShuttingDown);
}

TEST(Secrets, RotatedSecretsAreAdopted) {
  struct {
    const char* name;
    int level;
    bool onDisk;
  } cases[] = {{"writable", 0, true}, {"read-only", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h(c.level);
    config::Engine doc = config::Defaults();
    doc.Nodes.push_back(testNode("home", 0x22));
    ASSERT_TRUE(config::Save(h.file(c.level == 0 ? "engine.json" : "engine.lkg.json"), doc));
    std::string before = c.level == 0 ? rt::testing::ReadText(h.file("engine.json")) : "";
    h.build();
    std::array<uint8_t, 32> nodeKey{}, stale{}, older{}, newer{};
    nodeKey.fill(0x22);
    stale.fill(0x99);
    older.fill(1);
    newer.fill(2);
    // Two rotations before the actor looks: the newer one wins; one learnt
    // under another node key, or for an unknown node, is dropped.
    h.e->updateSecret("home", nodeKey, secret::KeyFromArray(older));
    h.e->updateSecret("home", nodeKey, secret::KeyFromArray(newer));
    h.e->updateSecret("gone", nodeKey, secret::KeyFromArray(older));
    h.start();
    h.step(1s);
    auto inUse = h.e->Config().Nodes.at(0).Link();
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->Secret.Reveal(), newer);
    if (c.onDisk) {
      EXPECT_NE(rt::testing::ReadText(h.file("engine.json")), before);
      auto disk = config::LoadLevel(h.dir, 0);
      EXPECT_EQ(disk.Engine.Nodes.at(0).Link()->Secret.Reveal(), newer);
    } else {
      EXPECT_FALSE(fs::exists(h.file("engine.json")));
      EXPECT_EQ(h.log->Count("the node rotated its access secret; kept in memory only, since the engine runs a "
                             "configuration it must not write"),
                1u);
    }
    h.e->updateSecret("home", stale, secret::KeyFromArray(older));
    h.step(1s);
    EXPECT_EQ(h.e->Config().Nodes.at(0).Link()->Secret.Reveal(), newer);
    EXPECT_EQ(h.log->Count("a node's new access secret belongs to a link that changed since; dropped"), 1u);
  }
}

TEST(Secrets, ProxyPasswordProblems) {
  harness h;
  std::atomic<int> tries{0};
  h.build();
  h.e->testHooks().inboundPassword = [&](const config::Settings& s) -> Result<std::optional<secret::Text>> {
    if (s.Password.empty()) return std::optional<secret::Text>();
    tries++;
    return errs::Errorf("%w: %w", secret::ErrUnavailable, errs::Errno(EIO));
  };
  h.start();
  EXPECT_EQ(h.e->View().authProblem, "");
  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    c.Settings.Username = "u";
    c.Settings.Password = "c2VhbGVk";
    return {};
  }));
  std::string retrying =
      "inbound.password could not be unsealed; peers that are not loopback are refused and it is tried again every "
      "10 s";
  EXPECT_EQ(h.e->View().authProblem, retrying);
  h.step(authRetryEvery);
  h.step(authRetryEvery);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(h.log->Count(retrying), 1u);
}

TEST(State, WrittenOnTheWayOut) {
  harness h;
  h.start();
  EXPECT_FALSE(fs::exists(h.file("state.json")));
  h.e->noteTimestamp(1234);
  h.e->noteTimestamp(1000);  // never lower
  h.stop();
  auto text = rt::testing::ReadText(h.file("state.json"));
  auto [s, dropped] = decodeState(text);
  EXPECT_EQ(dropped, 0u);
  EXPECT_GE(s.LastTimestamp, 1234u);
}

}  // namespace
}  // namespace vrx::engine

namespace vrx::engine {
namespace {

// A rule naming a geosite category: the engine downloads the list from an
// HTTPS origin as its own flow (inbound "geo"), compiles it, and the running
// dispatcher refuses the category's names from then on.
TEST(Geo, RuleCategoryDownloadedAndApplied) {
  rt::Loops loops{1, 1};
  inbound::testing::Origin origin{loops, true};
  std::string list = geo::geotest::SiteList({{"testcat", {{2, "blocked.example", {}}}}});
  std::atomic<int> bodies{0};
  origin.SetHandler([&](std::string target, std::string, netconn::ConnPtr c) -> asio::awaitable<bool> {
    auto reply = [](int status, std::string_view body) {
      return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + std::string(body);
    };
    std::string out = target == "/geosite.dat" ? reply(200, list) : reply(404, "");
    if (target == "/geosite.dat") bodies++;
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    c->Close();
    co_return true;
  });

  harness h;
  config::Engine doc = config::Defaults();
  doc.Settings.DefaultAction = {"direct", ""};
  doc.Settings.GeoSiteURL = "https://localhost:" + std::to_string(origin.Port()) + "/geosite.dat";
  policy::Rule r;
  r.ID = "r1";
  r.Order = 1;
  r.Domains = {"geosite:testcat"};
  r.Action = "block";
  doc.Rules.push_back(r);
  doc.DNSRules.push_back({.ID = "d1", .Order = 1, .Domains = {"geosite:testcat"}, .Action = "block"});
  ASSERT_TRUE(config::Save(h.file("engine.json"), doc));
  partsOptions po;
  po.GeoTLS = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  po.GeoTLS->add_certificate_authority(asio::buffer(origin.CertificatePEM()));
  po.GeoTLS->set_verify_mode(asio::ssl::verify_peer);
  auto parts = std::make_shared<nodeParts>(po);
  h.parts = parts;
  h.start();

  auto blocked = [&] {
    auto meta = flow::New(flow::TCP, flow::SOCKS, {}, {}, *wire::DomainAddr("www.blocked.example", 443));
    auto [up, err] = rt::testing::RunOn(loops.Next(), parts->dispatcher().own(rt::Background(), std::nullopt, meta));
    if (up.Counter) up.Counter->Close();
    return errs::Is(err, inbound::ErrBlocked);
  };
  ASSERT_TRUE(eventually([&] { return h.e->GeoStatus()[0].Present; }));
  ASSERT_TRUE(eventually(blocked));
  auto st = h.e->GeoStatus();
  EXPECT_TRUE(st[0].Needed);
  EXPECT_EQ(st[0].Categories, 1);
  EXPECT_EQ(st[0].ProblemKind, "");
  EXPECT_FALSE(st[1].Needed);
  EXPECT_EQ(bodies, 1);

  // The DNS rules' category reaches the resolver too, and stays through a
  // change of the DNS settings alone.
  auto dnsBlocked = [&] {
    auto e = rt::testing::RunOn(loops.Next(), h.e->DNSCheck(rt::Background(), "www.blocked.example", dns::TypeA));
    return e && e->Answer == dns::OutcomeBlocked && e->Rule == "d1";
  };
  EXPECT_TRUE(eventually(dnsBlocked));
  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    c.Settings.DNSRouteDirect = "node";
    return {};
  }));
  EXPECT_TRUE(dnsBlocked());

  auto j = h.e->Stats()->Journal({}, 100);
  int geoFlows = 0;
  uint64_t down = 0;
  for (const auto& en : j.Entries) {
    if (en.Inbound != flow::Geo) continue;
    geoFlows++;
    down += en.Down;
    EXPECT_EQ(en.Dest.Host, "localhost");
  }
  EXPECT_GE(geoFlows, 2) << "the checksum and the list, each a flow of its own";
  EXPECT_GT(down, list.size());

  // Downloads go by the rules: a block rule for the origin's name refuses
  // the next one, which the store reports.
  ASSERT_TRUE(h.change([](config::Engine& c) -> Result<void> {
    policy::Rule b;
    b.ID = "r2";
    b.Order = 0;
    b.Domains = {"localhost"};
    b.Action = "block";
    c.Rules.push_back(b);
    return {};
  }));
  ASSERT_TRUE(h.e->GeoUpdate({geo::Kind::Site}));
  EXPECT_TRUE(eventually([&] { return h.e->GeoStatus()[0].ProblemKind == "update"; }))
      << h.e->GeoStatus()[0].ProblemKind << ": " << h.e->GeoStatus()[0].Problem;
  EXPECT_TRUE(h.e->GeoStatus()[0].Problem.starts_with("updating geosite.dat failed, the older file is in use: "))
      << h.e->GeoStatus()[0].Problem;
  EXPECT_TRUE(blocked()) << "the failed download dropped the compiled category";
  h.stop();
  origin.Stop();
}

}  // namespace
}  // namespace vrx::engine
