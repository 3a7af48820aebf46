// The supervisor with real engine processes: the fake engine of
// fakeengine.cc, told what to do by its script in the data directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"
#include "engine/internal/supervisor/supervisor.h"

namespace vrx::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string fakeEngine = VRX_FAKEENGINE_BIN;

// Whether pid is gone (or a zombie nobody has reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vrx-supervise-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    fs::create_directory(data_);
    loop_ = std::thread([this] { io_.run(); });
    t_.heartbeat = 2s;
    t_.stopWait = 1s;
    t_.killWait = 1s;
    t_.drainWait = 300ms;
    t_.binaryRetry = 100ms;
    t_.firstDelay = 10ms;
    t_.stepDelay = 20ms;
    t_.maxDelay = 100ms;
  }
  void TearDown() override {
    if (cancel_) stopRun();
    guard_.reset();
    loop_.join();
    fs::remove_all(dir_);
  }

  void script(const std::string& lines) { std::ofstream(data_ + "/fake.script") << lines; }
  void run(const std::string& engine = fakeEngine, rt::Clock& clock = rt::RealClock()) {
    sup_ = std::make_unique<Supervisor>(Options{.Engine = engine, .Data = data_, .Log = &log_}, t_, clock);
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancel_ = cancel;
    done_ = asio::co_spawn(io_, sup_->Run(ctx), asio::use_future);
  }
  // Ends the run and gives how long Run took to return.
  std::chrono::milliseconds stopRun() {
    auto begin = std::chrono::steady_clock::now();
    cancel_();
    cancel_ = nullptr;
    EXPECT_EQ(done_.wait_for(20s), std::future_status::ready);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }
  bool logged(const std::string& msg, size_t n = 1, std::chrono::milliseconds limit = 10s) {
    return waitFor([&] { return log_.Count(msg) >= n; }, limit);
  }
  std::vector<std::string> starts() {
    std::ifstream in(data_ + "/starts");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  pid_t enginePid(size_t i = 0) { return std::stoi(log_.Find("engine started").at(i).Get("pid")); }

  std::string dir_, data_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread loop_;
  logx::CaptureLogger log_;
  timing t_ = standardTiming;
  std::unique_ptr<Supervisor> sup_;
  rt::CancelFunc cancel_;
  std::future<void> done_;
};

TEST_F(Supervise, EngineSeesThreeDescriptorsAndStopsOnRequest) {
  // An engine leaving on "stop" needs no kill, however slowly a loaded
  // machine lets it exit: the wait before the kill is long enough for that.
  t_.stopWait = 10s;
  script("fds\n");
  int stray = open("/dev/null", O_RDONLY);  // open without O_CLOEXEC: must not leak either
  run();
  ASSERT_TRUE(waitFor([&] { return fs::exists(data_ + "/fds"); }));
  close(stray);
  EXPECT_EQ(rt::testing::ReadText(data_ + "/fds"), "0\n1\n2\n");
  EXPECT_EQ(starts(), std::vector<std::string>{"run|--supervised|--data|" + data_});

  auto took = stopRun();
  // "stop" was read; no kill was needed.
  EXPECT_LT(took, t_.stopWait);
  EXPECT_EQ(log_.Count("engine did not stop in time; killing it"), 0u);
  auto exits = log_.Find("engine exited");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].Get("class"), "requested");
  EXPECT_EQ(exits[0].Get("code"), "0");
  EXPECT_EQ(exits[0].Get("abandoned"), "");
  // The engine wrote nothing to standard error: its crash file is gone.
  EXPECT_TRUE(fs::is_empty(data_ + "/crash"));
}

TEST_F(Supervise, EngineIgnoringStopIsKilledAfterTheStopWait) {
  script("ignorestop grandchild\n");
  run();
  ASSERT_TRUE(logged("engine started"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(data_ + "/grandchild.pid"); }));
  pid_t grandchild = std::stoi(rt::testing::ReadText(data_ + "/grandchild.pid"));
  pid_t engine = enginePid();

  auto took = stopRun();
  EXPECT_GE(took, t_.stopWait);
  EXPECT_LT(took, t_.stopWait + t_.killWait + t_.drainWait + 1s);
  EXPECT_EQ(log_.Count("engine did not stop in time; killing it"), 1u);
  auto exits = log_.Find("engine exited");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].Get("class"), "requested");
  EXPECT_EQ(exits[0].Get("code"), "1");  // the supervisor's own kill
  // The kill ended the whole group: what the engine started went with it.
  EXPECT_TRUE(waitFor([&] { return gone(grandchild); }, 2s));
  EXPECT_TRUE(gone(engine));
}

TEST_F(Supervise, StoppedEngineIsHungAfterTheHeartbeatDeadline) {
  t_.heartbeat = 700ms;
  script("\n");
  run();
  ASSERT_TRUE(logged("engine started"));
  pid_t engine = enginePid();
  std::this_thread::sleep_for(1s);  // beats keep it alive past one deadline
  EXPECT_EQ(log_.Count("no heartbeat from the engine; killing it"), 0u);
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(engine, SIGSTOP), 0);
  ASSERT_TRUE(logged("no heartbeat from the engine; killing it"));
  auto after = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(after, t_.heartbeat - 100ms);
  EXPECT_LT(after, t_.heartbeat + 1s);
  ASSERT_TRUE(logged("engine exited"));
  auto exit = log_.Find("engine exited")[0];
  EXPECT_EQ(exit.Get("class"), "hang");
  EXPECT_EQ(log_.Count("engine did not stop in time; killing it"), 0u);  // killed without a "stop"
  ASSERT_TRUE(logged("engine started", 2));  // and the next one runs
  stopRun();
}

// The heartbeat deadline counts awake time from the last beat or resume:
// 30 s of it, with the times of the running system.
TEST_F(Supervise, HungAfterThirtySecondsOfAwakeTime) {
  t_ = standardTiming;
  rt::FakeClock clock;
  script("nobeat\n");
  run(fakeEngine, clock);
  ASSERT_TRUE(logged("engine started"));
  const char* hung = "no heartbeat from the engine; killing it";
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(29s);
  sup_->Resume();  // as after a sleep: the deadline starts anew
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.Count(hung), 0u);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s + 1ms);
  ASSERT_TRUE(logged(hung));
  EXPECT_EQ(log_.Find(hung)[0].Get("for"), "30s");
  ASSERT_TRUE(logged("engine exited"));
  EXPECT_EQ(log_.Find("engine exited")[0].Get("class"), "hang");
  stopRun();
}

TEST_F(Supervise, ThreeQuickExitsRaiseTheLevelAndRetryReturns) {
  script("exit 1\nexit 2\nabort\nretry junk\nserve\n");
  run();
  ASSERT_TRUE(waitFor([&] { return starts().size() >= 5; }));
  auto s = starts();
  for (int i = 0; i < 3; i++) EXPECT_EQ(s[i], "run|--supervised|--data|" + data_);
  EXPECT_THAT(s[3], HasSubstr("|--safe|--safe-reason|3 exits in a row without a stable run: killed (exit 1) after "));
  EXPECT_THAT(s[3], HasSubstr("; crash (exit 2) after "));
  EXPECT_THAT(s[3], HasSubstr("; crash (exit 0xC0000006) after "));
  EXPECT_EQ(s[4], "run|--supervised|--data|" + data_);  // the retry ran the normal configuration

  auto changed = log_.Find("safe-mode level changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Get("from"), "0");
  EXPECT_EQ(changed[0].Get("to"), "1");
  auto tries = log_.Find("trying the normal configuration again");
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0].Get("on"), "retry");
  EXPECT_EQ(log_.Find("engine exited")[3].Get("class"), "requested");
  auto ignored = log_.Find("status line from the engine ignored; later ones are ignored silently");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Get("bytes"), "6");
  stopRun();
  // The crash output of the aborted and the exited engines is kept.
  size_t crashes = 0;
  for (auto& e : fs::directory_iterator(data_ + "/crash")) crashes += e.file_size() > 0;
  EXPECT_GE(crashes, 2u);
}

TEST_F(Supervise, MissingEngineIsRetriedAfterTheStartDelay) {
  run(dir_ + "/no-such-engine");
  ASSERT_TRUE(logged("engine not started; retrying", 2));
  auto failed = log_.Find("engine not started; retrying")[0];
  EXPECT_THAT(failed.Get("err"), HasSubstr("supervisor: start " + dir_ + "/no-such-engine: exec: "));
  stopRun();
  EXPECT_TRUE(fs::is_empty(data_ + "/crash"));  // empty crash files of failed starts are removed
}

// Runs script in a shell as an engine is run, killing it once it wrote a
// line when killIt; gives what it wrote and its exit status.
asio::awaitable<std::pair<std::string, std::pair<uint32_t, bool>>> runShell(std::string script, bool killIt) {
  auto ex = co_await asio::this_coro::executor;
  startSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.dataLimit = memoryLimit;
  auto c = co_await child::start(ex, std::move(spec));
  if (!c) throw std::runtime_error(c.error().Message());
  std::string out;
  std::array<char, 64> buf;
  if (killIt) {
    co_await asio::async_read((*c)->status(), asio::buffer(buf.data(), 3), asio::use_awaitable);
    out.assign(buf.data(), 3);
    bool early = (*c)->exitCode().second;
    Error killed = (*c)->kill();
    if (early || killed) throw std::runtime_error("the status was known early, or the kill failed");
  }
  co_await (*c)->exited().Wait();
  boost::system::error_code ec;
  for (size_t n; (n = (*c)->status().read_some(asio::buffer(buf), ec)) > 0;) out.append(buf.data(), n);
  auto code = (*c)->exitCode();
  co_await (*c)->release();
  co_return std::make_pair(out, code);
}

// The process itself: what a death by signal reports, and the limits it runs
// under, shown by a shell (which, unlike the sanitized test programs, can
// start under a data limit).
TEST_F(Supervise, ExitStatusesAndLimits) {
  struct row {
    const char* script;
    bool killIt;
    uint32_t want;
    const char* out;
  };
  const row rows[] = {
      {"ulimit -d; ulimit -c; exit 7", false, 7, "2097152\n0\n"},
      {"kill -SEGV $$", false, 0xC000000B, ""},
      {"kill -TERM $$", false, 128 + 15, ""},
      {"kill -KILL $$", false, 128 + 9, ""},
      {"echo up; exec sleep 30", true, killExitCode, "up\n"},
  };
  for (const auto& r : rows) {
    auto [out, code] = rt::testing::RunOn(io_.get_executor(), runShell(r.script, r.killIt));
    EXPECT_EQ(code, std::make_pair(r.want, true)) << r.script;
    EXPECT_EQ(out, r.out) << r.script;
  }
}

}  // namespace
}  // namespace vrx::supervisor
